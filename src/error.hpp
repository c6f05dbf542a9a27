#pragma once
// The one error type of the core. Every fallible operation returns Result<T>.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace quorvale {

// Context that page shortcuts attach to an error; never part of its text.
struct ErrorDiagnostic {
    std::optional<std::string> operation;
    std::optional<std::string> locator;
    std::optional<std::string> url;
    std::optional<std::uint64_t> timeout_ms;
    std::optional<std::size_t> matched_count;
    std::optional<std::string> element_state;
    std::optional<std::string> failure_reason;
    std::optional<std::string> current_revision;
    std::optional<std::string> expected_revision;

    bool operator==(const ErrorDiagnostic&) const = default;
};

class QuorvaleError {
public:
    // Declaration order is the order of every table that lists the variants.
    enum class Kind : std::uint8_t {
        BrowserLaunch,
        BrowserOperation,
        PageOperation,
        ElementNotFound,
        ElementDetached,
        ElementAmbiguous,
        UnsupportedLocator,
        UnsupportedOperation,
        JavaScript,
        Http,
        Io,
        Timeout,
        Serialization,
        Diagnosed,
    };

    // What the failure site knows beyond the variant. The kind code is read from it, never from
    // the text, which may be in either language and may carry the caller's own input.
    enum class Code : std::uint8_t {
        None,
        InvalidInput,     // the caller's input was refused before anything was done
        DaemonTransient,  // a transient failure of a daemon session (no operation here makes one)
        InvalidQuery,     // the browser refused the locator's query: no later try can match (kind unchanged)
    };

    static QuorvaleError make(Kind kind, std::string detail);
    static QuorvaleError BrowserLaunch(std::string detail) { return make(Kind::BrowserLaunch, std::move(detail)); }
    static QuorvaleError BrowserOperation(std::string detail) { return make(Kind::BrowserOperation, std::move(detail)); }
    static QuorvaleError PageOperation(std::string detail) { return make(Kind::PageOperation, std::move(detail)); }
    static QuorvaleError ElementNotFound(std::string detail) { return make(Kind::ElementNotFound, std::move(detail)); }
    static QuorvaleError ElementDetached(std::string detail) { return make(Kind::ElementDetached, std::move(detail)); }
    static QuorvaleError ElementAmbiguous(std::string detail) { return make(Kind::ElementAmbiguous, std::move(detail)); }
    static QuorvaleError UnsupportedLocator(std::string detail) { return make(Kind::UnsupportedLocator, std::move(detail)); }
    static QuorvaleError UnsupportedOperation(std::string detail) { return make(Kind::UnsupportedOperation, std::move(detail)); }
    static QuorvaleError JavaScript(std::string detail) { return make(Kind::JavaScript, std::move(detail)); }
    static QuorvaleError Http(std::string detail) { return make(Kind::Http, std::move(detail)); }
    static QuorvaleError Io(std::string detail) { return make(Kind::Io, std::move(detail)); }
    static QuorvaleError Timeout(std::string detail) { return make(Kind::Timeout, std::move(detail)); }
    static QuorvaleError Serialization(std::string detail) { return make(Kind::Serialization, std::move(detail)); }
    // Always wraps, also when `error` is already Diagnosed.
    static QuorvaleError Diagnosed(QuorvaleError error, ErrorDiagnostic diagnostic);

    // An operating-system I/O failure: Io with the error's own message.
    static QuorvaleError from_io(const std::error_code& ec);

    QuorvaleError(const QuorvaleError& other);
    QuorvaleError& operator=(const QuorvaleError& other);
    QuorvaleError(QuorvaleError&&) noexcept = default;
    QuorvaleError& operator=(QuorvaleError&&) noexcept = default;
    ~QuorvaleError() = default;

    Kind kind() const { return kind_; }
    // Set on the root error: wrapping in Diagnosed keeps it.
    Code code() const { return root().code_; }
    QuorvaleError with_code(Code code) &&;
    bool is_diagnosed() const { return kind_ == Kind::Diagnosed; }
    // Detail text of variants 1-13 (empty for Diagnosed).
    const std::string& detail() const { return detail_; }
    // Diagnosed only: the wrapped error and the outermost diagnostic; null otherwise.
    const QuorvaleError* inner() const { return inner_.get(); }
    const ErrorDiagnostic* diagnostic() const { return inner_ ? &diagnostic_ : nullptr; }

    // The innermost error that is not Diagnosed.
    const QuorvaleError& root() const;
    QuorvaleError diagnosed(ErrorDiagnostic diagnostic) &&;

    // Display form: root's label, then ": " and the detail unless it is blank after trimming.
    std::string message() const;
    // Developer-facing form naming the variant and every diagnostic field.
    std::string debug() const;

private:
    QuorvaleError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

    Kind kind_;
    Code code_ = Code::None;
    std::string detail_;
    std::unique_ptr<QuorvaleError> inner_;
    ErrorDiagnostic diagnostic_;
};

template <class T>
using Result = std::expected<T, QuorvaleError>;

inline std::unexpected<QuorvaleError> fail(QuorvaleError e) { return std::unexpected<QuorvaleError>(std::move(e)); }

}  // namespace quorvale
