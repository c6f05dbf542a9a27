/*
 * Turns operations on a DOM element handle into DevTools requests, and derives new handles from
 * existing ones without sending anything. A synchronous call builds a coroutine task, and drive
 * blocks the calling thread on the element's runtime until the task settles. Plain reads pass
 * through read, which bounds them in time; user scripts and the state queries share
 * run_js_with_options. Failures come back as Result values. Nothing here re-locates the element
 * first, so a call works on the handle exactly as it stands.
 */
#include "element/element.hpp"

#include <algorithm>
#include <cctype>

#include "element/script.hpp"
#include "element/script_call.hpp"
#include "settings.hpp"

namespace quorvale {

namespace json = boost::json;
namespace cdp = platform::cdp;
namespace rt = platform::runtime;

namespace element {

QuorvaleError element_operation_error(std::string_view operation, const cdp::Error& error) {
    return element_operation_error(operation, error.display());
}

QuorvaleError element_operation_error(std::string_view operation, std::string_view error) {
    return QuorvaleError::PageOperation(settings::element_operation_failed_message(operation, error));
}

}  // namespace element

namespace {

template <class T>
Result<T> drive(const Element& e, rt::Task<Result<T>> task, std::string_view label) {
    return page::block_on(*e.runtime, std::move(task), label);
}

// A read runs a script of the client's in the page: it gets the element's script time-out, as
// the element's own scripts do, not a whole command time-out on a page that stopped answering.
template <class T>
Result<T> read(const Element& e, rt::Task<cdp::Result<T>> request, const char* label,
               std::optional<std::uint64_t> cap_ms = std::nullopt) {
    // The lower bound matters for callers that pass the rest of a deadline: once it has passed the
    // remainder is 0, and the read still goes out with 1 ms.
    const std::uint64_t ms = std::max<std::uint64_t>(cap_ms.value_or(e.js_timeout_ms), 1);
    return drive(e, element::run_element_future_with_cdp_timeout(std::move(request), label, ms), label);
}

std::string ascii_lower(std::string s) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes of non-ASCII UTF-8 text can be where char is signed.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

// The copy shares the source's configuration and caches through their shared pointers and also
// keeps the source's query path. When the new handle is a different node, the caller must follow
// with with_query_path, or a later re-location would replay the path of the source.
Element Element::from_resolved_inner(const Element& source, cdp::ElementHandle handle) {
    Element e = source;
    e.cdp_element = std::move(handle);
    return e;
}

Element Element::with_query_path(std::optional<std::vector<Locator>> path) && {
    query_path = std::move(path);
    return std::move(*this);
}

// None means the element cannot be found again by a path, and so neither can anything below it; an
// empty path is different and grows normally. With path [a, b] and locator c the result is [a, b,
// c], while this element's own path stays as it was.
std::optional<std::vector<Locator>> Element::query_path_with(const Locator& locator) const {
    if (!query_path) return std::nullopt;
    auto path = *query_path;
    path.push_back(locator);
    return path;
}

Element Element::with_config_handles(std::shared_ptr<ConfigCell> config, std::shared_ptr<FrameCache> cache,
                                     std::shared_ptr<FrameConfigCache> config_cache) && {
    element_config = std::move(config);
    frame_cache = std::move(cache);
    frame_config_cache = std::move(config_cache);
    return std::move(*this);
}

// The declaration is taken by value so that the coroutine owns it, but the handle is read through
// this: the element must outlive the task.
rt::Task<Result<cdp::CallResult>> Element::call_js_fn_with_timeout(std::string declaration,
                                                                   std::optional<std::uint64_t> timeout_ms) const {
    // Without a time-out the request gets a limit of 0 while the waiter gets none;
    // run_js_with_options always passes a number of at least 1.
    const auto limit = rt::milliseconds_saturating(timeout_ms.value_or(0));
    co_return co_await element::await_script_call(cdp::call_function_on(cdp_element, std::move(declaration), false, limit),
                                                  timeout_ms);
}

Result<json::value> Element::run_js_with_options(std::string_view script, const json::array& args, bool expression,
                                                 std::optional<std::uint64_t> timeout_ms) const {
    auto file = element::script_file_text(script);
    auto declaration = element::build_js_invocation(file ? std::string_view(*file) : script, args, expression);
    if (!declaration) return fail(std::move(declaration.error()));
    // The caller's time-out wins over the element's default, and 0 is raised to 1: none gives
    // 30000 with the default setting, 0 gives 1.
    const std::uint64_t ms = std::max<std::uint64_t>(timeout_ms.value_or(js_timeout_ms), 1);
    auto reply = drive(*this, call_js_fn_with_timeout(std::move(*declaration), ms), "Element::run_js()");
    if (!reply) return fail(std::move(reply.error()));
    // A reply that carries no value becomes JSON null, so callers always have a value to inspect
    // on success.
    return reply->value ? std::move(*reply->value) : json::value(nullptr);
}

// The two empty results differ: an empty optional means a dialog opened while the script ran,
// whereas JSON null inside the optional means the script finished without returning a value.
Result<std::optional<json::value>> element::run_reaching_js(const Element& e, std::string_view body, bool user_gesture) {
    auto declaration = build_js_invocation(body, json::array{}, false);
    if (!declaration) return fail(std::move(declaration.error()));
    const std::uint64_t ms = std::max<std::uint64_t>(e.js_timeout_ms, 1);
    // The captures live in the closure, not in the coroutine, so call has to stay a named local
    // until drive returns. The handle and the function text are parameters by value and therefore
    // belong to the coroutine itself.
    auto call = [user_gesture, ms](cdp::ElementHandle target,
                                   std::string function) -> rt::Task<cdp::Result<std::optional<json::value>>> {
        auto reply = co_await cdp::call_function_on(std::move(target), std::move(function), user_gesture,
                                                    rt::milliseconds_saturating(ms));
        if (reply) co_return std::optional<json::value>(reply->value ? std::move(*reply->value) : json::value(nullptr));
        // This has to be caught before the waiter sees it as an error: the script has already
        // taken effect in the page, so the outcome is a success.
        if (reply.error().kind == cdp::Error::Kind::DialogOpened) co_return std::optional<json::value>{};
        co_return std::unexpected(std::move(reply.error()));
    };
    return drive(e,
                 await_script_call(call(e.cdp_element, std::move(*declaration)), ms),
                 "Element::run_js()");
}

Result<json::value> Element::run_js(std::string_view script) const {
    return run_js_with_options(script, json::array{}, false, std::nullopt);
}

Result<std::optional<std::string>> Element::text() const {
    return read(*this, cdp::read_inner_text(cdp_element), "read inner text");
}

Result<std::optional<std::string>> Element::html() const {
    return read(*this, cdp::read_outer_html(cdp_element), "read outer html");
}

Result<std::optional<std::string>> Element::inner_html() const {
    return read(*this, cdp::read_inner_html(cdp_element), "read inner html");
}

Result<std::optional<json::value>> Element::property(std::string_view name) const {
    return read(*this, cdp::read_property(cdp_element, std::string(name)), "read property");
}

// A few names are routed to properties or to the other reads; the rest return the attribute as
// written. The names are matched case-sensitively, so "HREF" gets the raw attribute and not the
// resolved address.
Result<std::optional<std::string>> Element::attr(std::string_view name) const {
    // One script time-out for the read, however many requests it takes.
    const auto deadline = rt::Deadline::after_ms(std::max<std::uint64_t>(js_timeout_ms, 1));
    // The remaining time is computed anew at each call: if the first request takes 400 ms of
    // 30000, the next one may use about 29600.
    auto read_attribute = [&](const char* label, std::string attr_name) {
        return read(*this, cdp::read_attribute(cdp_element, std::move(attr_name)), label, page::remaining_ms(deadline));
    };
    // A resolved address from the property; an empty one counts as none. An SVG element holds
    // its address in an object, and an element without such a property has only the attribute:
    // both are read on their own.
    auto resolved_property = [&](std::string_view prop) -> Result<std::optional<std::string>> {
        auto value = read(*this, cdp::read_property(cdp_element, std::string(prop)), "read property",
                          page::remaining_ms(deadline));
        if (!value) return fail(std::move(value.error()));
        if (!*value)
            return read(*this, cdp::read_address_fallback(cdp_element, std::string(prop)), "read property",
                        page::remaining_ms(deadline));
        auto text = element::value_as_optional_string(&**value, prop);
        if (!text) return text;
        if (*text && (*text)->empty()) return std::optional<std::string>{};
        return text;
    };

    // Reads textContent, which includes text that is not rendered, so the answer can differ from
    // that of "text".
    if (name == "innerText") {
        auto value = property("textContent");
        if (!value) return fail(std::move(value.error()));
        return element::value_as_optional_string(value->has_value() ? &**value : nullptr, "textContent");
    }
    if (name == "outerHTML" || name == "html") return html();
    if (name == "innerHTML") return inner_html();
    if (name == "text") return text();
    if (name == "href") {
        auto raw = read_attribute("read href attribute", "href");
        // Returns an error or a missing attribute unchanged. Stopping here keeps a link without
        // href at none, without asking for its property.
        if (!raw || !*raw) return raw;
        const auto lower = ascii_lower(**raw);
        // The test uses the lowered copy, but the original is returned: "JavaScript:void(0)"
        // matches and keeps its capitals.
        if (lower.starts_with("javascript:") || lower.starts_with("mailto:")) return raw;
        return resolved_property("href");
    }
    if (name == "src") {
        auto raw = read_attribute("read src attribute", "src");
        if (!raw || !*raw) return raw;
        return resolved_property("src");
    }
    return read_attribute("read attribute", std::string(name));
}

// HTML elements report their tag name in capitals, so "DIV" is returned as "div".
Result<std::string> Element::tag() const {
    auto value = property("tagName");
    if (!value) return fail(std::move(value.error()));
    if (!*value) return fail(QuorvaleError::ElementNotFound(settings::localized(settings::fixed_text::element_tag_name_unavailable)));
    // A form control named tagName can shadow the property, so its type is checked before
    // get_string, which requires a string.
    if (!(*value)->is_string())
        return fail(QuorvaleError::JavaScript(settings::value_string_required_message("tagName", element::json_text(**value))));
    return ascii_lower(std::string((*value)->get_string()));
}

// Passing no time-out selects the element's own script time-out. A failed script is reported as an
// error here, not as a false state.
Result<bool> Element::state_script(std::string_view script, std::string_view label) const {
    auto value = run_js_with_options(script, json::array{}, false, std::nullopt);
    if (!value) return fail(std::move(value.error()));
    return element::value_as_bool(*value, label);
}

// The centre is clamped into the viewport before the hit test: in a window 800 wide, a box at left
// 780 with width 100 has its centre at 830 and is tested at 799. A box without width or height is
// never covered.
Result<bool> Element::is_covered() const { return state_script(element::kCoveredScript, "covered"); }
Result<bool> Element::is_enabled() const { return state_script(element::kEnabledScript, "enabled"); }
Result<bool> Element::is_displayed() const { return state_script(element::kDisplayedScript, "displayed"); }
// Here the centre is not clamped, so the same box with its centre at 830 in a window 800 wide is
// outside the viewport.
Result<bool> Element::is_in_viewport() const { return state_script(element::kInViewportScript, "in_viewport"); }

Result<bool> Element::is_alive() const {
    auto value = run_js_with_options(element::kAliveScript, json::array{}, false, std::nullopt);
    // A script that fails for whatever reason, a time-out included, counts as not alive, so false
    // does not prove that the node was removed from its document.
    if (!value) return false;
    return element::value_as_bool(*value, "alive");
}

}  // namespace quorvale
