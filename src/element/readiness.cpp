// Whether an element is ready for an action, in one script: its box, whether it moved between
// two consecutive animation frames, whether it is enabled, displayed, in the viewport and
// covered, and its click point. The checks are those of the single state scripts, answered
// together.
#include <thread>
#include <tuple>

#include <boost/json/parse.hpp>

#include "element/element.hpp"
#include "element/script.hpp"
#include "platform/cdp/input.hpp"
#include "settings.hpp"

namespace quorvale {

namespace json = boost::json;
namespace cdp = platform::cdp;

namespace {

// args[0]: watch for motion; args[1]: frames may be used. Without animations in the document,
// the box when asked shows the last frame drawn (and the page's changes since), and the box in
// the next animation frame makes the pair. With animations, whose state between frames need not
// be the last frame's, the pair is the box in two consecutive animation frames (of different
// frame times: a frame run again keeps its time, and its animations their state). Movement driven
// by timers slower than the frames may not show across one. A page that is not visible draws no
// frames: it answers at once, and the caller compares across calls instead, as it does for a
// frame that runs in another process and for a page that drew no frame for 500 ms (whose
// animations do not advance between frames).
constexpr std::string_view kReadinessScript =
    "const el = this; const watch = args[0], frames = args[1]; "
    "const sample = () => { const rect = el.getBoundingClientRect(); if (!rect.width || !rect.height) { return null; } "
    "const scrollX = window.scrollX || document.documentElement.scrollLeft || 0; "
    "const scrollY = window.scrollY || document.documentElement.scrollTop || 0; "
    "const left = rect.left + scrollX, top = rect.top + scrollY; "
    "return [Math.abs(rect.right + scrollX - left), Math.abs(rect.bottom + scrollY - top), left, top]; }; "
    "const state = (first, second, framed) => { const rect = el.getBoundingClientRect(); "
    "const box = !!(rect.width && rect.height); const style = window.getComputedStyle(el); "
    "const displayed = !(style.visibility === 'hidden' || style.display === 'none' || el.hidden); "
    "let inViewport = false, covered = false, point = null; "
    "if (box) { const cx = rect.left + rect.width / 2; const cy = rect.top + rect.height / 2; "
    "inViewport = cx >= 0 && cy >= 0 && cx <= window.innerWidth && cy <= window.innerHeight; "
    "const x = Math.min(Math.max(cx, 0), window.innerWidth - 1); const y = Math.min(Math.max(cy, 0), window.innerHeight - 1); "
    "const root = el.getRootNode(); "
    "const hit = root.elementFromPoint ? root.elementFromPoint(x, y) : document.elementFromPoint(x, y); "
    "covered = !!hit && hit !== el && !el.contains(hit); point = [cx, rect.top + el.clientTop + 3]; } "
    "const doc = el.ownerDocument; const win = doc ? doc.defaultView : null; "
    "return JSON.stringify({box, enabled: !el.disabled, displayed, inViewport, covered, point, "
    "top: !!win && win === win.top, first, second, framed}); }; "
    "const asked = watch ? sample() : null; "
    "if (!asked || !frames || document.visibilityState !== 'visible' || typeof requestAnimationFrame !== 'function') "
    "{ return state(asked, null, false); } "
    "const animated = typeof document.getAnimations !== 'function' || document.getAnimations().length > 0; "
    "return new Promise(resolve => { let first = animated ? null : asked, done = false; "
    "const finish = framed => { if (!done) { done = true; resolve(framed ? state(first, sample(), true) : state(asked, null, false)); } }; "
    "requestAnimationFrame(at => { if (first) { finish(true); return; } first = sample(); "
    "const next = then => { if (then > at) { finish(true); } else { requestAnimationFrame(next); } }; "
    "requestAnimationFrame(next); }); "
    "setTimeout(() => finish(false), 500); });";

constexpr auto kUnframedPause = std::chrono::milliseconds(100);

Result<std::optional<element::BoxSample>> read_sample(const json::object& o, const char* name) {
    const auto* v = o.if_contains(name);
    if (!v || v->is_null()) return std::optional<element::BoxSample>{};
    if (!v->is_array() || v->as_array().size() != 4)
        return fail(QuorvaleError::JavaScript(settings::element_rect_corners_unexpected_value_message(element::json_text(*v))));
    element::BoxSample s{};
    double* out[4] = {&s.width, &s.height, &s.x, &s.y};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& c = v->as_array()[i];
        if (!c.is_number())
            return fail(QuorvaleError::JavaScript(settings::element_rect_corners_unexpected_value_message(element::json_text(*v))));
        *out[i] = c.to_number<double>();
    }
    return std::optional<element::BoxSample>(s);
}

Result<bool> read_flag(const json::object& o, const char* name, std::string_view label) {
    const auto* v = o.if_contains(name);
    return element::value_as_bool(v ? *v : json::value(nullptr), label);
}

}  // namespace

namespace element {

Result<Readiness> read_readiness(const Element& e, bool watch_motion) {
    // The browser hit-tests a frame that runs in a process of its own only some time after that
    // frame draws: its elements keep the comparison across calls, a pause apart. So do pages
    // without scripts, which never call an animation frame back.
    const auto session = e.cdp_element.page.session();
    const bool frames = !session.is_frame_session() && !session.scripts_disabled();
    auto value = e.run_action_js(kReadinessScript, json::array{watch_motion, frames});
    if (!value) return fail(std::move(value.error()));
    if (!value->is_string())
        return fail(QuorvaleError::JavaScript(settings::element_rect_corners_unexpected_value_message(json_text(*value))));
    boost::system::error_code ec;
    const json::value parsed = json::parse(value->as_string(), ec);
    if (ec) return fail(QuorvaleError::Serialization(settings::element_rect_corners_parse_failed_message(ec.message())));
    if (!parsed.is_object())
        return fail(QuorvaleError::JavaScript(settings::element_rect_corners_unexpected_value_message(json_text(parsed))));
    const auto& o = parsed.as_object();
    Readiness r;
    for (auto [field, name, label] : {std::tuple{&r.box, "box", "has_rect"}, {&r.enabled, "enabled", "enabled"},
                                      {&r.displayed, "displayed", "displayed"}, {&r.in_viewport, "inViewport", "in_viewport"},
                                      {&r.covered, "covered", "covered"}, {&r.top_document, "top", "top frame"},
                                      {&r.framed, "framed", "framed"}}) {
        auto flag = read_flag(o, name, label);
        if (!flag) return fail(std::move(flag.error()));
        *field = *flag;
    }
    auto first = read_sample(o, "first");
    if (!first) return fail(std::move(first.error()));
    auto second = read_sample(o, "second");
    if (!second) return fail(std::move(second.error()));
    r.first = *first;
    r.second = *second;
    if (const auto* p = o.if_contains("point"); p && !p->is_null()) {
        auto point = value_as_f64_pair(*p, "element viewport click point");
        if (!point) return fail(std::move(point.error()));
        r.click_point = *point;
    }
    return r;
}

Motion MotionWatch::judge(const Readiness& r) {
    if (!r.first) return Motion::Vanished;
    if (r.framed) {
        if (!r.second) return Motion::Vanished;
        return *r.second == *r.first ? Motion::Still : Motion::Moving;
    }
    // No frames: the sample of the previous pass, taken a pause ago, is the one to compare.
    if (kept_ && *kept_ == *r.first) return Motion::Still;
    kept_ = r.first;
    return Motion::Pause;
}

void MotionWatch::pause() { std::this_thread::sleep_for(kUnframedPause); }

Result<void> scroll_into_view(const Element& e) {
    return page::block_on(*e.runtime,
                          run_element_future_with_cdp_timeout(cdp::scroll_into_view(e.cdp_element), "scroll into view"),
                          "scroll into view");
}

}  // namespace element
}  // namespace quorvale
