/*
 * Turns an error into a fixed text code by asking the outermost diagnostic, then the root error's
 * code, then its kind; the first that gives an answer wins.
 */
#include "protocol.hpp"

namespace quorvale::protocol {

std::string_view quorvale_error_kind(const QuorvaleError& error) {
    using Kind = QuorvaleError::Kind;
    using Code = QuorvaleError::Code;
    if (error.is_diagnosed()) {
        const ErrorDiagnostic* d = error.diagnostic();
        if (d && d->failure_reason && *d->failure_reason == "stale_ref") return "stale_ref";
    }
    // The code is asked before the kind, so it overrides it: an Http error marked with
    // Code::InvalidInput, as the session makes for a refused header field, gives "invalid_input"
    // and not "http".
    const QuorvaleError& root = error.root();
    switch (root.code()) {
        case Code::InvalidInput: return "invalid_input";
        case Code::DaemonTransient: return "daemon_transient";
        // These two codes name no category of their own, so the kind below decides.
        case Code::None:
        case Code::InvalidQuery: break;
    }
    switch (root.kind()) {
        case Kind::BrowserLaunch: return "browser_launch";
        case Kind::BrowserOperation: return "browser_operation";
        case Kind::PageOperation: return "page_operation";
        case Kind::ElementNotFound: return "element_not_found";
        case Kind::ElementDetached: return "element_detached";
        case Kind::ElementAmbiguous: return "element_ambiguous";
        case Kind::UnsupportedLocator: return "unsupported_locator";
        case Kind::UnsupportedOperation: return "unsupported_operation";
        case Kind::JavaScript: return "javascript";
        case Kind::Http: return "http";
        case Kind::Io: return "io";
        case Kind::Timeout: return "timeout";
        case Kind::Serialization: return "serialization";
        case Kind::Diagnosed: break;  // only a moved-from Diagnosed has no inner error
    }
    // Reached through the Diagnosed case, so the caller still gets a text that is not empty.
    return "page_operation";
}

}  // namespace quorvale::protocol
