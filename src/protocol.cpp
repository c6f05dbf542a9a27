#include "protocol.hpp"

#include <array>

namespace quorvale::protocol {

namespace {

constexpr std::string_view kDaemonPrefix = "daemon transient for session `";

constexpr std::array<std::string_view, 26> kInvalidInputPrefixes{
    "missing target",
    "missing param:",
    "missing string param:",
    "missing number param:",
    "missing numeric param:",
    "missing array param:",
    "missing headers param:",
    "drag-in requires ",
    "zoom step must ",
    "zoom factor must ",
    "select requires one of:",
    "unsupported snapshot mode:",
    "unsupported snapshot format:",
    "invalid batch command `",
    "invalid batch command quoting:",
    "history index must be >= 1",
    "history index out of range:",
    "unknown navigation token:",
    "header values must be strings:",
    "array param must contain only strings:",
    "array param must contain only integers:",
    "tab.close requires targets or others=true",
    "find-in-page text must not be empty",
    "select-text requires end >= start",
    "select-range requires end >= start",
    "upload file ",
};

constexpr std::array<std::string_view, 3> kInvalidInputInfixes{
    " must be a string or string array",
    " must be an integer or integer array",
    " must be an object",
};

}  // namespace

bool detail_maps_to_invalid_input(std::string_view d) {
    for (auto p : kInvalidInputPrefixes)
        if (d.starts_with(p)) return true;
    constexpr std::string_view token = "navigation token ";
    if (d.starts_with(token) && d.find(" belongs to another page or frame", token.size()) != std::string_view::npos)
        return true;
    for (auto infix : kInvalidInputInfixes)
        if (d.find(infix) != std::string_view::npos) return true;
    return false;
}

std::string_view quorvale_error_kind(const QuorvaleError& error) {
    using Kind = QuorvaleError::Kind;
    if (error.is_diagnosed()) {
        const ErrorDiagnostic* d = error.diagnostic();
        if (d && d->failure_reason && *d->failure_reason == "stale_ref") return "stale_ref";
    }
    const QuorvaleError& root = error.root();
    // Decided on the English rendering, so the kind does not depend on the language.
    const std::string_view detail = root.english_detail();
    switch (root.kind()) {
        case Kind::BrowserLaunch: return "browser_launch";
        case Kind::BrowserOperation:
            if (detail.starts_with(kDaemonPrefix)) return "daemon_transient";
            if (detail_maps_to_invalid_input(detail)) return "invalid_input";
            return "browser_operation";
        case Kind::PageOperation: return "page_operation";
        case Kind::ElementNotFound: return "element_not_found";
        case Kind::ElementDetached: return "element_detached";
        case Kind::ElementAmbiguous: return "element_ambiguous";
        case Kind::UnsupportedLocator: return "unsupported_locator";
        case Kind::UnsupportedOperation:
            if (detail_maps_to_invalid_input(detail)) return "invalid_input";
            return "unsupported_operation";
        case Kind::JavaScript: return "javascript";
        case Kind::Http: return "http";
        case Kind::Io: return "io";
        case Kind::Timeout: return "timeout";
        case Kind::Serialization: return "serialization";
        case Kind::Diagnosed: break;  // only a moved-from Diagnosed has no inner error
    }
    return "page_operation";
}

}  // namespace quorvale::protocol
