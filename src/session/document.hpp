#pragma once
// Offline HTML documents: a source text with an optional base URL, queried with the same
// locators as a live page. No parsed tree is kept; every operation parses the text again.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "element/elements_one_config.hpp"
#include "error.hpp"

namespace quorvale::session {

using SharedText = std::shared_ptr<const std::string>;  // null means absent
// Carried from an element to the elements found below it; never read here.
using ElementConfigHandle = element::SharedElementsOneConfig;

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
    SharedText html;
    SharedText base_url;

    static Document from(std::string html, std::optional<std::string> base_url = std::nullopt) {
        return Document{share_text(std::move(html)), share_text(base_url)};
    }
    const std::string& source() const;

    Result<DocumentElement> find(std::string_view locator) const;
    Result<std::vector<DocumentElement>> find_all(std::string_view locator) const;
};

}  // namespace quorvale::session
