// Where an element's box is, and the waits that poll an element's state.
#include <cmath>
#include <limits>
#include <thread>

#include <boost/json/parse.hpp>

#include "element/element.hpp"
#include "element/script.hpp"
#include "platform/runtime/interrupt.hpp"
#include "settings.hpp"

namespace quorvale {

namespace json = boost::json;
namespace rt = platform::runtime;

namespace element {

rt::Deadline action_deadline(std::uint64_t timeout_ms) {
    if (timeout_ms == 0) return rt::Deadline::at(rt::Deadline::Clock::now());
    return rt::Deadline::after_ms(timeout_ms);
}

// A frame in another process that was removed or left for another site ends its session; a
// document that navigated takes its execution context with it; a renderer that went, its
// documents.
bool document_gone(const Element& e, const QuorvaleError& error) {
    if (e.cdp_element.page.session().ended() || e.cdp_element.page.session().crashed()) return true;
    return error.root().kind() == QuorvaleError::Kind::JavaScript &&
           error.message().find("Cannot find context with specified id") != std::string::npos;
}

std::int64_t round_to_i64(double v) {
    if (std::isnan(v)) return 0;
    v = std::round(v);
    if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

}  // namespace element

namespace {

constexpr std::string_view kPageCornersScript =
    "const rect = this.getBoundingClientRect(); if (!rect.width || !rect.height) { return null; } "
    "const scrollX = window.scrollX || document.documentElement.scrollLeft || 0; "
    "const scrollY = window.scrollY || document.documentElement.scrollTop || 0; "
    "return JSON.stringify([ [rect.left + scrollX, rect.top + scrollY], [rect.right + scrollX, rect.top + scrollY], "
    "[rect.right + scrollX, rect.bottom + scrollY], [rect.left + scrollX, rect.bottom + scrollY] ]);";
constexpr std::string_view kViewportCornersScript =
    "const rect = this.getBoundingClientRect(); if (!rect.width || !rect.height) { return null; } "
    "return JSON.stringify([ [rect.left, rect.top], [rect.right, rect.top], [rect.right, rect.bottom], "
    "[rect.left, rect.bottom] ]);";

constexpr std::string_view kWaitLabel = "Element::wait_until()";
constexpr auto kStatePoll = std::chrono::milliseconds(50);
constexpr auto kMovePoll = std::chrono::milliseconds(100);

QuorvaleError corners_parse_failure(std::string_view why) {
    return QuorvaleError::Serialization(settings::element_rect_corners_parse_failed_message(why));
}

Result<std::optional<Element::Corners>> read_corners(const Element& e, std::string_view script) {
    auto value = e.run_js_with_options(script, json::array{}, false, std::nullopt);
    if (!value) return fail(std::move(value.error()));
    if (value->is_null()) return std::optional<Element::Corners>{};
    if (!value->is_string())
        return fail(QuorvaleError::JavaScript(settings::element_rect_corners_unexpected_value_message(element::json_text(*value))));
    boost::system::error_code ec;
    const json::value parsed = json::parse(value->as_string(), ec);
    if (ec) return fail(corners_parse_failure(ec.message()));
    if (!parsed.is_array()) return fail(corners_parse_failure("expected an array of corners, got " + element::json_text(parsed)));
    Element::Corners corners;
    for (const auto& corner : parsed.as_array()) {
        if (!corner.is_array()) return fail(corners_parse_failure("expected a corner array, got " + element::json_text(corner)));
        for (const auto& c : corner.as_array())
            if (!c.is_number()) return fail(corners_parse_failure("expected a number, got " + element::json_text(c)));
        if (corner.as_array().size() != 2)
            return fail(QuorvaleError::JavaScript(settings::localized(settings::fixed_text::element_rect_corner_not_two_coordinates)));
        corners.emplace_back(corner.as_array()[0].to_number<double>(), corner.as_array()[1].to_number<double>());
    }
    return std::optional<Element::Corners>(std::move(corners));
}

// A list with fewer corners than a reader needs (a page that replaced the box or JSON
// functions) is an unexpected value, not a crash.
Result<void> need_corners(const Element::Corners& corners, std::size_t n) {
    if (corners.size() >= n) return {};
    json::array shown;
    for (const auto& [x, y] : corners) shown.push_back(json::array{x, y});
    return fail(QuorvaleError::JavaScript(settings::element_rect_corners_unexpected_value_message(element::json_text(shown))));
}

Result<bool> expired_wait(std::uint64_t timeout_ms) {
    if (settings::snapshot().raise_on_wait_timeout) return fail(settings::timeout_error(kWaitLabel, timeout_ms));
    return false;
}

// A handle whose remote object the browser dropped (its document went into the back-forward
// cache and came back) answers no later check either.
bool object_gone(const QuorvaleError& error) {
    return error.root().kind() == QuorvaleError::Kind::JavaScript &&
           error.message().find("Could not find object with given id") != std::string::npos;
}

// The loop of the displayed and not-covered waits.
Result<bool> wait_for_state(const Element& e, std::string_view script, std::string_view label, bool wanted,
                            std::uint64_t timeout_ms) {
    const auto deadline = element::action_deadline(timeout_ms);
    page::DeadlineScope scope(deadline, std::string(kWaitLabel), timeout_ms);
    for (;;) {
        auto value = e.run_js_with_options(script, json::array{}, false, std::nullopt);
        auto state = value ? element::value_as_bool(*value, label) : Result<bool>(fail(std::move(value.error())));
        if (state && *state == wanted) return true;
        // A page whose session ended, an element whose document is gone, or one whose renderer
        // an open dialog holds back, answers no later check either.
        if (!state && (deadline.expired() || rt::interrupted() || e.cdp_page.session().ended() ||
                       element::document_gone(e, state.error()) || object_gone(state.error()) ||
                       e.cdp_element.page.session().holding_dialog()))
            return fail(std::move(state.error()));
        if (deadline.expired()) return expired_wait(timeout_ms);
        std::this_thread::sleep_for(kStatePoll);
    }
}

}  // namespace

Result<std::optional<Element::Corners>> Element::rect_corners() const { return read_corners(*this, kPageCornersScript); }

Result<std::optional<Element::Corners>> Element::rect_viewport_corners() const {
    return read_corners(*this, kViewportCornersScript);
}

Result<bool> Element::has_rect() const {
    auto corners = rect_viewport_corners();
    if (!corners) return fail(std::move(corners.error()));
    return corners->has_value();
}

Result<std::optional<Element::Point>> Element::rect_viewport_midpoint() const {
    auto corners = rect_viewport_corners();
    if (!corners) return fail(std::move(corners.error()));
    if (!*corners) return std::optional<Point>{};
    const auto& c = **corners;
    if (auto ok = need_corners(c, 3); !ok) return fail(std::move(ok.error()));
    return std::optional<Point>(Point{(c[0].first + c[1].first) * 0.5, (c[0].second + c[2].second) * 0.5});
}

Result<std::optional<Element::Point>> Element::rect_size() const {
    auto corners = rect_corners();
    if (!corners) return fail(std::move(corners.error()));
    if (!*corners) return std::optional<Point>{};
    const auto& c = **corners;
    if (auto ok = need_corners(c, 3); !ok) return fail(std::move(ok.error()));
    return std::optional<Point>(Point{std::fabs(c[1].first - c[0].first), std::fabs(c[2].second - c[0].second)});
}

Result<Element::TargetPoint> Element::offset_target_point(std::optional<double> x_offset, std::optional<double> y_offset) const {
    const auto no_rect = [] { return QuorvaleError::PageOperation(settings::localized(settings::fixed_text::element_has_no_visible_rect)); };
    if (x_offset || y_offset) {
        auto corners = rect_viewport_corners();
        if (!corners) return fail(std::move(corners.error()));
        if (!*corners) return fail(no_rect());
        if (auto ok = need_corners(**corners, 1); !ok) return fail(std::move(ok.error()));
        const auto& c0 = (**corners)[0];
        return TargetPoint{element::round_to_i64(c0.first + x_offset.value_or(0)), element::round_to_i64(c0.second + y_offset.value_or(0))};
    }
    auto mid = rect_viewport_midpoint();
    if (!mid) return fail(std::move(mid.error()));
    if (!*mid) return fail(no_rect());
    return TargetPoint{element::round_to_i64((*mid)->first), element::round_to_i64((*mid)->second)};
}

Result<bool> Element::wait_until_stop_moving(std::uint64_t timeout_ms) const {
    const auto deadline = rt::Deadline::after_ms(std::max<std::uint64_t>(timeout_ms, 1));
    page::DeadlineScope scope(deadline, std::string(kWaitLabel), timeout_ms);
    using Sample = element::BoxSample;
    // Size and position from one read of the corners (as rect_size and rect_corners give them).
    auto sample = [this]() -> Result<std::optional<Sample>> {
        auto corners = rect_corners();
        if (!corners) return fail(std::move(corners.error()));
        if (!*corners) return std::optional<Sample>{};
        const auto& c = **corners;
        if (auto ok = need_corners(c, 3); !ok) return fail(std::move(ok.error()));
        return std::optional<Sample>(
            Sample{std::fabs(c[1].first - c[0].first), std::fabs(c[2].second - c[0].second), c[0].first, c[0].second});
    };
    auto kept = sample();
    if (!kept) return fail(std::move(kept.error()));
    if (!*kept) return false;
    for (;;) {
        if (deadline.expired()) return false;
        std::this_thread::sleep_for(kMovePoll);
        auto next = sample();
        if (!next) return fail(std::move(next.error()));
        if (!*next) return false;
        if (**next == **kept) return true;
        kept = std::move(next);
    }
}

Result<bool> Element::wait_until_hidden(std::uint64_t timeout_ms) const {
    const auto deadline = element::action_deadline(timeout_ms);
    page::DeadlineScope scope(deadline, std::string(kWaitLabel), timeout_ms);
    for (;;) {
        auto value = run_js_with_options(element::kDisplayedScript, json::array{}, false, std::nullopt);
        // A check that failed tells of an element gone, unless the page never answered it, an
        // open dialog holds the element's renderer back, or the page itself has gone: then it
        // tells nothing of the element. The session of a frame in another process that ended
        // while the page's lives took the frame's document with it.
        if (!value) {
            // A script time-out shorter than the wait: a busy page may answer the next check.
            const bool unanswered = value.error().root().kind() == QuorvaleError::Kind::Timeout;
            if (unanswered && !scope.ran_out() && !rt::interrupted() && !deadline.expired()) continue;
            const bool frame_went = cdp_element.page.session().ended() && !cdp_page.session().ended();
            if (unanswered || scope.ran_out() || rt::interrupted() || cdp_element.page.session().holding_dialog() ||
                (value.error().kind() == QuorvaleError::Kind::PageOperation && !frame_went))
                return fail(std::move(value.error()));
            return true;
        }
        auto displayed = element::value_as_bool(*value, "displayed");
        if (!displayed || !*displayed) return true;
        if (deadline.expired()) return expired_wait(timeout_ms);
        std::this_thread::sleep_for(kStatePoll);
    }
}

Result<bool> Element::wait_until_displayed(std::uint64_t timeout_ms) const {
    return wait_for_state(*this, element::kDisplayedScript, "displayed", true, timeout_ms);
}

Result<bool> Element::wait_until_not_covered(std::uint64_t timeout_ms) const {
    return wait_for_state(*this, element::kCoveredScript, "covered", false, timeout_ms);
}

}  // namespace quorvale
