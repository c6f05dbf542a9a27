// Look-up below an element: CSS through the element, XPath with the element as context node
// through a batch of element markers.
#include <boost/json/parse.hpp>

#include "element/element.hpp"
#include "element/script.hpp"
#include "settings.hpp"

namespace quorvale {

namespace json = boost::json;
namespace cdp = platform::cdp;

namespace element {

// Gives each marking look-up a number of its own, so look-ups running at once use different marks:
// the first batch is "quorvale-1", the next "quorvale-2". Relaxed order is enough, as only the
// uniqueness of the number matters and no other data is published through it.
std::atomic<std::uint64_t> NEXT_MARKER_BATCH{1};

// The index counts from 1: of three elements, 3 returns elements[2] and 4 is not found. Zero is
// refused first, since index - 1 would wrap around. An empty list fails for every index from 1 up,
// which is how Element::find reports an XPath without a match.
Result<Element> nth_element_from_start(std::vector<Element> elements, std::size_t index, std::string_view label) {
    if (index == 0) return fail(QuorvaleError::ElementNotFound(settings::element_index_must_start_message(label)));
    if (index > elements.size()) return fail(QuorvaleError::ElementNotFound(std::string(label)));
    return std::move(elements[index - 1]);
}

}  // namespace element

namespace {

// The path is the query that leads to this element alone; std::nullopt stands for an element that
// is one of several or was reached through a temporary mark.
Element child_of(const Element& parent, cdp::ElementHandle handle, std::optional<std::vector<Locator>> path) {
    return Element::from_resolved_inner(parent, std::move(handle)).with_query_path(std::move(path));
}

}  // namespace

Result<Element> Element::find(std::string_view text) const {
    auto locator = Locator::parse(text);
    if (!locator) return fail(std::move(locator.error()));
    // The lambda must work on `self`, the element it is handed, and not on `*this`, as the two may
    // differ after a re-location. The locator is parsed once, outside it, so bad text fails before
    // any look-up.
    return element::with_relocation(*this, "Element::find()", [&](const Element& self) -> Result<Element> {
        // The first of several matches is no unique query source (see Page::find).
        auto path = self.query_path_with(*locator);
        if (locator->kind == LocatorKind::XPath) {
            // XPath has no first-match route here: every match is marked and resolved, then the
            // first is kept.
            auto all = self.find_all_by_xpath(locator->query);
            if (!all) return fail(std::move(all.error()));
            // The size has to be read before the next statement moves the list away.
            if (all->size() > 1) path.reset();
            auto first = element::nth_element_from_start(std::move(*all), 1, "child element not found");
            if (!first) return first;
            // The XPath route hands out elements without a path, so a unique match gets its path
            // here.
            return std::move(*first).with_query_path(std::move(path));
        }
        auto found = page::block_on(*self.runtime,
                                    element::run_element_lookup_future_with_cdp_timeout<cdp::FirstMatch>(
                                        cdp::find_first_css_in(self.cdp_element, locator->query), "find element"),
                                    "find element");
        if (!found) return fail(std::move(found.error()));
        if (found->more) path.reset();
        return child_of(self, std::move(found->element), std::move(path));
    });
}

// No match is an empty list and no failure, unlike in find().
Result<std::vector<Element>> Element::find_all(std::string_view text) const {
    auto locator = Locator::parse(text);
    if (!locator) return fail(std::move(locator.error()));
    return element::with_relocation(*this, "Element::find_all()", [&](const Element& self) -> Result<std::vector<Element>> {
        if (locator->kind == LocatorKind::XPath) return self.find_all_by_xpath(locator->query);
        auto handles = page::block_on(*self.runtime,
                                      element::run_element_lookup_future_with_cdp_timeout<std::vector<cdp::ElementHandle>>(
                                          cdp::find_all_css_in(self.cdp_element, locator->query), "find elements"),
                                      "find elements");
        if (!handles) return fail(std::move(handles.error()));
        std::vector<Element> out;
        out.reserve(handles->size());
        for (auto& h : *handles) out.push_back(child_of(self, std::move(h), std::nullopt));
        return out;
    });
}

// Only elements are kept, in document order: an expression that selects text or attributes, such
// as ".//a/text()", gives an empty list.
Result<std::vector<Element>> Element::find_all_by_xpath(std::string_view expression) const {
    std::string_view trimmed = expression;
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!trimmed.empty() && is_space(trimmed.front())) trimmed.remove_prefix(1);
    while (!trimmed.empty() && is_space(trimmed.back())) trimmed.remove_suffix(1);
    std::string xpath(trimmed);
    // A leading slash would search from the document's root, so "//a" becomes ".//a" and "/div"
    // becomes "./div". The trimming comes first because " //a" does not start with a slash.
    // "(//a)[1]" is left as it is and still searches the whole document, so matches can lie
    // outside this element.
    if (xpath.starts_with("/")) xpath = "." + xpath;
    auto quoted = element::json_string(xpath);
    if (!quoted) return fail(std::move(quoted.error()));
    // The nodes are gathered into an array before any is marked: setting an attribute changes the
    // document, which invalidates an XPath iterator, and its next step would throw.
    const std::string script =
        "const xpath = " + *quoted +
        "; const result = []; const iterator = document.evaluate(xpath, this, null, "
        "XPathResult.ORDERED_NODE_ITERATOR_TYPE, null); for (let node = iterator.iterateNext(); node; node = "
        "iterator.iterateNext()) { if (node instanceof Element) result.push(node); } return result;";
    return collect_relative_elements(script);
}

// Turns the nodes a script finds into handles in four steps: mark them in the page, read the marks
// back, resolve each mark by CSS, clear the batch. The script is a function body that returns an
// array-like or nothing; it runs inside an arrow function, so `this` stays the context element.
Result<std::vector<Element>> Element::collect_relative_elements(std::string_view script) const {
    const std::string batch = "quorvale-" + std::to_string(element::NEXT_MARKER_BATCH.fetch_add(1, std::memory_order_relaxed));
    auto attr = element::json_string(element::kMarkerAttribute);
    if (!attr) return fail(std::move(attr.error()));
    auto quoted_batch = element::json_string(batch);
    if (!quoted_batch) return fail(std::move(quoted_batch.error()));
    // A node can carry the marks of look-ups running at once from other threads: each adds its
    // own to a space-separated list and takes only its own away again.
    std::string marking = "const attr = " + *attr + "; const batch = " + *quoted_batch +
                          "; const elements = (() => { " + std::string(script) +
                          " })() || []; let index = 0; const markers = Array.from(elements) .filter(element => element "
                          "instanceof Element) .map(element => { const marker = `${batch}-${index++}`; "
                          "const had = element.getAttribute(attr); "
                          "element.setAttribute(attr, had ? `${had} ${marker}` : marker); return marker; }); "
                          "return JSON.stringify(markers);";
    // The answer is a JSON text in the script's order: for batch 7 with two matches,
    // ["quorvale-7-0","quorvale-7-1"].
    auto value = run_action_js(marking);
    if (!value) {
        // Given up on (a time-out, Ctrl-C), the marking may still run: its clearing follows it.
        clear_markers_later(batch);
        return fail(std::move(value.error()));
    }
    auto text = element::value_as_string(*value, "relative element markers");
    if (!text) return fail(std::move(text.error()));
    // With an error code, malformed text comes back as a failure instead of an exception.
    boost::system::error_code ec;
    auto parsed = json::parse(*text, ec);
    if (ec) return fail(QuorvaleError::JavaScript(ec.message()));
    std::vector<std::string> marks;
    if (!parsed.is_array()) return fail(QuorvaleError::JavaScript("relative element markers are not a JSON array"));
    for (const auto& m : parsed.as_array()) {
        if (!m.is_string()) return fail(QuorvaleError::JavaScript("relative element markers hold a non-string entry"));
        marks.emplace_back(m.as_string());
    }
    // The result is not checked until the marks are cleared, so a failed resolution does not leave
    // them in the page.
    auto found = resolve_marked_elements(marks);
    auto cleared = clear_markers(batch);
    if (!cleared) clear_markers_later(batch);
    // The look-up's own error comes before one from the clearing.
    if (!found) return fail(std::move(found.error()));
    if (!cleared) return fail(std::move(cleared.error()));
    return found;
}

// Keeps the order of the marks, with one browser request for each. The first mark that cannot be
// resolved fails the whole call, and handles already gathered are dropped.
Result<std::vector<Element>> Element::resolve_marked_elements(const std::vector<std::string>& marks) const {
    std::vector<Element> out;
    out.reserve(marks.size());
    for (const auto& mark : marks) {
        std::string selector = "[";
        selector += element::kMarkerAttribute;
        // "~=" compares whole words of the space-separated list: "quorvale-7-1" does not match
        // "quorvale-7-10", yet is found in "quorvale-6-0 quorvale-7-1".
        selector += "~=\"" + mark + "\"]";
        auto handle = page::block_on(*runtime,
                                     element::run_element_lookup_future_with_cdp_timeout<cdp::ElementHandle>(
                                         cdp::find_css_near(cdp_element, std::move(selector)), "resolve marked element"),
                                     "resolve marked element");
        if (!handle) return fail(std::move(handle.error()));
        out.push_back(child_of(*this, std::move(*handle), std::nullopt));
    }
    return out;
}

namespace {

// Marks live in the element's own tree (a shadow root when it is in one) or, for an absolute
// expression, in its document: clear both.
Result<std::string> clear_markers_script(std::string_view batch) {
    auto attr = element::json_string(element::kMarkerAttribute);
    if (!attr) return fail(std::move(attr.error()));
    auto quoted_batch = element::json_string(batch);
    if (!quoted_batch) return fail(std::move(quoted_batch.error()));
    // The hyphen that ends `own` keeps batch 1 from taking the marks of batch 12. The selector has
    // two halves because a batch's mark may stand first in the list or after another's, behind a
    // space. The attribute goes only when no other batch's mark is left in it.
    return "const attr = " + *attr + "; const batch = " + *quoted_batch +
                               "; const own = `${batch}-`; "
                               "const selector = `[${attr}^=\"${own}\"], [${attr}*=\" ${own}\"]`; "
                               "const roots = new Set([document, this.getRootNode()]); "
                               "for (const root of roots) { if (root && root.querySelectorAll) "
                               "root.querySelectorAll(selector).forEach(element => { "
                               "const rest = element.getAttribute(attr).split(' ').filter(m => m && !m.startsWith(own)); "
                               "if (rest.length) element.setAttribute(attr, rest.join(' ')); else element.removeAttribute(attr); }); } "
                               "return true;";
}

}  // namespace

Result<void> Element::clear_markers(std::string_view batch) const {
    auto script = clear_markers_script(batch);
    if (!script) return fail(std::move(script.error()));
    auto done = run_action_js(*script);
    if (!done) return fail(std::move(done.error()));
    return {};
}

// Reports nothing: its caller already has a failure to return.
void Element::clear_markers_later(std::string_view batch) const {
    auto script = clear_markers_script(batch);
    if (!script) return;
    // Sent without waiting for it: the page runs it after what it was sent before.
    cdp::Json params;
    // This call bypasses run_action_js, so the body is wrapped in a function here, and the object
    // id makes the element its `this`, which the script needs for getRootNode().
    params["functionDeclaration"] = "function() { " + *script + " }";
    params["objectId"] = cdp_element.object_id;
    cdp_element.page.session().send_detached("Runtime.callFunctionOn", std::move(params));
}

}  // namespace quorvale
