/*
 * Produces the display and debugging texts of errors and manages chains of Diagnosed wrappers.
 * Each wrapper owns the error inside it, so a chain is a linked list that ends in the root error,
 * where the detail text and the code live. The display text goes straight to the root and ignores
 * the diagnostics, while the debugging text descends from the outermost wrapper and prints them
 * all. Both take their names from one table indexed by Kind.
 */
#include "error.hpp"

#include <array>

#include "settings.hpp"

namespace quorvale {

namespace {

struct Labels {
    const char* name;  // the variant's name, for the debugging form
    const char* en;
    const char* zh;
};

// Rows must follow the declaration order of Kind, since the enumerator's value is the index:
// Timeout is 11 and reads row 11. A Kind inserted without its row here would shift the labels of
// those after it. Diagnosed has blank labels because the display text uses the root's kind.
constexpr std::array<Labels, 14> kLabels{{
    {"BrowserLaunch", "browser launch failed", "浏览器启动失败"},
    {"BrowserOperation", "browser operation failed", "浏览器操作失败"},
    {"PageOperation", "page operation failed", "页面操作失败"},
    {"ElementNotFound", "element not found", "没有找到元素"},
    {"ElementDetached", "element is detached", "元素已失效"},
    {"ElementAmbiguous", "element relocation is ambiguous", "元素重新定位存在歧义"},
    {"UnsupportedLocator", "unsupported locator syntax", "定位符语法不受支持"},
    {"UnsupportedOperation", "unsupported operation", "不支持的操作"},
    {"JavaScript", "javascript evaluation failed", "JavaScript 执行失败"},
    {"Http", "http operation failed", "HTTP 操作失败"},
    {"Io", "io error", "IO 错误"},
    {"Timeout", "timeout waiting for locator", "等待超时"},
    {"Serialization", "serialization error", "序列化错误"},
    {"Diagnosed", "", ""},
}};

const Labels& labels_of(QuorvaleError::Kind k) { return kLabels[static_cast<std::size_t>(k)]; }

void append_quoted(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    // Unsigned matters: as a negative char, a byte of a multi-byte UTF-8 character would pass the
    // `< 0x20` test and index outside `hex`.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += "\\u{";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                    out += '}';
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

// An absent value prints as None and an empty string as Some(""), so the two stay distinguishable.
void append_field(std::string& out, const char* name, const std::optional<std::string>& v) {
    out += name;
    out += ": ";
    if (v) {
        out += "Some(";
        append_quoted(out, *v);
        out += ')';
    } else {
        out += "None";
    }
}

template <class N>
void append_number_field(std::string& out, const char* name, const std::optional<N>& v) {
    out += name;
    out += ": ";
    out += v ? "Some(" + std::to_string(*v) + ")" : std::string("None");
}

void append_debug(std::string& out, const QuorvaleError& e) {
    // The recursion ends at the error that wraps nothing, printed like Timeout("detail").
    if (!e.inner()) {
        out += labels_of(e.kind()).name;
        out += '(';
        append_quoted(out, e.detail());
        out += ')';
        return;
    }
    // Not null here: diagnostic() returns a pointer exactly when inner() does.
    const ErrorDiagnostic& d = *e.diagnostic();
    out += "Diagnosed { error: ";
    // Inner errors come first, so in a double wrapping the older diagnostic is printed before the
    // newer one.
    append_debug(out, *e.inner());
    out += ", diagnostic: ErrorDiagnostic { ";
    append_field(out, "operation", d.operation);
    out += ", ";
    append_field(out, "locator", d.locator);
    out += ", ";
    append_field(out, "url", d.url);
    out += ", ";
    append_number_field(out, "timeout_ms", d.timeout_ms);
    out += ", ";
    append_number_field(out, "matched_count", d.matched_count);
    out += ", ";
    append_field(out, "element_state", d.element_state);
    out += ", ";
    append_field(out, "failure_reason", d.failure_reason);
    out += ", ";
    append_field(out, "current_revision", d.current_revision);
    out += ", ";
    append_field(out, "expected_revision", d.expected_revision);
    out += " } }";
}

}  // namespace

QuorvaleError QuorvaleError::make(Kind kind, std::string detail) {
    return QuorvaleError(kind, std::move(detail));
}

QuorvaleError QuorvaleError::Diagnosed(QuorvaleError error, ErrorDiagnostic diagnostic) {
    // The wrapper's own detail stays empty and its own code None; readers reach the root's
    // instead.
    QuorvaleError out(Kind::Diagnosed, std::string());
    out.inner_ = std::make_unique<QuorvaleError>(std::move(error));
    out.diagnostic_ = std::move(diagnostic);
    return out;
}

QuorvaleError QuorvaleError::from_io(const std::error_code& ec) { return Io(ec.message()); }

// Copies the whole chain recursively, because unique_ptr cannot be copied; the two errors then
// share nothing.
QuorvaleError::QuorvaleError(const QuorvaleError& other)
    : kind_(other.kind_),
      code_(other.code_),
      detail_(other.detail_),
      inner_(other.inner_ ? std::make_unique<QuorvaleError>(*other.inner_) : nullptr),
      diagnostic_(other.diagnostic_) {}

QuorvaleError& QuorvaleError::operator=(const QuorvaleError& other) {
    if (this != &other) {
        // The copy is complete before this object changes, so a failed allocation leaves it
        // intact, and assigning from an error inside its own chain works.
        QuorvaleError copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// The reference points into this object's chain and lives no longer than it. The inner_ test stops
// at a wrapper whose content was moved out.
const QuorvaleError& QuorvaleError::root() const {
    const QuorvaleError* e = this;
    while (e->kind_ == Kind::Diagnosed && e->inner_) e = e->inner_.get();
    return *e;
}

QuorvaleError QuorvaleError::with_code(Code code) && {
    QuorvaleError* e = this;
    while (e->kind_ == Kind::Diagnosed && e->inner_) e = e->inner_.get();
    // Written at the root because code() reads it there; on a wrapper it would go unseen.
    e->code_ = code;
    return std::move(*this);
}

// Wraps from the outside: an earlier diagnostic moves one level in, and diagnostic() then returns
// the new one.
QuorvaleError QuorvaleError::diagnosed(ErrorDiagnostic diagnostic) && {
    return Diagnosed(std::move(*this), std::move(diagnostic));
}

std::string QuorvaleError::message() const {
    const QuorvaleError& r = root();
    const Labels& l = labels_of(r.kind_);
    return settings::localized_error_with_detail(l.en, l.zh, r.detail_);
}

std::string QuorvaleError::debug() const {
    std::string out;
    append_debug(out, *this);
    return out;
}

}  // namespace quorvale
