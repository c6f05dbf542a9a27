// Click, hover and scrolling into view.
#include <cmath>
#include <memory>
#include <mutex>
#include <thread>

#include "element/element.hpp"
#include "element/script.hpp"
#include "element/script_call.hpp"
#include "platform/cdp/input.hpp"
#include "platform/cdp/turn.hpp"
#include "platform/runtime/interrupt.hpp"
#include "settings.hpp"

namespace quorvale {

namespace json = boost::json;
namespace cdp = platform::cdp;
namespace rt = platform::runtime;
using element::InputOutcome;
using element::MouseButton;

namespace {

// A disabled option (or one of a disabled select) is not chosen: "disabled".
constexpr std::string_view kOptionClickScript =
    "const select = this.closest('select'); if (!(select instanceof HTMLSelectElement)) return false; "
    "if (this.disabled || this.matches(':disabled') || select.matches(':disabled')) return 'disabled'; "
    "if (!this.selected) { this.selected = true; } else if (select.multiple) { this.selected = false; } "
    "select.dispatchEvent(new Event('input', { bubbles: true })); "
    "select.dispatchEvent(new Event('change', { bubbles: true })); return true;";
constexpr std::string_view kScriptClick = "this.click(); return true;";
// A label stands for the control it names. A disabled control ignores click(): "disabled". A
// node the page took out of its document while the click waited is no longer the page's: "detached".
constexpr std::string_view kFallbackClickScript =
    "\n"
    "        if (!this.isConnected) return 'detached';\n"
    "        const proxy = this.htmlFor && document.getElementById(this.htmlFor);\n"
    "        const target = this instanceof HTMLLabelElement && proxy ? proxy : this;\n"
    "        if (typeof target.matches === 'function' && target.matches(':disabled')) return 'disabled';\n"
    "        target.click();\n"
    "        return true;\n"
    "        ";
// The horizontal centre, 3 px below the top edge and the top border.
constexpr std::string_view kClickPointScript =
    "const rect = this.getBoundingClientRect(); if (!rect.width || !rect.height) { return null; } "
    "const centerX = rect.left + rect.width / 2; const top = rect.top + this.clientTop + 3; "
    "return JSON.stringify([centerX, top]);";
// Instant, whatever the page's scroll-behavior: the element is where it goes when this returns.
constexpr std::string_view kCenterScript =
    "const rect = this.getBoundingClientRect(); const delta = rect.top + rect.height / 2 - window.innerHeight / 2; "
    "window.scrollBy({top: delta, behavior: 'instant'}); return true;";

// Every box that scrolls the element, its window's too, both ways: a sticky bar of a scroll box,
// or a fixed one at a side of the window, lets go of what a scroll of the window up or down
// leaves under it.
constexpr std::string_view kUncoverScript =
    "this.scrollIntoView({block: 'center', inline: 'center', behavior: 'instant'}); return true;";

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

// A point of the element's own viewport in the top-level one, through its frames' owners.
Result<Element::Point> top_point(const Element& e, Element::Point local, std::optional<Element::Point> viewport) {
    auto mapped = e.viewport_point_in_top(local, viewport);
    if (!mapped)
        return fail(QuorvaleError::PageOperation(
            settings::localized_error_with_detail(settings::label::resolve_frame_viewport_offset_failed, mapped.error().message())));
    if (!*mapped) return fail(failure(settings::fixed_text::element_frame_viewport_offset_unavailable));
    return **mapped;
}

Result<InputOutcome> move_mouse_to(const Element& e, double x, double y) {
    return page::block_on(*e.runtime,
                          element::run_element_page_future_with_cdp_timeout<InputOutcome>(
                              element::input_outcome(cdp::move_mouse(e.cdp_page, x, y)), "move mouse"),
                          "move mouse");
}

// A mouse move, press and release at the point, up to the first event that opened a dialog.
Result<InputOutcome> mouse_click(const Element& e, Element::TargetPoint point, MouseButton button,
                                 std::int32_t click_number, element::DocumentsAtPress* at_press = nullptr) {
    Result<InputOutcome> moved = InputOutcome::Delivered;
    if (at_press && at_press->own_renderer_context) {
        if (element::own_renderer_document_gone(e, *at_press->own_renderer_context))
            return fail(failure(settings::fixed_text::click_document_went_while_pressed));
        auto sent = element::dispatch_unless_replaced(
            e,
            element::run_element_page_future_with_cdp_timeout<InputOutcome>(
                element::input_outcome(cdp::move_mouse(e.cdp_page, static_cast<double>(point.first),
                                                       static_cast<double>(point.second))),
                "move mouse"),
            *at_press->own_renderer_context, "move mouse", true);
        if (!sent) return fail(std::move(sent.error()));
        if (!*sent) return fail(failure(settings::fixed_text::click_document_went_while_pressed));
        moved = **sent;
    } else {
        moved = move_mouse_to(e, static_cast<double>(point.first), static_cast<double>(point.second));
    }
    if (!moved || *moved == InputOutcome::DialogOpened) return moved;
    page::Json events[2];
    for (const bool press : {true, false}) {
        page::Json& params = events[press ? 0 : 1];
        params["type"] = press ? "mousePressed" : "mouseReleased";
        params["x"] = point.first;
        params["y"] = point.second;
        params["button"] = button_name(button);
        params["buttons"] = press ? button_bit(button) : 0;
        params["clickCount"] = click_number;
    }
    return element::press_and_release(e, "Element::click_at_point()", "Input.dispatchMouseEvent", std::move(events[0]),
                                      std::move(events[1]), at_press);
}

Result<InputOutcome> click_at(const Element& e, std::optional<double> offset_x, std::optional<double> offset_y,
                              MouseButton button, std::int32_t click_count) {
    if (auto scrolled = element::scroll_into_view(e); !scrolled) return fail(std::move(scrolled.error()));

    Element::Point local{0.0, 0.0};
    if (offset_x || offset_y) {
        auto corners = e.rect_viewport_corners();
        if (!corners) return fail(std::move(corners.error()));
        if (!*corners || (*corners)->empty()) return fail(failure(settings::fixed_text::element_has_no_visible_rect));
        const auto& c0 = (**corners)[0];
        local = {c0.first + offset_x.value_or(0), c0.second + offset_y.value_or(0)};
    } else {
        auto value = body_script(e, kClickPointScript);
        if (!value) return fail(std::move(value.error()));
        if (value->is_null()) return fail(failure(settings::fixed_text::element_has_no_visible_rect));
        auto point = element::value_as_f64_pair(*value, "element viewport click point");
        if (!point) return fail(std::move(point.error()));
        local = *point;
    }
    auto top = top_point(e, local, std::nullopt);
    if (!top) return fail(std::move(top.error()));
    const Element::TargetPoint at{element::round_to_i64(top->first), element::round_to_i64(top->second)};
    for (std::int32_t i = 1; i <= click_count; ++i) {
        auto clicked = mouse_click(e, at, button, i);
        if (!clicked || *clicked == InputOutcome::DialogOpened) return clicked;
    }
    return InputOutcome::Delivered;
}

// The point of a look, in top-level viewport coordinates, and, for an element in a frame, what
// an outer document draws over the frame there instead (`blocked`).
struct Reach {
    Element::TargetPoint at;
    std::optional<std::string> blocked;
};
Result<Reach> look_point(const Element& e, const element::Readiness& look) {
    if (!look.point) return fail(failure(settings::fixed_text::element_has_no_visible_rect));
    Element::Point at = *look.point;
    std::optional<std::string> blocked;
    if (!look.top_document || e.cdp_element.page.session().is_frame_session()) {
        auto reached = element::reach_in_top(e, at, look.viewport);
        if (!reached)
            return fail(QuorvaleError::PageOperation(settings::localized_error_with_detail(
                settings::label::resolve_frame_viewport_offset_failed, reached.error().message())));
        if (!reached->at) return fail(failure(settings::fixed_text::element_frame_viewport_offset_unavailable));
        at = *reached->at;
        blocked = std::move(reached->blocked);
    }
    return Reach{{element::round_to_i64(at.first), element::round_to_i64(at.second)}, std::move(blocked)};
}

// A script that clicks: its boolean answer, or none when a dialog opened while it ran (its
// handler's, as a rule: the click has reached the page, and handle_alert is the way on). With
// `disabled`, the answer "disabled" sets it and reads as false.
Result<std::optional<bool>> click_script(const Element& e, std::string_view body, std::string_view label,
                                         bool* disabled = nullptr, bool user_gesture = false) {
    auto value = element::run_reaching_js(e, body, user_gesture);
    if (!value) return fail(std::move(value.error()));
    if (!*value) return std::optional<bool>{};
    if (disabled && (*value)->is_string() && (*value)->as_string() == "disabled") {
        *disabled = true;
        return std::optional<bool>(false);
    }
    if ((*value)->is_string() && (*value)->as_string() == "detached")
        return fail(QuorvaleError::ElementDetached(settings::localized(settings::fixed_text::click_element_left_document)));
    auto answer = element::value_as_bool(**value, label);
    if (!answer) return fail(std::move(answer.error()));
    return std::optional<bool>(*answer);
}

QuorvaleError covered_failure(const element::Readiness& look) {
    if (!look.hit || look.hit->empty()) return failure(settings::fixed_text::click_element_covered);
    return QuorvaleError::PageOperation(settings::localized_fill(settings::template_text::click_element_covered_by, {*look.hit}));
}

QuorvaleError missed_failure(const std::string& hit) {
    return QuorvaleError::PageOperation(settings::localized_fill(settings::template_text::click_press_reached_other, {hit}));
}

// An armed press check, read after the press; one that is left unread is dropped at the end.
class ArmedCheck {
public:
    explicit ArmedCheck(const Element& e) : e_(e) {}
    ~ArmedCheck() {
        if (armed_) element::drop_press_check(e_);
    }
    ArmedCheck(const ArmedCheck&) = delete;
    ArmedCheck& operator=(const ArmedCheck&) = delete;
    void note(const element::Readiness& look) { armed_ = armed_ || look.armed; }
    Result<element::PressSeen> read(Element::Point local, cdp::EventStream& loads) {
        armed_ = false;
        return element::read_press_check(e_, local, &loads);
    }

private:
    const Element& e_;
    bool armed_ = false;
};

// The press at a look's point, its release and what the press check saw of it.
// `ended_before`: the session's ended contexts before the look was asked for.
Result<element::PressSeen> press_and_check(const Element& e, const element::Readiness& look, Element::TargetPoint at,
                                           ArmedCheck& check, std::uint64_t ended_before) {
    const element::PressSeen reached{true, true, {}};
    element::DocumentsAtPress at_press;
    at_press.contexts_ended = ended_before;
    at_press.own_renderer_context = element::own_renderer_context(e);
    // Before the press: the load of a link it follows may begin before the release is answered.
    auto loads = e.cdp_element.page.session().subscribe({"Page.frameStartedNavigating"});
    // A document that cannot listen keeps no trace of its press past the release but the
    // :active state, read in between. A browser that runs no scripts shows none.
    if (!look.listens && !e.cdp_element.page.session().scripts_disabled()) at_press.held_loads = &loads;
    auto sent = mouse_click(e, at, MouseButton::Left, 1, &at_press);
    if (!sent) return fail(std::move(sent.error()));
    // A dialog holds the page: its handler took the press. The check goes unread.
    if (*sent == InputOutcome::DialogOpened) return reached;
    // A press that went elsewhere is no click, whatever its release did; a load that began
    // first holds back the check's answer as well.
    const auto& held = at_press.held;
    auto seen = held && (held->loading || !held->reached) ? Result<element::PressSeen>(*held) : check.read(*look.point, loads);
    if (seen && !seen->loading) return seen;
    // Cut by the deadline, the action ends so.
    if (!seen && seen.error().root().kind() == QuorvaleError::Kind::Timeout) return fail(std::move(seen.error()));
    // The look found the element's document alive, and replies come after the events sent
    // before them: a context that ended between the look and the answer to the press may have
    // been the element's, and the press then reached the document that replaced it; a document
    // the main frame was already leaving as the press went out may have dropped it. Neither is
    // a click of the element.
    if (at_press.contexts_ended != ended_before || (look.top_document && at_press.main_frame_leaving))
        return fail(failure(settings::fixed_text::click_document_went_while_pressed));
    // It went after the press, or a load began after it (the press navigated or closed the page,
    // or opened a dialog): delivered.
    return reached;
}

// A frame in another process that its page zoomed while the frame was out of view keeps
// measuring itself at the old zoom until it is shown, and its scroll into view scrolls the page
// by what it measures then: the element's point is not shown, or not even the frame. The first
// step scrolls the frames' owners into view, each in the document that holds it (the frame is
// shown and takes the zoom), the second the element once more, within its frame now shown.
Result<void> scroll_frame_to(const Element& e, int step) {
    return step == 0 ? element::scroll_frame_owners_into_view(e) : element::scroll_into_view(e);
}

// One pointer per tab, and the press check of a window is the one armed there last: two
// threads' clicks on one tab would each take the other's press for one that missed and keep both
// from the page. A click's look, press, release and check read take turns, one thread at a time;
// the waits between looks let the pointer go.
using PointerTurn = cdp::SessionTurn;

// Sleeps with the pointer let go.
template <class Duration>
void pause_without(PointerTurn& pointer, Duration d) {
    pointer.give();
    std::this_thread::sleep_for(d);
}

// The click on an element that is connected (steps after re-location). The readiness checks
// come in their order, each waited for as its own wait would (polls of 1 ms, 50 ms for
// coverage), but every look answers all of them in one script; a still box is one frame's wait.
// What is at the press point is what coverage means, and the press itself is checked: one that
// went elsewhere (the element moved between the look and the press) is tried again until the
// deadline.
Result<void> click_connected(const Element& e, bool by_js, const rt::Deadline& deadline, bool wait_stable) {
    auto tag = e.tag();
    if (!tag) return fail(std::move(tag.error()));
    if (*tag == "option") {
        // Disabled: waited for as the enabled check of a click waits.
        for (;;) {
            bool disabled = false;
            auto toggled = click_script(e, kOptionClickScript, "option click via select", &disabled);
            if (!toggled) return fail(std::move(toggled.error()));
            if (!disabled) {
                if (!*toggled || **toggled) return {};
                break;
            }
            if (deadline.expired()) return fail(failure(settings::fixed_text::click_element_hidden_or_disabled));
            std::this_thread::sleep_for(kReadyPoll);
        }
    }
    if (by_js) {
        // As the user's click: a file input's chooser (or one a handler opens) needs that.
        auto clicked = click_script(e, kScriptClick, "script click", nullptr, true);
        if (!clicked) return fail(std::move(clicked.error()));
        return {};
    }

    if (auto scrolled = element::scroll_into_view(e); !scrolled) return scrolled;

    enum class Step { Box, Still, Usable, Viewport, Uncovered };
    Step step = Step::Box;
    element::MotionWatch motion;
    std::uint64_t coverage_ms = 0;  // what the coverage wait was given
    bool rescrolled = false, centred = false;
    int frame_scrolls = 0;
    PointerTurn pointer(e.cdp_page.session(), cdp::kPointerTurn);
    ArmedCheck check(e);  // dropped before the pointer goes
    for (;;) {
        // Each look may arm the check: from there to its read no other click of the tab runs.
        // Waited for until the click's deadline: the holder may be a click that this thread
        // interrupted to run a signal handler, which goes on only once the handler is done.
        if (!pointer.take(deadline)) {
            if (auto* scope = page::DeadlineScope::current()) return fail(scope->cut());
            return fail(settings::timeout_error("Element::click()", element::remaining_ms(deadline)));
        }
        const bool expired_before = deadline.expired();
        const std::uint64_t ended_before_look = element::documents_now(e).contexts_ended;
        auto look = element::read_readiness(e, {wait_stable && step <= Step::Still, true, true, std::nullopt});
        if (!look) {
            // The coverage wait looks past a failure until its deadline, unless the element's
            // document or its page is gone.
            if (step == Step::Uncovered && !deadline.expired() && !rt::interrupted() &&
                !e.cdp_page.session().ended() && !element::document_gone(e, look.error())) {
                pause_without(pointer, kCoveredPoll);
                continue;
            }
            return fail(std::move(look.error()));
        }
        check.note(*look);
        if (step == Step::Box) {
            if (!look->box) {
                if (deadline.expired()) {
                    // Never got a box: let the page's own click handling have it.
                    bool disabled = false;
                    auto clicked = click_script(e, kFallbackClickScript, "fallback click", &disabled);
                    if (clicked && (!*clicked || **clicked)) return {};
                    if (!clicked && clicked.error().kind() == QuorvaleError::Kind::ElementDetached) return fail(std::move(clicked.error()));
                    if (disabled) return fail(failure(settings::fixed_text::click_element_hidden_or_disabled));
                    return fail(failure(settings::fixed_text::click_element_has_no_rect));
                }
                pause_without(pointer, kReadyPoll);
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
                if (moved == element::Motion::Pause) {
                    pointer.give();
                    element::MotionWatch::pause();
                }
                continue;
            }
            step = Step::Usable;
        }
        if (step == Step::Usable) {
            if (!look->enabled || !look->displayed) {
                if (deadline.expired()) return fail(failure(settings::fixed_text::click_element_hidden_or_disabled));
                pause_without(pointer, kReadyPoll);
                continue;
            }
            step = Step::Viewport;
        }
        if (step == Step::Viewport) {
            if (!look->in_viewport) {
                // A scroll that was still under way (a key's smooth one) has carried the element
                // off since it was scrolled to: once stopped, it is scrolled to again, once.
                if (rescrolled || deadline.expired()) return fail(failure(settings::fixed_text::click_element_outside_viewport));
                rescrolled = true;
                if (auto scrolled = element::scroll_into_view(e); !scrolled) return scrolled;
                step = wait_stable ? Step::Still : Step::Usable;
                motion = element::MotionWatch{};
                continue;
            }
            coverage_ms = element::remaining_ms(deadline);
            if (coverage_ms == 0) return fail(covered_failure(*look));
            step = Step::Uncovered;
        }
        if (look->armed) {
            auto at = look_point(e, *look);
            if (!at) return fail(std::move(at.error()));
            if (at->blocked && frame_scrolls < 2 && !deadline.expired()) {
                pointer.give();
                if (auto scrolled = scroll_frame_to(e, frame_scrolls++); !scrolled) return scrolled;
                step = wait_stable ? Step::Still : Step::Usable;
                motion = element::MotionWatch{};
                continue;
            }
            if (at->blocked && at->blocked->empty()) return fail(failure(settings::fixed_text::click_element_outside_viewport));
            if (at->blocked) {
                // The frame is covered at the point: waited for as a cover in the element's own
                // document is.
                look->covered = true;
                look->hit = std::move(at->blocked);
                if (deadline.expired()) {
                    if (settings::snapshot().raise_on_wait_timeout)
                        return fail(settings::timeout_error("Element::wait_until()", coverage_ms));
                    return fail(covered_failure(*look));
                }
                pause_without(pointer, kCoveredPoll);
                continue;
            }
            // A press moves the focus: not between another thread's focus and its typing.
            auto focus = element::focus_turn(e);
            if (auto taken = element::take_focus_turn(focus); !taken) return taken;
            auto seen = press_and_check(e, *look, at->at, check, ended_before_look);
            focus.give();
            if (!seen) return fail(std::move(seen.error()));
            if (seen->reached) return {};
            // The press reached the element: its release and click, wherever they went, reached
            // the page too. Not tried again.
            if (seen->disabled) return fail(failure(settings::fixed_text::click_element_disabled_while_pressed));
            if (seen->no_click) return fail(failure(settings::fixed_text::click_no_click_of_press));
            if (seen->release)
                return fail(QuorvaleError::PageOperation(
                    settings::localized_fill(settings::template_text::click_release_reached_other, {seen->hit})));
            // A press kept from the page is tried again; one that reached something else is not.
            if (!seen->seen || deadline.expired()) return fail(missed_failure(seen->hit));
            step = wait_stable ? Step::Still : Step::Usable;
            motion = element::MotionWatch{};
            continue;
        }
        if (look->covered && !centred && !deadline.expired()) {
            // Scrolled into view under a fixed or sticky bar (the element was partly shown
            // already): centred, once, the element comes out from under it.
            centred = true;
            pointer.give();
            if (auto moved = element::uncover_in_view(e); !moved) return moved;
            step = wait_stable ? Step::Still : Step::Usable;
            motion = element::MotionWatch{};
            continue;
        }
        if (deadline.expired()) {
            if (look->covered) {
                if (settings::snapshot().raise_on_wait_timeout)
                    return fail(settings::timeout_error("Element::wait_until()", coverage_ms));
                return fail(covered_failure(*look));
            }
            // Not ready at the point any more: hidden, disabled, out of view or without a box.
            if (!look->box) return fail(failure(settings::fixed_text::click_element_has_no_rect));
            if (!look->enabled || !look->displayed) return fail(failure(settings::fixed_text::click_element_hidden_or_disabled));
            return fail(failure(settings::fixed_text::click_element_outside_viewport));
        }
        pause_without(pointer, kCoveredPoll);
    }
}

// Hover has no polls of its own: the box and the states are looked at once, only stillness is
// waited for. What is at the point the pointer goes to (the box's centre, or its top-left corner
// plus the offsets) decides coverage, and the pointer goes to the point that was looked at; what
// it went onto there is checked, as a click's press is.
Result<void> hover_connected(const Element& e, std::optional<double> offset_x, std::optional<double> offset_y,
                             const rt::Deadline& deadline) {
    const auto not_ready = [] { return failure(settings::fixed_text::hover_element_not_ready); };
    // The look waits out a scroll about to begin.
    element::LookRequest request{true, false, false, std::nullopt, true};
    if (offset_x || offset_y) {
        const double x = offset_x.value_or(0), y = offset_y.value_or(0);
        // No pixel to go to.
        if (!std::isfinite(x) || !std::isfinite(y)) return fail(not_ready());
        request.offset = Element::Point{x, y};
    }
    if (auto scrolled = element::scroll_into_view(e); !scrolled) return scrolled;
    const bool expired_before = deadline.expired();
    auto look = element::read_readiness(e, request);
    if (!look) return fail(std::move(look.error()));
    if (!look->box) return fail(not_ready());
    if (expired_before) return fail(not_ready());
    // Still, and then in the viewport: a scroll that was still under way (a key's smooth one)
    // and carried the element off since it was scrolled to has it scrolled to again, once; one
    // scrolled into view under a fixed or sticky bar is centred, once. The point is measured in
    // the element's own frame; the mouse moves in the top-level one.
    std::optional<Reach> reach;
    int frame_scrolls = 0;
    for (bool rescrolled = false, centred = false;;) {
        element::MotionWatch motion;
        for (auto moved = motion.judge(*look); moved != element::Motion::Still; moved = motion.judge(*look)) {
            if (moved == element::Motion::Vanished || deadline.expired()) return fail(not_ready());
            if (moved == element::Motion::Pause) element::MotionWatch::pause();
            look = element::read_readiness(e, request);
            if (!look) return fail(std::move(look.error()));
        }
        if (deadline.expired()) break;
        if (!look->in_viewport && !rescrolled) {
            rescrolled = true;
            if (auto scrolled = element::scroll_into_view(e); !scrolled) return scrolled;
        } else if (look->in_viewport && look->covered && !centred) {
            centred = true;
            if (auto moved = element::uncover_in_view(e); !moved) return moved;
        } else if (look->in_viewport && !look->covered && look->displayed) {
            auto at = look_point(e, *look);
            if (!at) return fail(std::move(at.error()));
            // Not shown there by the documents above: see the click.
            if (!at->blocked || frame_scrolls == 2) {
                reach = std::move(*at);
                break;
            }
            if (auto scrolled = scroll_frame_to(e, frame_scrolls++); !scrolled) return scrolled;
        } else {
            break;
        }
        look = element::read_readiness(e, request);
        if (!look) return fail(std::move(look.error()));
        if (!look->box) return fail(not_ready());
    }
    if (!look->displayed || !look->in_viewport || look->covered) return fail(not_ready());

    if (!reach) {
        auto at = look_point(e, *look);
        if (!at) return fail(std::move(at.error()));
        reach = std::move(*at);
    }
    if (reach->blocked) return fail(not_ready());

    // What the pointer went onto once moved: something that came over the element since the
    // look (an overlay that appeared) took the hover instead. No other click or hover of the
    // tab moves the pointer in between.
    PointerTurn pointer(e.cdp_page.session(), cdp::kPointerTurn);
    if (!pointer.take(deadline)) {
        if (auto* scope = page::DeadlineScope::current()) return fail(scope->cut());
        return fail(settings::timeout_error("Element::hover()", element::remaining_ms(deadline)));
    }
    if (auto armed = element::arm_hover_check(e); !armed) return armed;
    // Before the move: a handler of it may begin a load, which holds back the check's answer.
    auto loads = e.cdp_element.page.session().subscribe({"Page.frameStartedNavigating"});
    auto moved = move_mouse_to(e, static_cast<double>(reach->at.first), static_cast<double>(reach->at.second));
    if (!moved) return fail(std::move(moved.error()));
    // A dialog or a load that a handler of the move began: the move reached the page, and the
    // check cannot be read.
    if (*moved == InputOutcome::DialogOpened) return {};
    auto reached = element::read_hover_check(e, *look->point, loads);
    if (!reached) {
        // Its document went after the move, as a load a handler began ends it; a renderer that
        // crashed is no hover.
        const auto session = e.cdp_element.page.session();
        if (!session.ended() && !session.crashed() && element::document_gone(e, reached.error())) return {};
        return fail(std::move(reached.error()));
    }
    if (*reached && !**reached) return fail(not_ready());
    return {};
}

}  // namespace

element::DocumentsAtPress element::documents_now(const Element& e) {
    auto frames = e.cdp_element.page.session().frames();
    if (!frames) return {};
    DocumentsAtPress now;
    now.contexts_ended = frames->contexts_ended();
    now.main_frame_leaving = frames->main_frame_leaving();
    return now;
}

std::optional<std::int64_t> element::own_renderer_context(const Element& e) {
    const auto session = e.cdp_element.page.session();
    if (!session.is_frame_session()) return std::nullopt;
    auto frames = session.frames();
    if (!frames) return std::nullopt;
    return frames->context_id(session.target_id());
}

namespace {

// Marks, in the stream of context ends, that the command has answered.
constexpr std::string_view kInputAnswered = "quorvale.inputAnswered";

bool own_document_gone(const cdp::Session& session, std::int64_t context) {
    auto frames = session.frames();
    return session.ended() || !frames || frames->context_id(session.target_id()) != context;
}

}  // namespace

bool element::own_renderer_document_gone(const Element& e, std::int64_t context) {
    return own_document_gone(e.cdp_element.page.session(), context);
}

Result<std::optional<InputOutcome>> element::dispatch_unless_replaced(const Element& e, rt::Task<Result<InputOutcome>> command,
                                                                      std::int64_t own_context, std::string_view label,
                                                                      bool in_scope) {
    const auto session = e.cdp_element.page.session();
    auto ends = session.subscribe({"Runtime.executionContextDestroyed", "Runtime.executionContextsCleared",
                                   "Runtime.executionContextCreated", "Page.frameNavigated", "Page.frameDetached"});
    auto reply = std::make_shared<std::optional<Result<InputOutcome>>>();
    auto call = e.runtime->spawn(
        [](rt::Task<Result<InputOutcome>> command, std::shared_ptr<std::optional<Result<InputOutcome>>> into,
           cdp::EventStream::Sender answered) -> rt::Task<void> {
            *into = co_await std::move(command);
            answered.push(cdp::Event{std::string(), std::string(kInputAnswered), std::make_shared<const cdp::Json>()});
        }(std::move(command), reply, ends.sender()));
    enum class First { Answered, Gone };
    auto waiter = [](cdp::EventStream* events, cdp::Session session, std::int64_t context) -> rt::Task<Result<First>> {
        std::optional<First> first;
        while (!first) {
            auto event = co_await events->next();
            // The session's end (the frame went to another renderer, or away) takes the document too.
            if (!event) first = First::Gone;
            else if (event->method == kInputAnswered) first = First::Answered;
            else if (own_document_gone(session, context)) first = First::Gone;
        }
        co_return *first;
    }(&ends, session, own_context);
    const std::string shown(label);
    auto first = in_scope ? page::block_on(*e.runtime, std::move(waiter), shown)
                          : page::block_on_unbounded(*e.runtime, std::move(waiter),
                                                     [&](std::string_view text) { return page::page_operation_error(shown, text); });
    if (!first || *first != First::Answered) call.abort();
    if (!first) return fail(std::move(first.error()));
    if (*first == First::Gone) return std::optional<InputOutcome>{};
    auto& answer = **reply;
    if (!answer) return fail(std::move(answer.error()));
    return std::optional<InputOutcome>(*answer);
}

Result<InputOutcome> element::dispatch_input(const Element& e, std::string label, std::string method, page::Json params) {
    const std::string shown = label;
    return page::block_on(*e.runtime,
                          page::run_page_future_with_cdp_timeout<InputOutcome>(
                              input_outcome(e.cdp_page.call(std::move(method), std::move(params))), std::move(label)),
                          shown);
}

namespace {

// How long a release sent after its press was cut short may take: the page is busy with the
// press's handler, and the release is on its way once sent.
constexpr auto kReleaseLimit = std::chrono::milliseconds(500);

// A release, outside the action's deadline: it waits for the longer of what is left of that and
// kReleaseLimit. Running out of the action's time is the action's time-out.
// With `own_context`, its wait ends when the element's own renderer's document goes: the release
// is sent, and what the press came to is the click's press check's to say.
Result<InputOutcome> release_input(const Element& e, const std::string& label, const std::string& method, page::Json params,
                                   std::optional<std::int64_t> own_context) {
    auto* scope = page::DeadlineScope::current();
    auto limit = rt::Deadline::after(kReleaseLimit);
    if (scope && !scope->bound().is_never() && *scope->bound().time_point() > *limit.time_point()) limit = scope->bound();
    auto command = page::run_page_future_with_cdp_timeout<InputOutcome>(
        element::input_outcome(e.cdp_page.call(method, std::move(params))), label, limit);
    Result<InputOutcome> sent = InputOutcome::Delivered;
    if (own_context) {
        auto answered = element::dispatch_unless_replaced(e, std::move(command), *own_context, label, false);
        if (answered && !*answered) return InputOutcome::Delivered;
        if (answered) sent = **answered;
        else sent = fail(std::move(answered.error()));
    } else {
        sent = page::block_on_unbounded(*e.runtime, std::move(command),
                                        [&](std::string_view text) { return page::page_operation_error(label, text); });
    }
    if (!sent && sent.error().kind() == QuorvaleError::Kind::Timeout && scope && scope->bound().expired())
        return fail(scope->cut());
    return sent;
}

}  // namespace

Result<InputOutcome> element::press_and_release(const Element& e, const std::string& label, const std::string& method,
                                                page::Json press, page::Json release, DocumentsAtPress* at_press) {
    // Not begun: nothing goes out.
    if (auto* scope = page::DeadlineScope::current(); scope && scope->bound().expired()) return fail(scope->cut());
    const bool sent = !rt::interrupted();  // an interrupted thread starts no command
    // Leaving its document as the press goes out: a navigation the press did not start.
    const bool leaving = at_press && documents_now(e).main_frame_leaving;
    const auto own_context = at_press ? at_press->own_renderer_context : std::nullopt;
    Result<InputOutcome> pressed = InputOutcome::Delivered;
    if (own_context) {
        if (own_renderer_document_gone(e, *own_context))
            return fail(failure(settings::fixed_text::click_document_went_while_pressed));
        auto answered = dispatch_unless_replaced(
            e,
            page::run_page_future_with_cdp_timeout<InputOutcome>(input_outcome(e.cdp_page.call(method, std::move(press))), label),
            *own_context, label, true);
        if (answered && !*answered) {
            // The press may have reached the document that went: its release follows it.
            if (sent) e.cdp_page.session().send_detached(method, std::move(release));
            return fail(failure(settings::fixed_text::click_document_went_while_pressed));
        }
        if (answered) pressed = **answered;
        else pressed = fail(std::move(answered.error()));
    } else {
        pressed = dispatch_input(e, label, method, std::move(press));
    }
    if (at_press) {
        at_press->contexts_ended = documents_now(e).contexts_ended;
        at_press->main_frame_leaving = leaving;
    }
    if (pressed && *pressed == InputOutcome::DialogOpened) return pressed;
    // Where the press went, before its release ends the state it left. Cut by the deadline, the
    // release still follows; another failure leaves it to what the release leaves.
    std::optional<QuorvaleError> held_cut;
    if (pressed && at_press && at_press->held_loads) {
        auto held = read_press_held(e, *at_press->held_loads);
        if (held) at_press->held = std::move(*held);
        else if (held.error().root().kind() == QuorvaleError::Kind::Timeout) held_cut = std::move(held.error());
    }
    if (rt::interrupted()) {
        // Ctrl-C ends the call at once; the release goes out behind the press without a wait.
        if (sent) e.cdp_page.session().send_detached(method, std::move(release));
        return pressed;
    }
    rt::InterruptShield shield;  // the release follows its press, whatever interrupts the thread
    // Only a press cut short may have reached the page; a refused one did not.
    if (!pressed && pressed.error().kind() != QuorvaleError::Kind::Timeout) return pressed;
    auto released = release_input(e, label, method, std::move(release), own_context);
    if (!pressed) return pressed;
    if (held_cut && released) return fail(std::move(*held_cut));
    return released;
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
    return element::with_relocation(*this, "Element::click()", [&](const Element& self) {
        return click_connected(self, by_js, deadline, wait_stable);
    });
}

Result<void> Element::click_at_runtime(std::optional<double> offset_x, std::optional<double> offset_y, MouseButton button,
                                       std::int32_t click_count) const {
    return element::delivered(click_at(*this, offset_x, offset_y, button, click_count));
}

Result<void> Element::dispatch_mouse_click(TargetPoint point, MouseButton button, std::int32_t click_number) const {
    return element::delivered(mouse_click(*this, point, button, click_number));
}

Result<void> element::centre_in_view(const Element& e) {
    auto centred = body_script(e, kCenterScript);
    if (!centred) return fail(std::move(centred.error()));
    return {};
}

Result<void> element::uncover_in_view(const Element& e) {
    auto centred = body_script(e, kUncoverScript);
    if (!centred) return fail(std::move(centred.error()));
    return {};
}

Result<void> Element::scroll_to_see(element::ScrollMode mode) const {
    return element::with_relocation(*this, "Element::scroll_to_see()", [&](const Element& self) -> Result<void> {
        if (auto scrolled = element::scroll_into_view(self); !scrolled) return scrolled;
        if (mode == element::ScrollMode::Plain) return {};
        if (mode == element::ScrollMode::CenterWhenCovered) {
            auto covered = self.is_covered();
            if (!covered || !*covered) return {};
            // As a click does: a bar of a box that scrolls it, or one fixed at a side of the
            // window, stays over it however far the window scrolls up or down.
            return element::uncover_in_view(self);
        }
        return element::centre_in_view(self);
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
        *this, "Element::hover()", [&](const Element& self) { return hover_connected(self, offset_x, offset_y, deadline); });
}

}  // namespace quorvale
