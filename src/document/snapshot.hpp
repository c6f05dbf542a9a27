#pragma once
// Queries on offline documents: CSS and XPath look-ups, element paths between the CSS side and
// the XPath side, HTML fragments, attribute URL resolution and CSS paths.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.hpp"
#include "platform/html/css.hpp"
#include "platform/html/tree.hpp"
#include "document/document.hpp"

namespace quorvale::platform::html {
class XPathDocument;
}

namespace quorvale::session {

// One result of a full XPath query.
struct SessionXPathResult {
    struct Document {
        bool operator==(const Document&) const = default;
    };
    struct Element {
        DocumentElement element;
    };
    struct Text {
        std::string text;
    };
    struct Comment {
        std::string text;
    };
    struct Attribute {
        std::string name;
        std::string value;
    };
    struct ProcessingInstruction {
        std::string target;
        std::string data;
    };
    struct Doctype {
        std::string name;
        std::optional<std::string> public_id;
        std::optional<std::string> system_id;
    };
    struct Boolean {
        bool value;
    };
    struct Integer {
        std::int64_t value;
    };
    struct Number {
        double value;
    };
    struct String {
        std::string value;
    };
    struct QName {
        std::string namespace_uri;
        std::string local_name;
        std::optional<std::string> prefix;
    };
    struct Function {
        std::string text;
    };
    std::variant<Document, Element, Text, Comment, Attribute, ProcessingInstruction, Doctype, Boolean, Integer,
                 Number, String, QName, Function>
        value;
};

}  // namespace quorvale::session

namespace quorvale::session::snapshot {

namespace html = platform::html;

inline constexpr std::string_view kFragmentRootAttribute = "data-quorvale-fragment-root";

// ---- CSS side
Result<DocumentElement> snapshot_find_arc(SharedText html, SharedText base_url, std::string_view locator);
Result<std::vector<DocumentElement>> snapshot_find_all_arc(SharedText html, SharedText base_url,
                                                            std::string_view locator);
Result<DocumentElement> find_in_scope(SharedText html, std::size_t node_id, SharedText base_url,
                                      ElementConfigHandle config, std::string_view locator);
Result<std::vector<DocumentElement>> find_all_in_scope(SharedText html, std::size_t node_id, SharedText base_url,
                                                       ElementConfigHandle config, std::string_view locator);

// The same on a shared parse, whose text the found elements keep; the four above parse their
// text and call these. Document-wide look-ups resolve links as the page does, against the
// document's first <base href> when it has one.
Result<DocumentElement> find_in(const SharedParse& parsed, SharedText base_url, std::string_view locator);
Result<std::vector<DocumentElement>> find_all_in(const SharedParse& parsed, SharedText base_url,
                                                 std::string_view locator);
Result<DocumentElement> find_below(const SharedParse& parsed, std::size_t node_id, SharedText base_url,
                                   ElementConfigHandle config, std::string_view locator);
Result<std::vector<DocumentElement>> find_all_below(const SharedParse& parsed, std::size_t node_id, SharedText base_url,
                                                    ElementConfigHandle config, std::string_view locator);

// The engine's error becomes ElementNotFound "invalid css selector `{}`: {}".
Result<html::Selector> parse_selector_query(std::string_view selector);

std::string resolve_src_attr(std::string_view value, const SharedText& base_url);
std::string resolve_href_attr(std::string_view value, const SharedText& base_url);
std::string css_path_for_element(const html::Tree& tree, html::NodeId element);

// The element named by node_id, or ElementNotFound "snapshot node no longer exists".
Result<html::NodeId> checked_element(const html::Tree& tree, std::size_t node_id);
bool is_fragment_root(const html::Tree& tree, html::NodeId node);

// ---- Element paths ("/tag[n]" steps)
struct XPathPathSegment {
    std::string tag;
    std::size_t index = 0;
    bool operator==(const XPathPathSegment&) const = default;
};

std::string xpath_for_element(const html::Tree& tree, html::NodeId element);
Result<std::string> xpath_path_for_xpath_element(const html::XPathDocument& doc, html::NodeId element,
                                                 bool fragment_mode);
Result<std::vector<XPathPathSegment>> parse_xpath_path(std::string_view path);
Result<html::NodeId> find_xpath_element_by_path(const html::XPathDocument& doc, std::optional<html::NodeId> start,
                                                std::string_view path, bool fragment_mode);
Result<html::NodeId> find_css_element_by_path_from(const html::Tree& tree, html::NodeId start, std::string_view path);
Result<html::NodeId> find_css_element_by_path(const html::Tree& tree, html::NodeId start, std::string_view path);

// ---- XPath side
// scope_path: an element path of the scope element; fragment_mode: the text is a wrapped
// fragment and queries start from its wrapper.
Result<std::vector<DocumentElement>> xpath_find_all_with_scope(SharedText html, SharedText base_url,
                                                               std::string_view query,
                                                               std::optional<std::string> scope_path,
                                                               bool fragment_mode, ElementConfigHandle config);
Result<std::vector<SessionXPathResult>> xpath_query_with_scope(SharedText html, SharedText base_url,
                                                               std::string_view query,
                                                               std::optional<std::string> scope_path,
                                                               bool fragment_mode, ElementConfigHandle config);
Result<std::vector<DocumentElement>> xpath_find_all_from_scope_element(SharedText html, SharedText base_url,
                                                                       const html::Tree& tree, html::NodeId scope,
                                                                       std::string_view query,
                                                                       ElementConfigHandle config);

// ---- Fragments
SharedText wrap_fragment_html(std::string_view fragment);
Result<html::NodeId> fragment_wrapper_from_document(const html::Tree& tree);
// `known`: what the caller found of the fragment against the nesting budget (the wrapper adds
// nothing to speak of).
Result<DocumentElement> snapshot_fragment_root_arc(SharedText fragment, SharedText base_url,
                                                   html::BudgetCheck known = html::BudgetCheck::unchecked);
Result<DocumentElement> snapshot_fragment_root_with_base_url(std::string_view fragment,
                                                             std::optional<std::string_view> base_url,
                                                             html::BudgetCheck known = html::BudgetCheck::unchecked);
Result<std::vector<SessionXPathResult>> snapshot_fragment_query_xpath_arc(SharedText fragment, SharedText query,
                                                                          SharedText base_url);
Result<std::vector<SessionXPathResult>> snapshot_fragment_query_xpath_with_base_url(
    std::string_view fragment, std::string_view query, std::optional<std::string_view> base_url);

}  // namespace quorvale::session::snapshot
