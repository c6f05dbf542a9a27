#pragma once
// Offline HTML documents: a source text with an optional base URL, queried with the same
// locators as a live page. The text is parsed once, on the first query, and the tree is shared
// by the document and every element found in it; the text never changes, so a shared tree
// answers exactly as a fresh parse would.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "locator/lookup_config.hpp"
#include "error.hpp"
#include "platform/html/parse_budget.hpp"

namespace quorvale::session {

using SharedText = std::shared_ptr<const std::string>;  // null means absent
// Carried from an element to the elements found below it; never read here.
using ElementConfigHandle = element::SharedElementsOneConfig;

class ParsedDocument;
using SharedParse = std::shared_ptr<const ParsedDocument>;

inline SharedText share_text(std::string text) { return std::make_shared<const std::string>(std::move(text)); }
inline SharedText share_text(const std::optional<std::string>& text) {
    return text ? share_text(*text) : SharedText{};
}

// One element of a document, named by its 1-based number in the parsed tree.
struct DocumentElement {
    SharedText html;  // for a fragment: the wrapper text
    std::size_t node_id = 0;
    SharedText base_url;
    ElementConfigHandle config;
    // The parse of html this element was found in; without one (or for another text) each
    // operation parses html itself.
    SharedParse parsed;

    // The parse of html to work on.
    SharedParse tree() const;

    Result<DocumentElement> find(std::string_view locator) const;
    Result<std::vector<DocumentElement>> find_all(std::string_view locator) const;
    Result<std::optional<std::string>> attr(std::string_view name) const;
    Result<std::string> outer_html() const;  // the element itself included
    Result<std::string> inner_html() const;
    Result<std::optional<std::string>> text() const;      // trimmed; absent when empty
    Result<std::optional<std::string>> raw_text() const;  // untrimmed; absent when empty
    Result<std::string> css_path() const;
};

struct Document {
    // The parse of a document's text, made on first use and shared by the copies of it.
    class ParseCell {
    public:
        SharedParse get(const SharedText& html);
        // What is known of that text against the nesting budget, for its parse.
        void know(SharedText html, platform::html::BudgetCheck budget);

    private:
        std::mutex mutex_;
        SharedParse parsed_;
        SharedText known_;
        platform::html::BudgetCheck budget_ = platform::html::BudgetCheck::unchecked;
    };

    SharedText html;
    SharedText base_url;
    std::shared_ptr<ParseCell> cell = std::make_shared<ParseCell>();

    static Document from(std::string html, std::optional<std::string> base_url = std::nullopt) {
        return Document{share_text(std::move(html)), share_text(base_url)};
    }
    const std::string& source() const;
    // The parse of html, made once.
    SharedParse tree() const;

    Result<DocumentElement> find(std::string_view locator) const;
    Result<std::vector<DocumentElement>> find_all(std::string_view locator) const;
};

}  // namespace quorvale::session
