/*
 * Looks up nodes in a parsed document by CSS or XPath and returns elements that carry the parse
 * they were found in. A locator look-up checks the parse for a refusal, reads the locator, then
 * branches on its kind. CSS runs a selector on the tree itself; XPath goes through evaluate_run,
 * which settles the context node and yields a value that is then turned into elements or typed
 * results. Fragments are first wrapped in a marked div, and fragment mode keeps XPath nodes within
 * it. A node id has meaning only in its own tree, so a scope moves to another parse as a path.
 */
#include "document/snapshot.hpp"

#include "document/parsed_document.hpp"
#include "locator/locator.hpp"
#include "platform/html/xpath.hpp"
#include "platform/runtime/interrupt.hpp"
#include "platform/text/unicode.hpp"
#include "platform/url/url.hpp"
#include "settings.hpp"

namespace quorvale::session::snapshot {

using html::NodeId;
using html::Tree;

namespace {

QuorvaleError node_gone() {
    return QuorvaleError::ElementNotFound(settings::localized(settings::fixed_text::snapshot_node_no_longer_exists));
}
QuorvaleError wrapper_missing() {
    return QuorvaleError::ElementNotFound(settings::localized(settings::fixed_text::snapshot_fragment_wrapper_not_found));
}
QuorvaleError root_missing() {
    return QuorvaleError::ElementNotFound(settings::localized(settings::fixed_text::snapshot_fragment_root_not_found));
}

// The element gets the parse's own source as its text, which is what DocumentElement::tree
// compares before it reuses the parse. With any other text there, each later query on the element
// would parse again.
DocumentElement element_of(const SharedParse& parsed, NodeId id, const SharedText& base_url,
                           const ElementConfigHandle& config) {
    return DocumentElement{parsed->source(), id, base_url, config, parsed};
}

// What a browser resolves the document's links against: the href of its first <base> that has
// one, resolved against the address the document came from; else that address, as for a base
// the browser refuses (data: and javascript: ones).
SharedText document_base_url(const ParsedDocument& parsed, const SharedText& address) {
    const auto href = parsed.base_href();
    if (!href) return address;
    // Without an address, or with one that does not parse, only an absolute href can resolve. A
    // relative one such as "img/" then fails below and the address is returned as it came, null
    // included.
    const auto from = address ? platform::url::parse(*address) : std::nullopt;
    const auto resolved = platform::url::parse(*href, from ? &*from : nullptr);
    if (!resolved || resolved->protocol() == "data:" || resolved->protocol() == "javascript:") return address;
    return share_text(resolved->href());
}

// Lets a null text count as an empty one. The empty string is static because the function returns
// a reference, which must outlive the call.
const std::string& text_of(const SharedText& html) {
    static const std::string empty;
    return html ? *html : empty;
}

// Elements of a CSS look-up: document-wide from the document node, else strictly below scope.
Result<std::vector<DocumentElement>> css_find_all(const SharedParse& parsed, NodeId scope, const Locator& locator,
                                                  const SharedText& base_url, const ElementConfigHandle& config) {
    auto selector = parse_selector_query(locator.query);
    if (!selector) return fail(std::move(selector.error()));
    const std::vector<NodeId> found = selector->select_all(parsed->tree(), scope);
    // An interrupted search may have stopped early, so its list could be incomplete. It is given
    // up as an error, not returned as if it were the full answer.
    if (platform::runtime::interrupted()) return fail(parse_interrupted());  // cut short
    std::vector<DocumentElement> out;
    for (NodeId id : found) out.push_back(element_of(parsed, id, base_url, config));
    return out;
}

// The first CSS match: what the first of all matches would be, without the others.
Result<DocumentElement> css_find_first(const SharedParse& parsed, NodeId scope, const Locator& locator,
                                       const SharedText& base_url, const ElementConfigHandle& config) {
    auto selector = parse_selector_query(locator.query);
    if (!selector) return fail(std::move(selector.error()));
    const NodeId id = selector->select_first(parsed->tree(), scope);
    // Tested before no_node: a search that was cut short may have found nothing yet, and that must
    // not be reported as a missing element.
    if (platform::runtime::interrupted()) return fail(parse_interrupted());  // cut short
    if (id == html::no_node) return fail(QuorvaleError::ElementNotFound(locator.original));
    return element_of(parsed, id, base_url, config);
}

// Reduces a full result list to its first element for the XPath look-ups, which have no first-only
// search here. An error passes through unchanged, and an empty list becomes ElementNotFound with
// the locator as it was written.
Result<DocumentElement> first_or_not_found(Result<std::vector<DocumentElement>> all, const Locator& locator) {
    if (!all) return fail(std::move(all.error()));
    if (all->empty()) return fail(QuorvaleError::ElementNotFound(locator.original));
    return std::move(all->front());
}

// Declared ahead because the locator look-ups above the XPath part call it. The body is in the
// second unnamed namespace, which within one source file is the same namespace as this one.
Result<std::vector<DocumentElement>> xpath_find_all_parsed(const SharedParse& parsed, SharedText base_url,
                                                           std::string_view query,
                                                           const std::optional<std::string>& scope_path,
                                                           bool fragment_mode, ElementConfigHandle config);
Result<std::vector<DocumentElement>> xpath_below(const SharedParse& parsed, SharedText base_url, NodeId scope,
                                                 std::string_view query, ElementConfigHandle config);

Result<std::vector<DocumentElement>> document_find_all(const SharedParse& parsed, SharedText base_url,
                                                       const Locator& locator) {
    if (locator.kind == LocatorKind::XPath)
        return xpath_find_all_parsed(parsed, std::move(base_url), locator.query, std::nullopt, false, nullptr);
    // Elements found document-wide start with a null config; only a scoped look-up has one to hand
    // on to its results.
    return css_find_all(parsed, Tree::document(), locator, base_url, nullptr);
}

Result<std::vector<DocumentElement>> scoped_find_all(const SharedParse& parsed, std::size_t node_id, SharedText base_url,
                                                     ElementConfigHandle config, const Locator& locator) {
    // The id comes from outside and may not fit this tree, so it is checked before either kind of
    // search uses it as a scope.
    auto scope = checked_element(parsed->tree(), node_id);
    if (!scope) return fail(std::move(scope.error()));
    if (locator.kind == LocatorKind::XPath)
        return xpath_below(parsed, std::move(base_url), *scope, locator.query, std::move(config));
    return css_find_all(parsed, *scope, locator, base_url, config);
}

}  // namespace

Result<NodeId> checked_element(const Tree& tree, std::size_t node_id) {
    // Valid ids run from 1 to tree.size(): in a tree of 10 nodes, 0 and 11 are refused. The range
    // is tested on the full size_t before the cast, so a large value cannot be narrowed into a
    // valid id, and is_element is asked only about ids in range. Text and comment nodes are
    // refused too.
    if (node_id == 0 || node_id > tree.size() || !tree.is_element(static_cast<NodeId>(node_id))) return fail(node_gone());
    return static_cast<NodeId>(node_id);
}

Result<html::Selector> parse_selector_query(std::string_view selector) {
    auto parsed = html::Selector::parse(selector);
    // A selector that does not parse is reported as ElementNotFound, with the parser's message in
    // the text, whereas a bad XPath query gives UnsupportedLocator. Callers that tell errors apart
    // by kind depend on this difference.
    if (!parsed)
        return fail(QuorvaleError::ElementNotFound(settings::invalid_css_selector_message(selector, parsed.error().message)));
    return std::move(*parsed);
}

// Parses the text afresh on every call. The parse outlives the call because the returned element
// shares ownership of it.
Result<DocumentElement> snapshot_find_arc(SharedText html, SharedText base_url, std::string_view locator_text) {
    return find_in(ParsedDocument::parse(std::move(html)), std::move(base_url), locator_text);
}

Result<std::vector<DocumentElement>> snapshot_find_all_arc(SharedText html, SharedText base_url,
                                                            std::string_view locator_text) {
    return find_all_in(ParsedDocument::parse(std::move(html)), std::move(base_url), locator_text);
}

Result<DocumentElement> find_in_scope(SharedText html, std::size_t node_id, SharedText base_url,
                                      ElementConfigHandle config, std::string_view locator_text) {
    return find_below(ParsedDocument::parse(std::move(html)), node_id, std::move(base_url), std::move(config),
                      locator_text);
}

Result<std::vector<DocumentElement>> find_all_in_scope(SharedText html, std::size_t node_id, SharedText base_url,
                                                       ElementConfigHandle config, std::string_view locator_text) {
    return find_all_below(ParsedDocument::parse(std::move(html)), node_id, std::move(base_url), std::move(config),
                          locator_text);
}

Result<DocumentElement> find_in(const SharedParse& parsed, SharedText base_url, std::string_view locator_text) {
    // The refusal comes first, so a text that was nested too deeply or whose parse was interrupted
    // reports that, even when the locator is invalid as well.
    if (auto refused = parsed->refusal()) return fail(std::move(*refused));
    auto locator = Locator::parse(locator_text);
    if (!locator) return fail(std::move(locator.error()));
    // From here on base_url is what links resolve against, and the elements found carry it in that
    // form.
    base_url = document_base_url(*parsed, base_url);
    // CSS can stop at the first match. XPath evaluates the whole query and builds each element
    // before the first is taken.
    if (locator->kind == LocatorKind::Css) return css_find_first(parsed, Tree::document(), *locator, base_url, nullptr);
    return first_or_not_found(document_find_all(parsed, std::move(base_url), *locator), *locator);
}

Result<std::vector<DocumentElement>> find_all_in(const SharedParse& parsed, SharedText base_url,
                                                 std::string_view locator_text) {
    if (auto refused = parsed->refusal()) return fail(std::move(*refused));
    auto locator = Locator::parse(locator_text);
    if (!locator) return fail(std::move(locator.error()));
    return document_find_all(parsed, document_base_url(*parsed, base_url), *locator);
}

// Unlike find_in, this takes base_url as it is and does not apply the document's base element. An
// element found by find_in already carries the resolved base; applying a relative one such as
// "sub/" again would turn a path of /a/sub/ into /a/sub/sub/.
Result<DocumentElement> find_below(const SharedParse& parsed, std::size_t node_id, SharedText base_url,
                                   ElementConfigHandle config, std::string_view locator_text) {
    if (auto refused = parsed->refusal()) return fail(std::move(*refused));
    auto locator = Locator::parse(locator_text);
    if (!locator) return fail(std::move(locator.error()));
    if (locator->kind == LocatorKind::Css) {
        // The CSS branch checks the scope itself since it bypasses scoped_find_all, where the
        // XPath branch has it checked. In both, a locator error is reported before a bad node id.
        auto scope = checked_element(parsed->tree(), node_id);
        if (!scope) return fail(std::move(scope.error()));
        return css_find_first(parsed, *scope, *locator, base_url, config);
    }
    return first_or_not_found(scoped_find_all(parsed, node_id, std::move(base_url), std::move(config), *locator),
                              *locator);
}

Result<std::vector<DocumentElement>> find_all_below(const SharedParse& parsed, std::size_t node_id, SharedText base_url,
                                                    ElementConfigHandle config, std::string_view locator_text) {
    if (auto refused = parsed->refusal()) return fail(std::move(*refused));
    auto locator = Locator::parse(locator_text);
    if (!locator) return fail(std::move(locator.error()));
    return scoped_find_all(parsed, node_id, std::move(base_url), std::move(config), *locator);
}

std::string resolve_src_attr(std::string_view value, const SharedText& base_url) {
    // An empty value stays empty. Resolved as a relative reference it would become the address of
    // the base itself.
    if (value.empty()) return {};
    if (base_url) {
        if (auto base = platform::url::parse(*base_url)) {
            if (auto resolved = platform::url::parse(value, &*base)) return resolved->href();
        }
    }
    // Reached when there is no base, the base does not parse or the value does not resolve against
    // it; the value is then returned as written. Without a base even an absolute value is not
    // normalised.
    return std::string(value);
}

std::string resolve_href_attr(std::string_view value, const SharedText& base_url) {
    if (value.empty()) return {};
    // The lower-case copy serves only the prefix test, so "JavaScript:" matches too, while the
    // value itself is returned with its case unchanged.
    const std::string lower = platform::text::ascii_lower(value);
    if (lower.starts_with("javascript:") || lower.starts_with("mailto:")) return std::string(value);
    return resolve_src_attr(value, base_url);
}

// Collects one step per element from the element upwards, each starting with ">", then joins them
// in reverse. For a first p in the body this gives
// "html:nth-child(1)>body:nth-child(2)>p:nth-child(1)", the head being the first child of html.
// The result is empty when the start is not an element or is itself a fragment root.
std::string css_path_for_element(const Tree& tree, NodeId element) {
    std::vector<std::string> steps;
    for (NodeId cur = element; tree.is_element(cur); cur = tree.parent_element(cur)) {
        // Stops below the fragment root and leaves it out, so inside a fragment the path is
        // relative to the wrapper and shows nothing of the page built around it.
        if (is_fragment_root(tree, cur)) break;
        const auto& node = tree.node(cur);
        std::string s = ">";
        s += node.name;
        // An id takes the place of the position, as in "div#main", but the walk still goes on to
        // the ancestors.
        if (auto id = tree.attribute(cur, "id")) {
            s += '#';
            s += *id;
        } else {
            // Counts from 1 over preceding element siblings of any name, as nth-child does: with
            // two elements before it, the step says 3. Text and comments between them do not
            // count.
            std::size_t n = 1;
            for (NodeId p = tree.previous_element_sibling(cur); p != html::no_node; p = tree.previous_element_sibling(p)) ++n;
            s += ":nth-child(" + std::to_string(n) + ")";
        }
        steps.push_back(std::move(s));
    }
    std::string out;
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) out += *it;
    // The outermost step also begins with ">", which has no left-hand side there and is cut off.
    // If no steps were collected, out is empty and the search gives npos.
    const auto first = out.find_first_not_of('>');
    return first == std::string::npos ? std::string() : out.substr(first);
}

// ---- XPath side

namespace {

// What an XPath node needs to become a DocumentElement. The shared parse in it also keeps the tree
// alive for as long as node ids from the evaluation are in use.
struct Run {
    SharedParse parsed;
    SharedText base_url;
    ElementConfigHandle config;
    bool fragment_mode = false;
    NodeId css_start = Tree::document();  // where element paths are resolved on the CSS side
};

// In fragment mode only nodes inside the wrapper count (the wrapper included).
bool inside_fragment(const Tree& tree, NodeId node) {
    // Follows the raw parent links, not parent_element, so that it can start from a text or
    // comment node as well as from an element.
    for (NodeId cur = node; cur != html::no_node; cur = tree.node(cur).parent) {
        if (is_fragment_root(tree, cur)) return true;
    }
    return false;
}

Result<DocumentElement> carry_element(NodeId element, const Run& run) {
    const Tree& tree = run.parsed->tree();
    // Outside fragments the path of an element, built and resolved in the same tree from the
    // document node, always leads back to the element itself: skip the walk, which costs time
    // proportional to the number of siblings for every result.
    if (!run.fragment_mode && tree.is_element(element)) return element_of(run.parsed, element, run.base_url, run.config);
    // evaluate_run has already had this view built, and the parse keeps it, so the call returns
    // the stored one. The null test holds to the contract of xpath(), which gives null after an
    // interruption.
    const html::XPathDocument* xpath = run.parsed->xpath();
    if (xpath == nullptr) return fail(parse_interrupted());
    // In fragment mode the node is expressed as a path on the XPath side and resolved again on the
    // CSS side from css_start, the wrapper. Both steps must agree on the starting point, or the
    // path would lead to another element or to none.
    auto path = xpath_path_for_xpath_element(*xpath, element, run.fragment_mode);
    if (!path) return fail(std::move(path.error()));
    auto found = find_css_element_by_path(tree, run.css_start, *path);
    if (!found) return fail(std::move(found.error()));
    return element_of(run.parsed, *found, run.base_url, run.config);
}

Result<SessionXPathResult> to_result(const html::XPathNode& item, const Run& run) {
    const Tree& tree = run.parsed->tree();
    using K = html::XPathNode::Kind;
    switch (item.kind) {
        case K::document: return SessionXPathResult{SessionXPathResult::Document{}};
        case K::element: {
            auto e = carry_element(item.node, run);
            if (!e) return fail(std::move(e.error()));
            return SessionXPathResult{SessionXPathResult::Element{std::move(*e)}};
        }
        // The data is copied into a string, so a text result stays valid after the parse is
        // released.
        case K::text: return SessionXPathResult{SessionXPathResult::Text{std::string(tree.node(item.node).data)}};
        case K::comment: return SessionXPathResult{SessionXPathResult::Comment{std::string(tree.node(item.node).data)}};
        case K::attribute: return SessionXPathResult{SessionXPathResult::Attribute{item.name, item.value}};
        case K::processing_instruction:
            return SessionXPathResult{SessionXPathResult::ProcessingInstruction{item.name, item.value}};
    }
    // Each case above returns; this line is reached only if kind holds a value outside the
    // enumerators listed.
    return SessionXPathResult{SessionXPathResult::Document{}};
}

// Steps 3-6 of a query run on a parsed document: the evaluated value.
struct Evaluated {
    html::XPathValue value;
    Run run;
};

// Settles expression and context, evaluates, then filters. The order matters: css_start must be
// set before results are carried over, and the scope path is resolved from the fragment root in
// fragment mode, otherwise from the document.
Result<Evaluated> evaluate_run(const SharedParse& parsed, SharedText base_url, std::string_view query,
                               const std::optional<std::string>& scope_path, bool fragment_mode,
                               ElementConfigHandle config) {
    if (auto refused = parsed->refusal()) return fail(std::move(*refused));
    // One tree serves both sides: the XPath document mirrors the parsed tree node for node.
    const Tree& tree = parsed->tree();
    const html::XPathDocument* xpath = parsed->xpath();
    if (xpath == nullptr) return fail(parse_interrupted());
    const html::XPathDocument& doc = *xpath;
    Evaluated ev{{}, Run{parsed, std::move(base_url), std::move(config), fragment_mode, Tree::document()}};

    std::string expression(platform::text::trim(query));
    // an error's offset counts in the query as the message quotes it
    int offset_shift = static_cast<int>(query.size() - platform::text::trim_start(query).size());
    // In XPath a leading slash starts at the document node whatever the context. The added dot
    // ties it to the context: "//a" becomes ".//a" and searches below it, "/p" becomes "./p" and
    // takes its children.
    if ((scope_path || fragment_mode) && expression.starts_with('/')) {
        expression = "." + expression;
        // Makes up for the added dot. For "  //a" the shift starts at 2, and the "a" at offset 2
        // of the trimmed text is at 4 in the query. With the dot it is at offset 3 and the shift
        // is 1, which is 4 again.
        --offset_shift;
    }

    NodeId context = Tree::document();
    if (fragment_mode) {
        auto wrapper = fragment_wrapper_from_document(tree);
        if (!wrapper) return fail(std::move(wrapper.error()));
        ev.run.css_start = *wrapper;
        NodeId root = html::no_node;
        // Ids start at 1 and the upper bound is inclusive. The first marked node outside template
        // content becomes the XPath context; a marked node within a template is passed over.
        for (NodeId id = 1; id <= tree.size(); ++id) {
            if (is_fragment_root(tree, id) && !tree.node(id).in_template_content) {
                root = id;
                break;
            }
        }
        if (root == html::no_node) return fail(wrapper_missing());
        context = root;
        if (scope_path) {
            // The path is resolved from the fragment root, not from the document, and the scope
            // element replaces the root as context. A path that leads nowhere fails the query
            // instead of widening it to the whole fragment.
            auto scoped = find_xpath_element_by_path(doc, root, *scope_path, true);
            if (!scoped) return fail(std::move(scoped.error()));
            context = *scoped;
        }
    } else if (scope_path) {
        auto scoped = find_xpath_element_by_path(doc, std::nullopt, *scope_path, false);
        if (!scoped) return fail(std::move(scoped.error()));
        context = *scoped;
    }

    auto value = doc.evaluate(expression, context, offset_shift);
    // An interruption also arrives as an error value, so it is sorted out first. Otherwise the
    // next line would blame the query and call it invalid.
    if (!value && value.error().interrupted) return fail(parse_interrupted());
    if (!value) return fail(QuorvaleError::UnsupportedLocator(settings::invalid_xpath_query_message(query, value.error().message)));
    ev.value = std::move(*value);
    if (fragment_mode && ev.value.kind == html::XPathValue::Kind::node_set) {
        // Axes such as ancestor or ".." can climb out of the wrapper. From a p directly inside it,
        // "ancestor::*" yields html, body and the wrapper div, of which only the div is kept.
        // Booleans, numbers and strings have no nodes to filter.
        std::erase_if(ev.value.nodes, [&](const html::XPathNode& n) { return !inside_fragment(tree, n.node); });
    }
    return ev;
}

Result<std::vector<DocumentElement>> xpath_find_all_parsed(const SharedParse& parsed, SharedText base_url,
                                                           std::string_view query,
                                                           const std::optional<std::string>& scope_path,
                                                           bool fragment_mode, ElementConfigHandle config) {
    auto ev = evaluate_run(parsed, std::move(base_url), query, scope_path, fragment_mode, std::move(config));
    if (!ev) return fail(std::move(ev.error()));
    std::vector<DocumentElement> out;
    // A query that yields no nodes, such as "count(//p)", is not an error here: it gives an empty
    // list.
    if (ev->value.kind != html::XPathValue::Kind::node_set) return out;
    for (const auto& item : ev->value.nodes) {
        // Text, attribute and other non-element nodes are skipped, so "//a/@href" finds nothing
        // here; xpath_query_parsed returns them as typed results.
        if (item.kind != html::XPathNode::Kind::element) continue;
        auto e = carry_element(item.node, ev->run);
        if (!e) return fail(std::move(e.error()));
        out.push_back(std::move(*e));
    }
    return out;
}

Result<std::vector<SessionXPathResult>> xpath_query_parsed(const SharedParse& parsed, SharedText base_url,
                                                           std::string_view query,
                                                           const std::optional<std::string>& scope_path,
                                                           bool fragment_mode, ElementConfigHandle config) {
    auto ev = evaluate_run(parsed, std::move(base_url), query, scope_path, fragment_mode, std::move(config));
    if (!ev) return fail(std::move(ev.error()));
    std::vector<SessionXPathResult> out;
    const auto& v = ev->value;
    // A node set gives one result per node and may give none. A boolean, number or string gives
    // exactly one, so a false boolean is still a list of one entry.
    switch (v.kind) {
        case html::XPathValue::Kind::node_set:
            for (const auto& item : v.nodes) {
                auto r = to_result(item, ev->run);
                if (!r) return fail(std::move(r.error()));
                out.push_back(std::move(*r));
            }
            break;
        case html::XPathValue::Kind::boolean: out.push_back({SessionXPathResult::Boolean{v.boolean}}); break;
        case html::XPathValue::Kind::number: out.push_back({SessionXPathResult::Number{v.number}}); break;
        case html::XPathValue::Kind::string: out.push_back({SessionXPathResult::String{v.string}}); break;
    }
    return out;
}

// The scope element travels to the XPath side as its element path, in fragment mode when it
// lies inside a fragment.
struct XPathScope {
    std::string path;
    bool fragment_mode = false;
};

XPathScope xpath_scope_of(const Tree& tree, NodeId scope) {
    XPathScope out{xpath_for_element(tree, scope)};
    // Starts at the parent, so a scope that is itself the fragment root does not switch fragment
    // mode on; only an enclosing root does. The flag must travel with the path, since it decides
    // where evaluate_run starts to resolve it.
    for (NodeId up = tree.parent_element(scope); up != html::no_node; up = tree.parent_element(up)) {
        if (is_fragment_root(tree, up)) {
            out.fragment_mode = true;
            break;
        }
    }
    return out;
}

// In one shared tree the scope's path leads back to it.
Result<std::vector<DocumentElement>> xpath_below(const SharedParse& parsed, SharedText base_url, NodeId scope,
                                                 std::string_view query, ElementConfigHandle config) {
    auto [path, fragment_mode] = xpath_scope_of(parsed->tree(), scope);
    // With a scope path set, a leading slash in the query is taken relative to the scope, so "//a"
    // stays below the element as a CSS look-up does.
    return xpath_find_all_parsed(parsed, std::move(base_url), query, path, fragment_mode, std::move(config));
}

}  // namespace

Result<std::vector<DocumentElement>> xpath_find_all_with_scope(SharedText html, SharedText base_url,
                                                               std::string_view query,
                                                               std::optional<std::string> scope_path,
                                                               bool fragment_mode, ElementConfigHandle config) {
    return xpath_find_all_parsed(ParsedDocument::parse(std::move(html)), std::move(base_url), query, scope_path,
                                 fragment_mode, std::move(config));
}

Result<std::vector<SessionXPathResult>> xpath_query_with_scope(SharedText html, SharedText base_url,
                                                               std::string_view query,
                                                               std::optional<std::string> scope_path,
                                                               bool fragment_mode, ElementConfigHandle config) {
    return xpath_query_parsed(ParsedDocument::parse(std::move(html)), std::move(base_url), query, scope_path,
                              fragment_mode, std::move(config));
}

// The scope belongs to the tree passed in, while the html is parsed anew, so the node id cannot be
// used there. Its path is taken from the old tree and resolved in the new one, to which the
// returned elements belong.
Result<std::vector<DocumentElement>> xpath_find_all_from_scope_element(SharedText html, SharedText base_url,
                                                                       const Tree& tree, NodeId scope,
                                                                       std::string_view query,
                                                                       ElementConfigHandle config) {
    auto [path, fragment_mode] = xpath_scope_of(tree, scope);
    return xpath_find_all_with_scope(std::move(html), std::move(base_url), query, std::move(path), fragment_mode,
                                     std::move(config));
}

// ---- Fragments

SharedText wrap_fragment_html(std::string_view fragment) {
    // The fragment is placed as it is inside a div in a complete page, so it is parsed as body
    // content. The attribute and its value "1" must stay in step with the selector in
    // fragment_wrapper_from_document, or no wrapper would be found.
    std::string text = "<!doctype html><html><body><div ";
    text += kFragmentRootAttribute;
    text += "=\"1\">";
    text += fragment;
    text += "</div></body></html>";
    return share_text(std::move(text));
}

Result<NodeId> fragment_wrapper_from_document(const Tree& tree) {
    // The selector text is built once, on the first call. A selector that fails to parse and a
    // tree without a match end in the same error.
    static const std::string selector_text = "[" + std::string(kFragmentRootAttribute) + "='1']";
    auto selector = html::Selector::parse(selector_text);
    if (selector) {
        const NodeId id = selector->select_first(tree);
        if (id != html::no_node) return id;
    }
    return fail(wrapper_missing());
}

Result<DocumentElement> snapshot_fragment_root_arc(SharedText fragment, SharedText base_url, html::BudgetCheck known) {
    // A null fragment is wrapped as empty text, which ends below as a missing root. The budget
    // check is passed on for the wrapped text, since that is what gets parsed.
    SharedParse parsed = ParsedDocument::parse(wrap_fragment_html(text_of(fragment)), known);
    if (auto refused = parsed->refusal()) return fail(std::move(*refused));
    const Tree& tree = parsed->tree();
    auto candidate = fragment_wrapper_from_document(tree);
    if (!candidate) return fail(std::move(candidate.error()));
    NodeId cur = *candidate;
    // Goes down through nested wrappers, as when the fragment was itself already wrapped: wrapper,
    // wrapper, p gives the p. Only the first element child is followed, and a fragment of plain
    // text has none, so it fails.
    while (is_fragment_root(tree, cur)) {
        cur = tree.first_element_child(cur);
        if (cur == html::no_node) return fail(root_missing());
    }
    return element_of(parsed, cur, base_url, nullptr);
}

Result<DocumentElement> snapshot_fragment_root_with_base_url(std::string_view fragment,
                                                             std::optional<std::string_view> base_url,
                                                             html::BudgetCheck known) {
    // Copies both views into shared texts, because the returned element keeps the base beyond this
    // call. A missing base becomes null, not an empty text.
    return snapshot_fragment_root_arc(share_text(std::string(fragment)),
                                      base_url ? share_text(std::string(*base_url)) : nullptr, known);
}

Result<std::vector<SessionXPathResult>> snapshot_fragment_query_xpath_arc(SharedText fragment, SharedText query,
                                                                          SharedText base_url) {
    // No scope path but fragment mode on: the wrapper is the context, so "/p" finds the fragment's
    // top-level p elements. The query is passed as a view of a text that this call holds until the
    // results are built.
    return xpath_query_with_scope(wrap_fragment_html(text_of(fragment)), std::move(base_url), text_of(query),
                                  std::nullopt, true, nullptr);
}

Result<std::vector<SessionXPathResult>> snapshot_fragment_query_xpath_with_base_url(
    std::string_view fragment, std::string_view query, std::optional<std::string_view> base_url) {
    return snapshot_fragment_query_xpath_arc(share_text(std::string(fragment)), share_text(std::string(query)),
                                             base_url ? share_text(std::string(*base_url)) : nullptr);
}

}  // namespace quorvale::session::snapshot
