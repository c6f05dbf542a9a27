// PNG captures of the viewport, the whole page or a rectangle, as bytes or into a file.
#include "page/operations.hpp"
#include "page/page.hpp"
#include "platform/cdp/turn.hpp"
#include "target/runner.hpp"

namespace quorvale {

namespace cdp = platform::cdp;

namespace {

// A capture beyond the viewport scrolls the page and resizes its viewport: a click's press and
// release must not straddle that.
bool moves_layout(const cdp::ScreenshotParams& p) { return p.full_page || p.capture_beyond_viewport.value_or(false); }

}  // namespace

Result<std::string> Page::screenshot_bytes(bool full_page, std::optional<Point> left_top,
                                           std::optional<Point> right_bottom) const {
    auto params = page::screenshot_params(full_page, left_top, right_bottom);
    if (!params) return fail(std::move(params.error()));
    const auto budget = page::command_budget();
    cdp::SessionTurn pointer(cdp_page_.session(), cdp::kPointerTurn);
    if (moves_layout(*params) && !pointer.take(budget.deadline))
        return fail(settings::timeout_error("capture screenshot", budget.ms));
    return page::block_on(*runtime_,
                          page::run_page_future_with_cdp_timeout<std::string>(
                              cdp::capture_screenshot(cdp_page_, std::move(*params)), "capture screenshot",
                              pointer.waited() ? budget.deadline : platform::runtime::Deadline{}),
                          "capture screenshot");
}

Result<void> Page::save_screenshot(const std::filesystem::path& path, bool full_page) const {
    cdp::ScreenshotParams params;
    params.format = "png";
    params.full_page = full_page;
    // Capture and write under one command time-out; a file that cannot be written is an I/O
    // failure naming it.
    auto failure = [path](std::string_view label, const cdp::Error& e) {
        if (e.kind == cdp::Error::Kind::Io) return QuorvaleError::Io(settings::screenshot_write_failed_message(path, e.message));
        return page::page_operation_error(label, e);
    };
    const auto budget = page::command_budget();
    cdp::SessionTurn pointer(cdp_page_.session(), cdp::kPointerTurn);
    if (moves_layout(params) && !pointer.take(budget.deadline))
        return fail(settings::timeout_error("save screenshot", budget.ms));
    auto done = page::block_on(*runtime_,
                               page::run_with_cdp_timeout<std::string>(cdp::save_screenshot(cdp_page_, std::move(params), path),
                                                                       "save screenshot", failure,
                                                                       pointer.waited() ? budget.deadline : platform::runtime::Deadline{}),
                               "save screenshot");
    if (!done) return fail(std::move(done.error()));
    return {};
}

}  // namespace quorvale
