#include "document/parsed_document.hpp"

#include "platform/html/xpath.hpp"

namespace quorvale::session {

namespace html = platform::html;

ParsedDocument::ParsedDocument(SharedText source, html::Tree tree) : source_(std::move(source)), tree_(std::move(tree)) {}
ParsedDocument::~ParsedDocument() = default;

SharedParse ParsedDocument::parse(SharedText source) {
    if (!source) source = share_text(std::string());
    html::Tree tree = html::Tree::parse(*source);
    return SharedParse(new ParsedDocument(std::move(source), std::move(tree)));
}

const html::XPathDocument& ParsedDocument::xpath() const {
    std::call_once(xpath_once_, [this] { xpath_ = std::make_unique<html::XPathDocument>(tree_); });
    return *xpath_;
}

SharedParse Document::ParseCell::get(const SharedText& html) {
    std::lock_guard lock(mutex_);
    // the fields are public: a cell only serves the text it parsed
    if (!parsed_ || parsed_->source() != html) parsed_ = ParsedDocument::parse(html);
    return parsed_;
}

SharedParse Document::tree() const {
    return cell ? cell->get(html) : ParsedDocument::parse(html);
}

SharedParse DocumentElement::tree() const {
    if (parsed && parsed->source() == html) return parsed;
    return ParsedDocument::parse(html);
}

}  // namespace quorvale::session
