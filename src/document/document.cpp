/*
 * Answers queries on an offline document and its elements. Searches are handed to the snapshot
 * functions together with the shared parse and the base URL. Reads of one element go through
 * with_element, which gets the parse, checks the node number and passes both to a small lambda, so
 * a number that fails the check ends in an error before anything is read from the node.
 */
#include "document/document.hpp"

#include "document/parsed_document.hpp"
#include "document/snapshot.hpp"
#include "platform/html/tree.hpp"
#include "platform/text/unicode.hpp"

namespace quorvale::session {

namespace html = platform::html;

namespace {

// The reference points into the shared string and lasts only as long as that text is held. A null
// text gives the static empty one, since a local would be gone after the return.
const std::string& source_of(const SharedText& text) {
    static const std::string empty;
    return text ? *text : empty;
}

// Hands the element's tree and checked node to f.
template <class F>
auto with_element(const DocumentElement& e, F&& f) -> decltype(f(std::declval<const html::Tree&>(), html::NodeId{})) {
    // Held in a local so that the tree outlives the call of f, even when e.tree() has just parsed
    // the text and nothing else holds the result.
    const SharedParse parsed = e.tree();
    auto id = snapshot::checked_element(parsed->tree(), e.node_id);
    if (!id) return fail(std::move(id.error()));
    return f(parsed->tree(), *id);
}

// text() trims before it comes here and raw_text() does not, so an element with only white space
// has no text() but does have a raw_text().
std::optional<std::string> non_empty(std::string text) {
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace

const std::string& Document::source() const { return source_of(html); }

Result<DocumentElement> Document::find(std::string_view locator) const {
    return snapshot::find_in(tree(), base_url, locator);
}

Result<std::vector<DocumentElement>> Document::find_all(std::string_view locator) const {
    return snapshot::find_all_in(tree(), base_url, locator);
}

Result<DocumentElement> DocumentElement::find(std::string_view locator) const {
    return snapshot::find_below(tree(), node_id, base_url, config, locator);
}

Result<std::vector<DocumentElement>> DocumentElement::find_all(std::string_view locator) const {
    return snapshot::find_all_below(tree(), node_id, base_url, config, locator);
}

Result<std::string> DocumentElement::outer_html() const {
    return with_element(*this, [](const html::Tree& t, html::NodeId id) -> Result<std::string> { return t.outer_html(id); });
}

Result<std::string> DocumentElement::inner_html() const {
    return with_element(*this, [](const html::Tree& t, html::NodeId id) -> Result<std::string> { return t.inner_html(id); });
}

Result<std::optional<std::string>> DocumentElement::text() const {
    return with_element(*this, [](const html::Tree& t, html::NodeId id) -> Result<std::optional<std::string>> {
        return non_empty(std::string(platform::text::trim(t.text_content(id))));
    });
}

Result<std::optional<std::string>> DocumentElement::raw_text() const {
    return with_element(*this, [](const html::Tree& t, html::NodeId id) -> Result<std::optional<std::string>> {
        return non_empty(t.text_content(id));
    });
}

Result<std::string> DocumentElement::css_path() const {
    return with_element(*this, [](const html::Tree& t, html::NodeId id) -> Result<std::string> {
        return snapshot::css_path_for_element(t, id);
    });
}

Result<std::optional<std::string>> DocumentElement::attr(std::string_view name) const {
    return with_element(*this, [&](const html::Tree& t, html::NodeId id) -> Result<std::optional<std::string>> {
        // These names are computed from the node and hide an attribute of the same name. They are
        // matched in exact case; "text" is trimmed and "innerText" is not.
        if (name == "text") return non_empty(std::string(platform::text::trim(t.text_content(id))));
        if (name == "html" || name == "outerHTML") return t.outer_html(id);
        if (name == "innerHTML") return t.inner_html(id);
        if (name == "innerText") return non_empty(t.text_content(id));
        if (name == "href" || name == "src") {
            auto value = t.attribute(id, name);
            if (!value) return std::nullopt;
            return name == "href" ? snapshot::resolve_href_attr(*value, base_url) : snapshot::resolve_src_attr(*value, base_url);
        }
        // HTML parsing lower-cases attribute names, so "ID" finds id.
        auto value = t.attribute(id, platform::text::ascii_lower(name));
        // SVG keeps the case of names such as viewBox, which lower-casing would never find
        if (!value) value = t.attribute(id, name);
        if (!value) return std::nullopt;
        // An attribute that is present but empty gives an empty string here, not an absent value.
        return std::string(*value);
    });
}

}  // namespace quorvale::session
