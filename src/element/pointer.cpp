// Click, hover and scrolling into view.
#include <thread>

#include "element/element.hpp"
#include "element/script.hpp"
#include "platform/cdp/input.hpp"
#include "platform/runtime/interrupt.hpp"
#include "settings.hpp"

namespace quorvale {

namespace json = boost::json;
namespace cdp = platform::cdp;
namespace rt = platform::runtime;
using element::InputOutcome;
using element::MouseButton;

namespace {

constexpr std::string_view kOptionClickScript =
    "const select = this.closest('select'); if (!(select instanceof HTMLSelectElement)) return false; "
    "if (!this.selected) { this.selected = true; } else if (select.multiple) { this.selected = false; } "
    "select.dispatchEvent(new Event('input', { bubbles: true })); "
    "select.dispatchEvent(new Event('change', { bubbles: true })); return true;";
constexpr std::string_view kScriptClick = "this.click(); return true;";
// A label stands for the control it names.
constexpr std::string_view kFallbackClickScript =
    "\n"
    "        const proxy = this.htmlFor && document.getElementById(this.htmlFor);\n"
    "        if (this instanceof HTMLLabelElement && proxy) {\n"
    "            proxy.click();\n"
    "            return true;\n"
    "        }\n"
    "        this.click();\n"
    "        return true;\n"
    "        ";
// The horizontal centre, 3 px below the top edge and the top border.
constexpr std::string_view kClickPointScript =
    "const rect = this.getBoundingClientRect(); if (!rect.width || !rect.height) { return null; } "
    "const centerX = rect.left + rect.width / 2; const top = rect.top + this.clientTop + 3; "
    "return JSON.stringify([centerX, top]);";
constexpr std::string_view kCenterScript =
    "const rect = this.getBoundingClientRect(); const delta = rect.top + rect.height / 2 - window.innerHeight / 2; "
    "window.scrollBy(0, delta); return true;";

constexpr auto kReadyPoll = std::chrono::milliseconds(1);
constexpr auto kCoveredPoll = std::chrono::milliseconds(50);

QuorvaleError failure(const settings::TextPair& text) { return QuorvaleError::PageOperation(settings::localized(text)); }

const char* button_name(MouseButton b) {
    switch (b) {
        case MouseButton::None: return "none";
        case MouseButton::Left: return "left";
        case MouseButton::Middle: return "middle";
        case MouseButton::Right: return "right";
        case MouseButton::Back: return "back";
        case MouseButton::Forward: return "forward";
    }
    return "none";
}

std::int64_t button_bit(MouseButton b) {
    switch (b) {
        case MouseButton::None: return 0;
        case MouseButton::Left: return 1;
        case MouseButton::Right: return 2;
        case MouseButton::Middle: return 4;
        case MouseButton::Back: return 8;
        case MouseButton::Forward: return 16;
    }
    return 0;
}

Result<json::value> body_script(const Element& e, std::string_view body) {
    return e.run_js_with_options(body, json::array{}, false, std::nullopt);
}

Result<bool> bool_script(const Element& e, std::string_view body, std::string_view label) {
    auto value = body_script(e, body);
    if (!value) return fail(std::move(value.error()));
    return element::value_as_bool(*value, label);
}

// The offset of the element's frame in the top-level viewport.
Result<Element::Point> frame_offset(const Element& e) {
    auto offset = e.frame_viewport_offset();
    if (!offset)
        return fail(QuorvaleError::PageOperation(
            settings::localized_error_with_detail(settings::label::resolve_frame_viewport_offset_failed, offset.error().message())));
    if (!*offset) return fail(failure(settings::fixed_text::element_frame_viewport_offset_unavailable));
    return **offset;
}

Result<InputOutcome> move_mouse_to(const Element& e, double x, double y) {
    return page::block_on(*e.runtime,
                          element::run_element_page_future_with_cdp_timeout<InputOutcome>(
                              element::input_outcome(cdp::move_mouse(e.cdp_page, x, y)), "move mouse"),
                          "move mouse");
}

// A mouse move, press and release at the point, up to the first event that opened a dialog.
Result<InputOutcome> mouse_click(const Element& e, Element::TargetPoint point, MouseButton button,
                                 std::int32_t click_number) {
    auto moved = move_mouse_to(e, static_cast<double>(point.first), static_cast<double>(point.second));
    if (!moved || *moved == InputOutcome::DialogOpened) return moved;
    rt::InterruptShield shield;  // the release follows its press
    for (const bool press : {true, false}) {
        page::Json params;
        params["type"] = press ? "mousePressed" : "mouseReleased";
        params["x"] = point.first;
        params["y"] = point.second;
        params["button"] = button_name(button);
        params["buttons"] = press ? button_bit(button) : 0;
        params["clickCount"] = click_number;
        auto sent = element::dispatch_input(e, "Element::click_at_point()", "Input.dispatchMouseEvent", std::move(params));
        if (!sent || *sent == InputOutcome::DialogOpened) return sent;
    }
    return InputOutcome::Delivered;
}

Result<InputOutcome> click_at(const Element& e, std::optional<double> offset_x, std::optional<double> offset_y,
                              MouseButton button, std::int32_t click_count) {
    if (auto scrolled = element::scroll_into_view(e); !scrolled) return fail(std::move(scrolled.error()));
    auto offset = frame_offset(e);
    if (!offset) return fail(std::move(offset.error()));

    double x = 0, y = 0;
    if (offset_x || offset_y) {
        auto corners = e.rect_viewport_corners();
        if (!corners) return fail(std::move(corners.error()));
        if (!*corners || (*corners)->empty()) return fail(failure(settings::fixed_text::element_has_no_visible_rect));
        const auto& c0 = (**corners)[0];
        x = offset->first + c0.first + offset_x.value_or(0);
        y = offset->second + c0.second + offset_y.value_or(0);
    } else {
        auto value = body_script(e, kClickPointScript);
        if (!value) return fail(std::move(value.error()));
        if (value->is_null()) return fail(failure(settings::fixed_text::element_has_no_visible_rect));
        auto point = element::value_as_f64_pair(*value, "element viewport click point");
        if (!point) return fail(std::move(point.error()));
        x = offset->first + point->first;
        y = offset->second + point->second;
    }
    const Element::TargetPoint at{element::round_to_i64(x), element::round_to_i64(y)};
    for (std::int32_t i = 1; i <= click_count; ++i) {
        auto clicked = mouse_click(e, at, button, i);
        if (!clicked || *clicked == InputOutcome::DialogOpened) return clicked;
    }
    return InputOutcome::Delivered;
}

// The click point of a look, in top-level viewport coordinates.
Result<Element::TargetPoint> click_point(const Element& e, const element::Readiness& look) {
    if (!look.click_point) return fail(failure(settings::fixed_text::element_has_no_visible_rect));
    Element::Point offset{0.0, 0.0};
    if (!look.top_document || e.cdp_element.page.session().is_frame_session()) {
        auto frame = frame_offset(e);
        if (!frame) return fail(std::move(frame.error()));
        offset = *frame;
    }
    return Element::TargetPoint{element::round_to_i64(offset.first + look.click_point->first),
                                element::round_to_i64(offset.second + look.click_point->second)};
}

// The click on an element that is connected (steps after re-location). The readiness checks
// come in their order, each waited for as its own wait would (polls of 1 ms, 50 ms for
// coverage), but every look answers all of them in one script; a still box is one frame's wait.
Result<void> click_connected(const Element& e, bool by_js, const rt::Deadline& deadline, bool wait_stable) {
    auto tag = e.tag();
    if (!tag) return fail(std::move(tag.error()));
    if (*tag == "option") {
        auto toggled = bool_script(e, kOptionClickScript, "option click via select");
        if (!toggled) return fail(std::move(toggled.error()));
        if (*toggled) return {};
    }
    if (by_js) {
        auto clicked = body_script(e, kScriptClick);
        if (!clicked) return fail(std::move(clicked.error()));
        return {};
    }

    if (auto scrolled = element::scroll_into_view(e); !scrolled) return scrolled;

    enum class Step { Box, Still, Usable, Viewport, Uncovered };
    Step step = Step::Box;
    element::MotionWatch motion;
    std::uint64_t coverage_ms = 0;  // what the coverage wait was given
    for (;;) {
        const bool expired_before = deadline.expired();
        auto look = element::read_readiness(e, wait_stable && step <= Step::Still);
        if (!look) {
            // The coverage wait looks past a failure until its deadline.
            if (step == Step::Uncovered && !deadline.expired() && !rt::interrupted()) {
                std::this_thread::sleep_for(kCoveredPoll);
                continue;
            }
            return fail(std::move(look.error()));
        }
        if (step == Step::Box) {
            if (!look->box) {
                if (deadline.expired()) {
                    // Never got a box: let the page's own click handling have it.
                    auto clicked = bool_script(e, kFallbackClickScript, "fallback click");
                    if (clicked && *clicked) return {};
                    return fail(failure(settings::fixed_text::click_element_has_no_rect));
                }
                std::this_thread::sleep_for(kReadyPoll);
                continue;
            }
            step = wait_stable ? Step::Still : Step::Usable;
            if (step == Step::Still && expired_before) return fail(failure(settings::fixed_text::click_element_not_stable));
        }
        if (step == Step::Still) {
            const auto moved = motion.judge(*look);
            if (moved == element::Motion::Vanished) return fail(failure(settings::fixed_text::click_element_not_stable));
            if (moved != element::Motion::Still) {
                if (deadline.expired()) return fail(failure(settings::fixed_text::click_element_not_stable));
                if (moved == element::Motion::Pause) element::MotionWatch::pause();
                continue;
            }
            step = Step::Usable;
        }
        if (step == Step::Usable) {
            if (!look->enabled || !look->displayed) {
                if (deadline.expired()) return fail(failure(settings::fixed_text::click_element_hidden_or_disabled));
                std::this_thread::sleep_for(kReadyPoll);
                continue;
            }
            step = Step::Viewport;
        }
        if (step == Step::Viewport) {
            if (!look->in_viewport) return fail(failure(settings::fixed_text::click_element_outside_viewport));
            coverage_ms = element::remaining_ms(deadline);
            if (coverage_ms == 0) return fail(failure(settings::fixed_text::click_element_covered));
            step = Step::Uncovered;
        }
        if (!look->covered) {
            auto at = click_point(e, *look);
            if (!at) return fail(std::move(at.error()));
            return element::delivered(mouse_click(e, *at, MouseButton::Left, 1));
        }
        if (deadline.expired()) {
            if (settings::snapshot().raise_on_wait_timeout)
                return fail(settings::timeout_error("Element::wait_until()", coverage_ms));
            return fail(failure(settings::fixed_text::click_element_covered));
        }
        std::this_thread::sleep_for(kCoveredPoll);
    }
}

// Hover has no polls of its own: the box and the states are looked at once, only stillness is
// waited for.
Result<void> hover_connected(const Element& e, std::optional<double> offset_x, std::optional<double> offset_y,
                             const rt::Deadline& deadline) {
    const auto not_ready = [] { return failure(settings::fixed_text::hover_element_not_ready); };
    if (auto scrolled = element::scroll_into_view(e); !scrolled) return scrolled;
    const bool expired_before = deadline.expired();
    auto look = element::read_readiness(e, true);
    if (!look) return fail(std::move(look.error()));
    if (!look->box) return fail(not_ready());
    if (expired_before) return fail(not_ready());
    element::MotionWatch motion;
    for (auto moved = motion.judge(*look); moved != element::Motion::Still; moved = motion.judge(*look)) {
        if (moved == element::Motion::Vanished || deadline.expired()) return fail(not_ready());
        if (moved == element::Motion::Pause) element::MotionWatch::pause();
        look = element::read_readiness(e, true);
        if (!look) return fail(std::move(look.error()));
    }
    if (!look->displayed || !look->in_viewport || look->covered) return fail(not_ready());

    // The client measures in the element's session; a frame in a process of its own is placed
    // in the page's viewport below.
    if (!offset_x && !offset_y && !e.cdp_element.page.session().is_frame_session()) {
        return element::delivered(page::block_on(
            *e.runtime,
            element::run_element_future_with_cdp_timeout<InputOutcome>(element::input_outcome(cdp::hover(e.cdp_element)),
                                                                       "hover"),
            "hover"));
    }
    auto target = e.offset_target_point(offset_x, offset_y);
    if (!target) return fail(std::move(target.error()));
    // The target is measured in the element's own frame; the mouse moves in the top-level one.
    auto offset = frame_offset(e);
    if (!offset) return fail(std::move(offset.error()));
    return element::delivered(
        move_mouse_to(e, static_cast<double>(element::round_to_i64(offset->first + static_cast<double>(target->first))),
                      static_cast<double>(element::round_to_i64(offset->second + static_cast<double>(target->second)))));
}

}  // namespace

Result<InputOutcome> element::dispatch_input(const Element& e, std::string label, std::string method, page::Json params) {
    const std::string shown = label;
    return page::block_on(*e.runtime,
                          page::run_page_future_with_cdp_timeout<InputOutcome>(
                              input_outcome(e.cdp_page.call(std::move(method), std::move(params))), std::move(label)),
                          shown);
}

std::vector<std::string> element::select_input_values(const ActionsInput& input) {
    if (const auto* one = std::get_if<std::string>(&input.value)) return {*one};
    return std::get<std::vector<std::string>>(input.value);
}

Result<void> Element::click() const { return click_with_options(false, element::kActionTimeoutMs, true); }

Result<void> Element::click_with_timeout(std::uint64_t timeout_ms) const { return click_with_options(false, timeout_ms, true); }

Result<void> Element::click_with_options(bool by_js, std::optional<std::uint64_t> timeout_ms, bool wait_stable) const {
    const std::uint64_t ms = timeout_ms.value_or(element::kActionTimeoutMs);
    const auto deadline = element::action_deadline(ms);
    page::DeadlineScope scope(deadline, "Element::click()", ms);
    return element::with_relocation(*this,
                                    [&](const Element& self) { return click_connected(self, by_js, deadline, wait_stable); });
}

Result<void> Element::click_at_runtime(std::optional<double> offset_x, std::optional<double> offset_y, MouseButton button,
                                       std::int32_t click_count) const {
    return element::delivered(click_at(*this, offset_x, offset_y, button, click_count));
}

Result<void> Element::dispatch_mouse_click(TargetPoint point, MouseButton button, std::int32_t click_number) const {
    return element::delivered(mouse_click(*this, point, button, click_number));
}

Result<void> Element::scroll_to_see(element::ScrollMode mode) const {
    return element::with_relocation(*this, [&](const Element& self) -> Result<void> {
        if (auto scrolled = element::scroll_into_view(self); !scrolled) return scrolled;
        if (mode == element::ScrollMode::Plain) return {};
        if (mode == element::ScrollMode::CenterWhenCovered) {
            auto covered = self.is_covered();
            if (!covered || !*covered) return {};
        }
        auto centred = body_script(self, kCenterScript);
        if (!centred) return fail(std::move(centred.error()));
        return {};
    });
}

Result<void> Element::hover() const { return hover_with_offset_and_timeout(std::nullopt, std::nullopt, element::kActionTimeoutMs); }

Result<void> Element::hover_with_timeout(std::uint64_t timeout_ms) const {
    return hover_with_offset_and_timeout(std::nullopt, std::nullopt, timeout_ms);
}

Result<void> Element::hover_with_offset_and_timeout(std::optional<double> offset_x, std::optional<double> offset_y,
                                                    std::uint64_t timeout_ms) const {
    const auto deadline = element::action_deadline(timeout_ms);
    page::DeadlineScope scope(deadline, "Element::hover()", timeout_ms);
    return element::with_relocation(
        *this, [&](const Element& self) { return hover_connected(self, offset_x, offset_y, deadline); });
}

}  // namespace quorvale
