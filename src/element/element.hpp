#pragma once
// The handle to one DOM element: the DevTools element together with every shared handle of its
// page that an element operation needs, the default script time-out and the query path.

#include <atomic>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "error.hpp"
#include "locator/locator.hpp"
#include "locator/lookup_config.hpp"
#include "target/runner.hpp"
#include "platform/cdp/dom.hpp"
#include "platform/cdp/keys.hpp"
#include "platform/cdp/turn.hpp"
#include "platform/runtime/runtime.hpp"
#include "upload/upload.hpp"

namespace quorvale {

class BrowserLink;
class ShadowRoot;

// The text given to element input actions: one text or a list of texts.
struct ActionsInput {
    std::variant<std::string, std::vector<std::string>> value;

    ActionsInput(std::string text) : value(std::move(text)) {}
    ActionsInput(std::vector<std::string> texts) : value(std::move(texts)) {}
};

namespace element {

// The mouse buttons of a click; each has its bit in the `buttons` mask of a press.
enum class MouseButton : std::uint8_t { None, Left, Middle, Right, Back, Forward };

// How clearing empties an element: Ctrl+A and Delete, or by script.
enum class ClearMode : std::uint8_t { Keyboard, Script };

// Scrolling before an action: into view; into view and centred vertically; when covered,
// centred in every box that scrolls it (uncover_in_view).
enum class ScrollMode : std::uint8_t { Plain = 0, Center = 1, CenterWhenCovered = 2 };

// The time-out of click, hover, typing and clearing when the caller gives none.
inline constexpr std::uint64_t kActionTimeoutMs = 1500;

// What the input events of an action came to. DialogOpened: an event reached the page while a
// JavaScript dialog opened (its handler's, as a rule). The action ends there and succeeds: the
// rest of its events would meet the dialog, as a user's release or next key would, and
// handle_alert is the way on.
enum class InputOutcome : std::uint8_t { Delivered, DialogOpened };

}  // namespace element

class Element {
public:
    std::shared_ptr<platform::runtime::Runtime> runtime;
    platform::cdp::PageHandle cdp_page;
    std::shared_ptr<BrowserLink> browser;
    std::optional<UploadTracker> upload_tracker;
    platform::cdp::ElementHandle cdp_element;
    std::uint64_t js_timeout_ms = 30000;
    std::shared_ptr<ConfigCell> element_config;
    std::shared_ptr<FrameCache> frame_cache;
    std::shared_ptr<FrameConfigCache> frame_config_cache;
    std::optional<std::vector<Locator>> query_path;

    // Derivations; none sends anything to the browser.
    static Element from_resolved_inner(const Element& source, platform::cdp::ElementHandle handle);
    Element with_query_path(std::optional<std::vector<Locator>> path) &&;
    std::optional<std::vector<Locator>> query_path_with(const Locator& locator) const;
    Element with_config_handles(std::shared_ptr<ConfigCell> config, std::shared_ptr<FrameCache> cache,
                                std::shared_ptr<FrameConfigCache> config_cache) &&;

    // Scripts: `this` is the element; a text naming a readable file runs that file.
    Result<boost::json::value> run_js_with_options(std::string_view script, const boost::json::array& args,
                                                   bool expression, std::optional<std::uint64_t> timeout_ms) const;
    Result<boost::json::value> run_js(std::string_view script) const;
    platform::runtime::Task<Result<platform::cdp::CallResult>> call_js_fn_with_timeout(
        std::string function_declaration, std::optional<std::uint64_t> timeout_ms) const;

    // Reading.
    Result<std::optional<std::string>> text() const;
    Result<std::optional<std::string>> html() const;
    Result<std::optional<std::string>> inner_html() const;
    Result<std::optional<boost::json::value>> property(std::string_view name) const;
    Result<std::optional<std::string>> attr(std::string_view name) const;
    Result<std::string> tag() const;

    // States.
    Result<bool> is_covered() const;
    Result<bool> is_enabled() const;
    Result<bool> is_displayed() const;
    Result<bool> is_in_viewport() const;
    Result<bool> is_alive() const;

    // One of the library's own fixed scripts, as a function body on the element, under the
    // element's script time-out. Unlike run_js there is no script-file rule, and a thrown
    // exception is a JavaScript failure.
    Result<boost::json::value> run_action_js(std::string_view body, const boost::json::array& args = {}) const;

    // Re-location (element/relocate.cpp). Element actions begin here; see
    // element::with_relocation for the whole pattern.
    // none: the element is connected and is used itself; otherwise the element found again by
    // its query path, for the one operation that asked (the caller's element never changes).
    Result<std::optional<Element>> resolved_for_operation() const;
    // Replays the query path; every step must match exactly one element.
    Result<Element> resolve_unique_query_path() const;

    // Look-up below the element (element/lookup.cpp). CSS through the element, XPath with the
    // element as context node through a batch of element markers. Both begin with re-location.
    Result<Element> find(std::string_view locator) const;
    Result<std::vector<Element>> find_all(std::string_view locator) const;
    // Elements only, in document order; "//a" runs as ".//a". Does not re-locate.
    Result<std::vector<Element>> find_all_by_xpath(std::string_view expression) const;
    // Marks what the script body returns with "quorvale-{n}-{i}", finds each mark again and
    // clears the batch (in the element's document and in its own tree, a shadow root included).
    Result<std::vector<Element>> collect_relative_elements(std::string_view script) const;
    Result<std::vector<Element>> resolve_marked_elements(const std::vector<std::string>& marks) const;
    Result<void> clear_markers(std::string_view batch) const;
    // The same, sent without waiting (after a marking or a clearing that was given up on).
    void clear_markers_later(std::string_view batch) const;

    // The element's shadow root, open, closed or user-agent; none when it has none. Not
    // re-located first (shadow_root/shadow_root.cpp).
    Result<std::optional<ShadowRoot>> shadow_root() const;

    // Attributes (element/attributes.cpp); both re-locate first.
    Result<void> set_attr(std::string_view name, std::string_view value) const;
    Result<void> remove_attr(std::string_view name) const;

    // Frame resolution (element/frames.cpp), for acting at the right point of the top-level
    // viewport. Nothing is written into the page and no page object is built.
    // The id of the frame whose document holds the element (an iframe element's own frame is the
    // one it sits in, not the one it shows). An element in no top-level frame whose owner can be
    // reached (a cross-origin parent, a document without window) fails with PageOperation
    // "resolve element frame id failed: ...".
    Result<std::string> element_frame_id() const;
    // The first corner of the frame owner's content box, in top-level viewport coordinates;
    // none when the owner has no box.
    Result<std::optional<std::pair<double, double>>> frame_owner_viewport_location(const std::string& frame_id) const;
    // Where the element's frame content starts in the top-level viewport: (0, 0) for the top
    // document; none when the frame's owner has no box (it is not rendered).
    Result<std::optional<std::pair<double, double>>> frame_viewport_offset() const;
    // Where a point of the element's own viewport (of size `viewport`, read from the page when
    // not given) is drawn in the top-level one: through the content quad of each frame owner on
    // the way up, so a scaled, rotated or skewed frame is pressed where it is drawn. None when an
    // owner on the way has no box, or one that covers no area.
    Result<std::optional<std::pair<double, double>>> viewport_point_in_top(
        std::pair<double, double> local, std::optional<std::pair<double, double>> viewport = std::nullopt) const;

    // Geometry and waits (element/geometry.cpp). Scripts under the element's script time-out,
    // in the element's own frame (no frame offset), without re-location. Corners run top-left,
    // top-right, bottom-right, bottom-left; none for a box without width or height.
    using Point = std::pair<double, double>;
    using Corners = std::vector<Point>;
    using TargetPoint = std::pair<std::int64_t, std::int64_t>;
    Result<std::optional<Corners>> rect_corners() const;           // page coordinates
    Result<std::optional<Corners>> rect_viewport_corners() const;  // viewport coordinates
    Result<bool> has_rect() const;
    Result<std::optional<Point>> rect_viewport_midpoint() const;
    Result<std::optional<Point>> rect_size() const;  // (width, height)
    // The rounded viewport point offset from the box's top-left corner, or its centre when no
    // offset is given.
    Result<TargetPoint> offset_target_point(std::optional<double> x_offset, std::optional<double> y_offset) const;
    // True once two samples 100 ms apart agree; false at the deadline or without a box. Never
    // raises on expiry.
    Result<bool> wait_until_stop_moving(std::uint64_t timeout_ms) const;
    // Polls every 50 ms. Expired: false, or Timeout "Element::wait_until() timed out after {ms} ms"
    // when the settings say so. A time-out of 0 makes exactly one check. A failed check counts as
    // hidden for wait_until_hidden; the other two fail at once where no later check can answer (the
    // tab or the element's document gone, its handle dropped, a dialog open) and ignore other
    // failures until the deadline.
    Result<bool> wait_until_hidden(std::uint64_t timeout_ms) const;
    Result<bool> wait_until_displayed(std::uint64_t timeout_ms) const;
    Result<bool> wait_until_not_covered(std::uint64_t timeout_ms) const;

    // Click and hover (element/pointer.cpp); all re-locate first. A click waits, within one
    // deadline, until the element has a box, stops moving (when `wait_stable`), is enabled and
    // displayed, and nothing else is at its click point; it must lie in the viewport. Then a real
    // press and release with the left button at its click point, in top-level viewport
    // coordinates; a press that reached something else is kept from the page and tried again
    // until the deadline, then fails naming what it reached; one that reached the element is not
    // tried again, and fails when its release or click went elsewhere or no click came of them.
    // An option of a select is toggled by script; an element that never gets a box is clicked by
    // script, unless the page took it out of its document meanwhile (detached). A script click
    // whose handler opened a dialog has happened: it succeeds.
    Result<void> click() const;
    Result<void> click_with_timeout(std::uint64_t timeout_ms) const;
    Result<void> click_with_options(bool by_js, std::optional<std::uint64_t> timeout_ms, bool wait_stable) const;
    // Scrolls into view, computes the point (the box's centre, 3 px below its top edge and top
    // border; or its top-left corner plus the offsets) plus the frame's offset, and clicks
    // `click_count` times.
    Result<void> click_at_runtime(std::optional<double> offset_x, std::optional<double> offset_y,
                                  element::MouseButton button, std::int32_t click_count) const;
    // A mouse move, press and release at the point; `click_number` is the click's place in its
    // series (its clickCount).
    Result<void> dispatch_mouse_click(TargetPoint point, element::MouseButton button, std::int32_t click_number) const;
    Result<void> scroll_to_see(element::ScrollMode mode) const;
    Result<void> hover() const;
    Result<void> hover_with_timeout(std::uint64_t timeout_ms) const;
    // With an offset the mouse goes to the box's top-left corner plus the offsets (and the
    // frame's offset); without, to the box's centre. What is at that point must be the element
    // (or one inside it), and the point in the viewport.
    Result<void> hover_with_offset_and_timeout(std::optional<double> offset_x, std::optional<double> offset_y,
                                               std::uint64_t timeout_ms) const;

    // Keyboard input (element/keyboard.cpp). One text is inserted in one command; a list is
    // typed entry by entry, its modifier words applied to the other entries. A file input gets
    // the text as paths, one per line.
    Result<void> input_with_options_and_timeout(ActionsInput input, bool clear, bool by_js, std::uint64_t timeout_ms) const;
    Result<void> input_keys_with_options_and_timeout(ActionsInput keys, bool clear, bool by_js,
                                                     std::uint64_t timeout_ms) const;
    // Scrolls into view, waits until the element is displayed, enabled, still and reachable,
    // then focuses it; an element that had no focus gets the caret after what it holds.
    // DialogOpened: a focus handler opened a dialog, and nothing more is done.
    Result<element::InputOutcome> prepare_for_keyboard_input(std::uint64_t timeout_ms) const;
    // Sets the value (or the text content) by script and fires input and change; no re-location.
    Result<void> set_text_value(std::string_view text) const;
    Result<void> clear_with_mode_and_timeout(element::ClearMode mode, std::uint64_t timeout_ms) const;
    Result<void> clear_with_mode(element::ClearMode mode) const;
    Result<void> clear_with_timeout(std::uint64_t timeout_ms) const;
    Result<void> clear() const;

    // Key presses (element/keys.cpp).
    // One key (a single character or a key name) is pressed, anything else typed; no re-location.
    Result<void> type_or_press(std::string_view value) const;
    // Re-locates, then the client presses the key to whatever has the focus, which must be the
    // element or one inside it (a known key only; an unknown one fails as the client says).
    Result<void> press_key(std::string_view key) const;
    // Raw key-down and key-up of the key's definition with the modifier mask; no re-location.
    Result<void> press_key_with_modifiers(std::string_view key, std::uint64_t modifiers) const;

    // Focus and submit (element/attributes.cpp); both re-locate first. Focus fails when a
    // handler passed the focus on. Submit goes through the form's requestSubmit, so its
    // validation and submit event run; a form that does not pass fails the call.
    Result<void> focus() const;
    Result<void> submit() const;

    // File inputs (element/file_input.cpp): the paths, made absolute against the working
    // directory, become the input's files. A path upload::check_upload_file refuses fails
    // before the element is looked at.
    Result<void> set_file_input_files(const UploadFilesInput& files) const;

private:
    Result<bool> state_script(std::string_view script, std::string_view label) const;
};

namespace element {

// Batch numbers of the element markers ("quorvale-{n}-{i}", "quorvale-{n}-frame-owner");
// process-wide, first value 1.
extern std::atomic<std::uint64_t> NEXT_MARKER_BATCH;
inline constexpr std::string_view kMarkerAttribute = "data-quorvale-marker";

// At most this many re-locations per operation: a node found again that is detached once more
// when the operation checks it is found again, up to this bound.
inline constexpr int kMaxRelocations = 3;

// The re-locating pattern of every element action: checks the element and runs `op` on it
// when it is connected; otherwise runs `op` on the element found again by its query path, which
// lives only for this call. A node that is detached again when checked is found again, at most
// kMaxRelocations times and not past the operation's deadline; then ElementDetached "element
// was detached again after {n} relocations". Re-location errors come back unchanged and `op` is
// not run. An operation with no deadline of its own runs, check, re-location and all, under one
// command time-out named by `label` (page::CommandTimeScope).
template <class F>
auto with_relocation(const Element& element, std::string_view label, F&& op)
    -> std::invoke_result_t<F&, const Element&> {
    std::optional<page::CommandTimeScope> own;
    if (!page::DeadlineScope::current()) own.emplace(std::string(label));
    const platform::runtime::Deadline deadline = page::DeadlineScope::current()->bound();
    auto checked = element.resolved_for_operation();
    if (!checked) return fail(std::move(checked.error()));
    if (!*checked) return op(element);
    Element current = std::move(**checked);
    for (int relocations = 1;; ++relocations) {
        auto again = current.resolved_for_operation();
        if (!again) return fail(std::move(again.error()));
        if (!*again) return op(current);
        if (relocations >= kMaxRelocations || deadline.expired()) {
            return fail(QuorvaleError::ElementDetached(
                settings::localized_fill(settings::template_text::relocation_exhausted, {relocations})));
        }
        current = std::move(**again);
    }
}

// An element's box in page coordinates: its size and its top-left corner; with the window's
// scroll offsets where the sample reads them (a look before an action).
struct BoxSample {
    double width = 0, height = 0, x = 0, y = 0;
    double scroll_x = 0, scroll_y = 0;
    bool operator==(const BoxSample&) const = default;
};

// What a look at an element asks for.
struct LookRequest {
    bool watch_motion = false;
    // The point whose occupant decides coverage: the press point of a click (the horizontal
    // centre, 3 px below the top edge and top border), else the box's centre (held inside the
    // viewport, as the covered check holds it, and inside the boxes that clip it).
    bool press_point = false;
    // Ready at that point: set up the press check in the element's window (read_press_check).
    bool arm = false;
    // Instead: the point this far from the box's top-left corner, rounded to the pixel the
    // pointer goes to. A press point, or one given here, must lie in the viewport too.
    std::optional<std::pair<double, double>> offset;
    // The still box is one that stayed so across two frames, not one: a key's smooth scroll
    // begins only a frame or so after the key has returned.
    bool two_frames = false;
};

// One look at an element before an action (element/readiness.cpp): the states of the single
// state scripts and the point, read together. With motion watched, `first` and `second` are the
// box in two consecutive animation frames (`framed`); a page that draws no frames, or a frame
// that runs in another process, gives only `first`, the box when asked. A page found hidden
// (behind another tab) is kept drawing from then on (platform::cdp::keep_drawing) and looked at
// again.
struct Readiness {
    bool box = false;
    bool enabled = false;
    bool displayed = false;
    bool in_viewport = false;  // the centre, and the press or offset point too
    bool covered = false;      // something else is at the point
    bool top_document = false;  // the element's window is the top one
    bool framed = false;
    bool hidden = false;   // the page was not shown
    bool focused = false;  // the element, or something inside it, had the focus
    bool armed = false;    // the press check is set up
    bool listens = true;   // the element's document runs listeners (the press check's among them)
    std::optional<std::string> hit;  // what is at the point, when covered
    std::optional<BoxSample> first, second;
    std::optional<std::pair<double, double>> point;  // the point tested, in the element's frame's viewport
    std::pair<double, double> viewport{0.0, 0.0};    // that viewport's size
};
Result<Readiness> read_readiness(const Element& element, LookRequest request);

// What the press check saw of the one press after it was armed: whether the element (or one
// inside it) received it, else what did. `seen`: the press reached the element's window; a
// press there that missed was kept from the page (none of its events reached a listener after
// the check's own). Unseen in the top window, what is at the point now decides; unseen in a
// frame, it landed outside the frame. A press that reached the element is no click of it when
// its release, or the click that follows, went elsewhere (the page moved the element or put
// something over it on the press): `release`, with `hit` what got it; `disabled` when the page
// disabled the element on the press, which then gets neither. Reading removes the check.
struct PressSeen {
    bool seen = false;
    bool reached = false;
    std::string hit;
    // Not read: a load of a new document began first (see below).
    bool loading = false;
    bool release = false;
    bool disabled = false;
    bool no_click = false;
};
// `loads`: subscribed to Page.frameStartedNavigating before the press. A load of a new document
// that the press began holds the reading back until its server answers; the reading is given up
// as soon as such a load begins.
Result<PressSeen> read_press_check(const Element& element, std::pair<double, double> local_point,
                                   platform::cdp::EventStream* loads = nullptr);
// In a document that cannot listen, read between a press and its release: whether the press
// reached the element (its :active chain), another element of the document, or none of it
// (`seen`: it went to another document, and nothing here came of it). `loads` as above.
Result<PressSeen> read_press_held(const Element& element, platform::cdp::EventStream& loads);
// Removes an armed check without waiting (an action that ends without pressing).
void drop_press_check(const Element& element);

// Whether a pointer move reached the element: armed before the move, read (and removed) after
// it; true when the pointer went onto the element or a descendant of it. `loads` as for the
// press check: none when a load of a new document began first.
Result<void> arm_hover_check(const Element& element);
// `local_point`: where the pointer went, in the element's viewport.
Result<std::optional<bool>> read_hover_check(const Element& element, std::pair<double, double> local_point,
                                             platform::cdp::EventStream& loads);

// Still: the box stood still across a frame (or across a pause where no frames are drawn).
// Moving: look again. Vanished: the box went. Pause: no frames are drawn; look again after
// MotionWatch::pause.
enum class Motion : std::uint8_t { Still, Moving, Vanished, Pause };
class MotionWatch {
public:
    Motion judge(const Readiness& look);
    static void pause();

private:
    std::optional<BoxSample> kept_;
};

// The client's scroll into view, without re-location (for an action that has re-located).
Result<void> scroll_into_view(const Element& element);
// Scrolls the element's window so that the element's box is centred vertically, at once.
Result<void> centre_in_view(const Element& element);
// Centres the element in every box that scrolls it, its window included, both ways, at once:
// what brings it out from under a fixed or sticky bar.
Result<void> uncover_in_view(const Element& element);

// The session of the page's tree that holds the owner element of a frame (element/frames.cpp):
// the parent of the frame's own session when the frame runs in a process of its own, else the
// session that runs the frame.
platform::cdp::Session frame_owner_session(const platform::cdp::Session& page, const std::string& frame_id);

// A point of the element's own viewport in the top-level one (Element::viewport_point_in_top),
// and what keeps it from the element's frame on the way: something of an outer document drawn
// over the frame there (`blocked` names it, as the readiness look names a cover; empty when the
// point is outside what is drawn of the frame, past the viewport's edge). The frames in the
// element's own document are the readiness look's to judge (element/frames.cpp).
struct PointInTop {
    std::optional<std::pair<double, double>> at;
    std::optional<std::string> blocked;
};
Result<PointInTop> reach_in_top(const Element& element, std::pair<double, double> local,
                                std::optional<std::pair<double, double>> viewport);

// Scrolls the owners of the frames that run the element's document in processes of their own
// into view, each in the document that holds it, the outermost first; nothing for an element
// of the page's own process.
Result<void> scroll_frame_owners_into_view(const Element& element);

// The list member at the 1-based index, the others released: index 0 fails with
// "{label}: index must be >= 1", an index past the end with the label itself.
Result<Element> nth_element_from_start(std::vector<Element> elements, std::size_t index, std::string_view label);

// PageOperation "element operation {label} failed: {error}".
QuorvaleError element_operation_error(std::string_view operation, const platform::cdp::Error& error);
QuorvaleError element_operation_error(std::string_view operation, std::string_view error);

// One element-level request under the command time-out, or under `cap_ms` when that is less.
template <class T>
platform::runtime::Task<Result<T>> run_element_future_with_cdp_timeout(platform::runtime::Task<platform::cdp::Result<T>> op,
                                                                        std::string operation,
                                                                        std::uint64_t cap_ms = page::kNoCap) {
    return page::run_with_cdp_timeout<T>(std::move(op), std::move(operation),
                                         [](std::string_view label, const platform::cdp::Error& e) {
                                             return element_operation_error(label, e);
                                         },
                                         {}, cap_ms);
}

// A look-up below an element under the command time-out; a failed look-up is ElementNotFound
// "element operation {label} failed: {error}", unless the connection or the session ended.
template <class T>
platform::runtime::Task<Result<T>> run_element_lookup_future_with_cdp_timeout(
    platform::runtime::Task<platform::cdp::Result<T>> op, std::string operation) {
    return page::run_with_cdp_timeout<T>(std::move(op), std::move(operation),
                                         [](std::string_view label, const platform::cdp::Error& e) {
                                             if (e.ended()) return element_operation_error(label, e);
                                             return QuorvaleError::ElementNotFound(
                                                 settings::element_operation_failed_message(label, e.display()));
                                         });
}

// The same for a page-level request an element operation makes (the mouse move).
template <class T>
platform::runtime::Task<Result<T>> run_element_page_future_with_cdp_timeout(
    platform::runtime::Task<platform::cdp::Result<T>> op, std::string operation) {
    return run_element_future_with_cdp_timeout<T>(std::move(op), std::move(operation));
}

// The events of a client request as an InputOutcome; other failures stay as they are.
template <class T>
platform::runtime::Task<platform::cdp::Result<InputOutcome>> input_outcome(
    platform::runtime::Task<platform::cdp::Result<T>> events) {
    auto sent = co_await std::move(events);
    if (sent) co_return InputOutcome::Delivered;
    if (sent.error().kind == platform::cdp::Error::Kind::DialogOpened) co_return InputOutcome::DialogOpened;
    co_return std::unexpected(std::move(sent.error()));
}

// An action's result from what its input events came to: a dialog that opened ends it with
// success.
inline Result<void> delivered(Result<InputOutcome> sent) {
    if (!sent) return fail(std::move(sent.error()));
    return {};
}

// One input command on the element's page through the page command runner.
Result<InputOutcome> dispatch_input(const Element& element, std::string label, std::string method,
                                    platform::cdp::Json params);
// A press (mouse button or key-down) and then its release, each one input command. Once the
// press has gone out its release follows, whatever became of the press: cut by the action's
// deadline, the release still goes, with a short limit of its own, and the press's error is
// the result. No release follows a press the browser refused, one that met a dialog already
// open, or one whose own handler opened a dialog (the page takes no release then). Ctrl-C while
// the press is answered ends the call at once and sends the release without waiting for it.
// `at_press`, when given, gets what the element's session knew of its documents around the
// press: the contexts ended once it was answered, and whether the main frame was leaving its
// document as it went out.
struct DocumentsAtPress {
    std::uint64_t contexts_ended = 0;  // FrameRegistry::contexts_ended
    bool main_frame_leaving = false;   // FrameRegistry::main_frame_leaving
    // For an element in a frame that runs in a renderer of its own: the context of that
    // renderer's own document (its session's root frame) at the look. Input still on its way to
    // a document the browser replaces is never answered; the click waits for it only until then.
    std::optional<std::int64_t> own_renderer_context;
    // For an element in a document that cannot listen: the loads its click watches, and what
    // read_press_held saw once the press was answered, before the release.
    platform::cdp::EventStream* held_loads = nullptr;
    std::optional<PressSeen> held;
};
DocumentsAtPress documents_now(const Element& element);
// DocumentsAtPress::own_renderer_context now; none for an element of the page's own renderer.
std::optional<std::int64_t> own_renderer_context(const Element& element);
bool own_renderer_document_gone(const Element& element, std::int64_t context);
// One input command of a click (already mapped to the action's errors), sent now and waited
// for until it answers or the document of `context` goes: none then, and its answer, should it
// come, is dropped. `in_scope`: the wait keeps to the thread's DeadlineScope.
Result<std::optional<InputOutcome>> dispatch_unless_replaced(const Element& element,
                                                             platform::runtime::Task<Result<InputOutcome>> command,
                                                             std::int64_t context, std::string_view label, bool in_scope);
Result<InputOutcome> press_and_release(const Element& element, const std::string& label, const std::string& method,
                                       platform::cdp::Json press, platform::cdp::Json release,
                                       DocumentsAtPress* at_press = nullptr);
// The key steps of typing (element/keys.cpp), with what they came to; the Element members of
// the same names drop it. Neither re-locates, except a single key pressed through the client.
Result<InputOutcome> dispatch_key_with_modifiers(const Element& element, std::string_view key, std::uint64_t modifiers);
Result<InputOutcome> dispatch_typing(const Element& element, std::string_view value);

// The deadline of a wait or an action: now plus the time-out, saturating (a time-out too large
// for the clock means no deadline). A time-out of 0 has passed once the first check is done, so
// it makes exactly one check.
platform::runtime::Deadline action_deadline(std::uint64_t timeout_ms);
// Whether the failure of a check of the element says its document is gone for good: the session
// of its frame ended, or its execution context was destroyed. No later check of it can answer.
bool document_gone(const Element& element, const QuorvaleError& error);
// A coordinate as a whole pixel: half away from zero, saturating, NaN as 0.
std::int64_t round_to_i64(double v);
// Whole milliseconds left, rounded down; 0 once passed; the largest value without deadline.
using page::remaining_ms;

// The input as a list of texts.
std::vector<std::string> select_input_values(const ActionsInput& input);

// Whether typing clears first: not for a lone line feed, U+E006 or U+E007.
bool should_clear_before_typing(std::string_view text);
bool should_clear_before_typing_sequence(const std::vector<std::string>& texts);

// Modifier words ("alt" 1, "ctrl"/"control" 2, "meta"/"cmd"/"command" 4, "shift" 8; whole
// entries, ASCII case-insensitive) become the mask; a key name stays one key; any other text
// gives one key per character.
std::pair<std::uint64_t, std::vector<std::string>> split_text_or_keys_with_modifiers(const std::vector<std::string>& texts);
// The Input.dispatchKeyEvent parameters of one key-down or key-up.
platform::cdp::Json build_key_event(const platform::cdp::KeyDef& key, std::uint64_t modifiers, bool key_up);

// File input paths: every entry split into its lines (a single-line entry kept as it is),
// each made absolute; the first failure ends it.
Result<std::vector<std::string>> normalize_file_input_paths(const UploadFilesInput& files);
std::vector<std::string> split_file_input_path_lines(std::string_view path);
Result<std::string> normalize_file_input_path(std::string_view path);

// The state scripts, in body form.
inline constexpr std::string_view kCoveredScript =
    "const rect = this.getBoundingClientRect(); if (!rect.width || !rect.height) { return false; } "
    "const x = Math.min(Math.max(rect.left + rect.width / 2, 0), window.innerWidth - 1); "
    "const y = Math.min(Math.max(rect.top + rect.height / 2, 0), window.innerHeight - 1); "
    "const root = this.getRootNode(); "
    "const top = root.elementFromPoint ? root.elementFromPoint(x, y) : document.elementFromPoint(x, y); "
    "return !!top && top !== this && !this.contains(top);";
// A form's controls stand in for its members of their names ("hidden", "disabled",
// "isConnected"): a form has no disabled of its own, and its hidden attribute and connection are
// read past them.
// A control of a disabled fieldset keeps its own disabled false, yet takes no input.
inline constexpr std::string_view kEnabledScript =
    "return !(this instanceof HTMLFormElement ? false : this.disabled) && "
    "!(typeof this.matches === 'function' && this.matches(':disabled'));";
// An element the page removed has an empty computed style, which would read as shown.
// Nothing inside a display:none or content-visibility:hidden ancestor is drawn, nor the content
// of a closed details or a child no slot of its host's open root takes, whatever their own style
// says; the walk goes up the rendered tree (slot, then host) and reads past a form's named
// controls.
inline constexpr std::string_view kDisplayedScript =
    "const get = (p, n) => Object.getOwnPropertyDescriptor(p, n).get; "
    "if (!get(Node.prototype, 'isConnected').call(this)) { return false; } "
    "const style = window.getComputedStyle(this); "
    "const hidden = this instanceof HTMLFormElement ? Element.prototype.hasAttribute.call(this, 'hidden') : this.hidden; "
    "if (style.visibility !== 'visible' || style.display === 'none' || hidden) { return false; } "
    "const slotOf = get(Element.prototype, 'assignedSlot'), parentOf = get(Node.prototype, 'parentNode'), "
    "rootOf = get(Element.prototype, 'shadowRoot'); "
    "for (let n = this; ; ) { const slot = slotOf.call(n); let up = slot || parentOf.call(n); "
    "if (!slot && up instanceof ShadowRoot) { up = up.host; } "
    "else if (!slot && up instanceof Element && rootOf.call(up)) { return false; } "
    "if (!(up instanceof Element)) { return true; } "
    "if (!slot && up instanceof HTMLDetailsElement && !up.open && "
    "Element.prototype.querySelector.call(up, ':scope > summary') !== n) { return false; } "
    "const s = window.getComputedStyle(up); "
    "if (s.display === 'none' || s.contentVisibility === 'hidden') { return false; } n = up; }";
inline constexpr std::string_view kInViewportScript =
    "const rect = this.getBoundingClientRect(); if (!rect.width || !rect.height) { return false; } "
    "const x = rect.left + rect.width / 2; const y = rect.top + rect.height / 2; "
    "return x >= 0 && y >= 0 && x <= window.innerWidth && y <= window.innerHeight;";
inline constexpr std::string_view kAliveScript =
    "return !!Object.getOwnPropertyDescriptor(Node.prototype, 'isConnected').get.call(this);";
// Whether the focus is in the element: the element itself or one inside it.
inline constexpr std::string_view kHoldsFocusScript =
    "const active = this.getRootNode().activeElement; return !!active && (active === this || this.contains(active));";
// Runs it on the element.
Result<bool> holds_focus(const Element& e);
// The key check of an action's next `keys` key-downs (element/keys.cpp): armed, it tells whether
// the focus is in the element now; a key-down that then arrives while it is not there (the page
// moved it on) is kept from the page, its default action too, and noted. Reading removes the
// check: false when such a key-down came. Left unread (a key's handler opened a dialog), it
// ends after those key-downs or the operation's time-out.
Result<bool> arm_key_check(const Element& e, std::uint32_t keys);
Result<bool> read_key_check(const Element& e);
// How long such a check of the page's events lives: what is left of the operation, with the
// slack of its last step (at most a minute).
std::uint64_t check_life_ms();
// One of the library's own scripts whose code may open a dialog (a script click, a submit), as
// a function body on the element under its script time-out: none when a dialog opened while it
// ran, so it has reached the page. A thrown exception is no failure here.
Result<std::optional<boost::json::value>> run_reaching_js(const Element& e, std::string_view body,
                                                          bool user_gesture = false);
// Focuses the element (no re-location). DialogOpened: its focus handler opened a dialog, so the
// focus has reached it.
Result<InputOutcome> focus_element(const Element& e);

// One thread at a time moves the tab's focus and acts where it put it (types, presses a key,
// clicks): another thread's focus between the two would take the text or the key elsewhere.
platform::cdp::SessionTurn focus_turn(const Element& e);
// Waits for it until the bound of the operation's deadline: the holder may be an action that this
// thread interrupted to run a signal handler, which goes on only once the handler is done.
Result<void> take_focus_turn(platform::cdp::SessionTurn& turn);
// The keyboard preparation of Element::prepare_for_keyboard_input, which takes the focus turn
// before it focuses the element; the caller keeps it for what it does there.
Result<InputOutcome> prepare_for_keyboard_input(const Element& e, std::uint64_t timeout_ms,
                                                platform::cdp::SessionTurn& turn);

}  // namespace element
}  // namespace quorvale
