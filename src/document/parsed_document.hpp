#pragma once
// One parse of a document's text, shared, immutable, by the Document and every element found
// in it, and released with the last of them.

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/html/tree.hpp"
#include "document/document.hpp"

namespace quorvale::platform::html {
class XPathDocument;
}

namespace quorvale::session {

// A parse or XPath view given up because the thread was interrupted.
QuorvaleError parse_interrupted();

class ParsedDocument {
public:
    static SharedParse parse(SharedText source, platform::html::BudgetCheck known = platform::html::BudgetCheck::unchecked);
    ~ParsedDocument();

    // The text the tree was parsed from.
    const SharedText& source() const { return source_; }
    const platform::html::Tree& tree() const { return tree_; }
    // The text was refused as too deeply nested to parse: every query fails with this.
    std::optional<QuorvaleError> refusal() const;
    // The XPath view of the tree, built on the first XPath query; none when the thread was
    // interrupted while building it.
    const platform::html::XPathDocument* xpath() const;
    // The href of the document's first <base> that has one (none in a template or in SVG),
    // looked for once.
    std::optional<std::string_view> base_href() const;

private:
    ParsedDocument(SharedText source, platform::html::Tree tree);
    SharedText source_;
    platform::html::Tree tree_;
    mutable std::mutex xpath_mutex_;
    mutable std::unique_ptr<platform::html::XPathDocument> xpath_;
    mutable std::once_flag base_once_;
    mutable std::optional<std::string_view> base_href_;
};

}  // namespace quorvale::session
