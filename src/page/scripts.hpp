#pragma once
// Pure pieces of page navigation and page scripts: the page script wrapper, the test that
// decides whether a text is called as a function, target normalisation and history steps.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "error.hpp"

namespace quorvale::page {

// "(() => { const __args = [..]; return ...; })()" around an expression or a function body
// whose `this` is the global object.
Result<std::string> build_page_js_expression(std::string_view script, const boost::json::array& args, bool expression);

// True for "function ..." (optionally "async "-prefixed) and "(...) => ..." texts, which the
// page evaluation calls instead of evaluating them as an expression.
bool looks_like_function(std::string_view text);

// "http://" or "https://", byte for byte.
bool is_web_target(std::string_view target);

// File urls and existing local paths become canonical file urls; other texts pass unchanged.
Result<std::string> normalize_navigation_target(std::string_view target);

// The history index `steps` entries forward (or back) from `current`, none when it falls
// outside [0, count). Works on magnitudes, so no step count overflows.
std::optional<std::size_t> history_target_index(std::int64_t current, bool forward, std::uint64_t steps,
                                                std::size_t count);

// The script that navigates by assigning window.location.href.
Result<std::string> navigation_script(std::string_view target);
// The same, navigating only while the page's clock (Date.now()) is at most `until_ms`; it
// gives false, not true, when it came later. A clock that throws counts as in time.
Result<std::string> navigation_script_until(std::string_view target, std::int64_t until_ms);

}  // namespace quorvale::page
