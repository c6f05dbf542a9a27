#pragma once
// Stable, language-independent kind codes of errors.

#include <string_view>

#include "error.hpp"

namespace quorvale::protocol {

// One of: "browser_launch", "browser_operation", "daemon_transient", "page_operation",
// "element_not_found", "element_detached", "element_ambiguous", "unsupported_locator",
// "unsupported_operation", "invalid_input", "javascript", "http", "io", "timeout",
// "serialization", "stale_ref". The view refers to a static, NUL-terminated text.
// "stale_ref" comes from the outermost diagnostic, "invalid_input" and "daemon_transient" from
// the root error's code, the rest from its variant; the text is never read.
std::string_view quorvale_error_kind(const QuorvaleError& error);

}  // namespace quorvale::protocol
