#include "document/parsed_document.hpp"

#include "settings.hpp"
#include "platform/html/xpath.hpp"
#include "platform/runtime/interrupt.hpp"

namespace quorvale::session {

namespace html = platform::html;

ParsedDocument::ParsedDocument(SharedText source, html::Tree tree) : source_(std::move(source)), tree_(std::move(tree)) {}
ParsedDocument::~ParsedDocument() = default;

SharedParse ParsedDocument::parse(SharedText source, html::BudgetCheck known) {
    if (!source) source = share_text(std::string());
    html::Tree tree = html::Tree::parse(*source, known);
    return SharedParse(new ParsedDocument(std::move(source), std::move(tree)));
}

std::optional<QuorvaleError> ParsedDocument::refusal() const {
    if (tree_.interrupted()) return parse_interrupted();
    if (!tree_.refused()) return std::nullopt;
    return QuorvaleError::UnsupportedOperation(settings::localized(settings::fixed_text::document_nests_too_deeply));
}

QuorvaleError parse_interrupted() {
    return QuorvaleError::UnsupportedOperation(settings::localized(settings::fixed_text::document_parse_interrupted));
}

const html::XPathDocument* ParsedDocument::xpath() const {
    std::unique_lock lock(xpath_mutex_);
    if (xpath_) return xpath_.get();
    if (platform::runtime::interruptible()) {
        // let go meanwhile, as for the parse
        lock.unlock();
        auto built = std::make_unique<html::XPathDocument>(tree_);
        if (built->interrupted()) return nullptr;
        lock.lock();
        if (!xpath_) xpath_ = std::move(built);
        return xpath_.get();
    }
    xpath_ = std::make_unique<html::XPathDocument>(tree_);
    return xpath_.get();
}

std::optional<std::string_view> ParsedDocument::base_href() const {
    std::call_once(base_once_, [this] {
        // a walk of the node array, cheaper than the name index it would otherwise build
        for (html::NodeId id = 2; id <= tree_.size(); ++id) {
            const html::Node& n = tree_[id];
            if (n.kind != html::NodeKind::element || n.ns != html::Namespace::html || n.name != "base") continue;
            if (n.in_template_content) continue;
            if (auto href = tree_.attribute(id, "href")) {
                base_href_ = href;
                break;
            }
        }
    });
    return base_href_;
}

SharedParse Document::ParseCell::get(const SharedText& html) {
    std::unique_lock lock(mutex_);
    // the fields are public: a cell only serves the text it parsed
    if (parsed_ && parsed_->source() == html) return parsed_;
    const auto budget = html && html == known_ ? budget_ : html::BudgetCheck::unchecked;
    if (platform::runtime::interruptible()) {
        // The parse runs the thread's interrupt check, which may run a signal handler that
        // reads this document too: the cell is let go meanwhile.
        lock.unlock();
        auto fresh = ParsedDocument::parse(html, budget);
        if (fresh->tree().interrupted()) return fresh;  // no answer for a later call
        lock.lock();
        if (parsed_ && parsed_->source() == html) return parsed_;
        parsed_ = fresh;
        return parsed_;
    }
    parsed_ = ParsedDocument::parse(html, budget);
    return parsed_;
}

void Document::ParseCell::know(SharedText html, html::BudgetCheck budget) {
    std::lock_guard lock(mutex_);
    known_ = std::move(html);
    budget_ = budget;
}

SharedParse Document::tree() const {
    return cell ? cell->get(html) : ParsedDocument::parse(html);
}

SharedParse DocumentElement::tree() const {
    if (parsed && parsed->source() == html) return parsed;
    return ParsedDocument::parse(html);
}

}  // namespace quorvale::session
