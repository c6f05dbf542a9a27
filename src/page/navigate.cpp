// Navigation with load modes and retries, ready-state waits, history and reload.
#include <chrono>
#include <filesystem>
#include <limits>
#include <thread>

#include "browser/browser.hpp"
#include "page/page.hpp"
#include "page/runner.hpp"
#include "page/scripts.hpp"
#include "platform/url/url.hpp"
#include "settings.hpp"

#include <boost/json/serialize.hpp>

namespace quorvale {

namespace rt = platform::runtime;
namespace cdp = platform::cdp;
namespace fs = std::filesystem;

namespace {

void sleep_poll() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

QuorvaleError connect_timed_out(const std::string& target) {
    return QuorvaleError::Timeout(settings::page_connect_timed_out_message(target));
}

std::uint64_t ms_left(const rt::Deadline& d) {
    if (d.is_never()) return std::numeric_limits<std::uint64_t>::max();
    return page::remaining_timeout_ms(*d.time_point());
}

// The navigation record's counter moves when the main frame commits a new document (a new
// loader) or navigates within its document.
std::uint64_t navigation_seq(const NavigationShared& nav) {
    std::lock_guard lock(nav.mutex);
    return nav.state.navigation_seq;
}

// Waits until the navigation started after `before` has committed, so a ready-state poll never
// reads the old document's "complete".
bool wait_for_commit(const NavigationShared& nav, std::uint64_t before, const rt::Deadline& deadline) {
    for (;;) {
        if (navigation_seq(nav) != before) return true;
        if (deadline.expired()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace


Result<void> Page::goto_(const std::string& target) const {
    std::optional<std::uint64_t> diag_timeout;
    auto wrap = [&](QuorvaleError e) {
        ErrorDiagnostic d;
        d.operation = "goto";
        d.url = target;
        d.timeout_ms = diag_timeout;
        d.failure_reason = e.message();
        return fail(QuorvaleError::Diagnosed(std::move(e), std::move(d)));
    };
    std::uint64_t retries = 0, interval = 0;
    if (browser_) {
        Browser b = Browser::from_state(browser_);
        if (auto t = b.timeouts()) diag_timeout = t->page_load_ms;
        auto r = b.retry_times();
        if (!r) return wrap(std::move(r.error()));
        auto i = b.retry_interval_millis();
        if (!i) return wrap(std::move(i.error()));
        retries = *r;
        interval = *i;
    } else {
        diag_timeout = 30000;
    }
    auto mode = load_mode_value();
    if (!mode) return wrap(std::move(mode.error()));
    auto normalized = page::normalize_navigation_target(target);
    if (!normalized) return wrap(std::move(normalized.error()));
    const std::string& t = *normalized;

    std::optional<QuorvaleError> last;
    for (std::uint64_t attempt = 0;; ++attempt) {
        auto once = [&]() -> Result<void> {
            const bool web = page::is_web_target(t);
            std::uint64_t load_ms = 30000;
            if (browser_) {
                auto timeouts = Browser::from_state(browser_).timeouts();
                if (!timeouts) return fail(std::move(timeouts.error()));
                load_ms = timeouts->page_load_ms;
            }
            const auto deadline = rt::Deadline::after_ms(std::max<std::uint64_t>(load_ms, 1));
            const auto before = navigation_seq(*navigation_);
            auto committed = [&] { return wait_for_commit(*navigation_, before, deadline); };
            switch (static_cast<LoadMode::Value>(*mode)) {
                case LoadMode::Normal: {
                    if (auto ok = navigate_via_cdp(t); !ok) return ok;
                    if (!committed()) return fail(connect_timed_out(t));
                    auto loaded = wait_for_doc_loaded(load_ms);
                    if (!loaded) return fail(std::move(loaded.error()));
                    if (!*loaded) return fail(connect_timed_out(t));
                    if (!wait_for_dom_ready(ms_left(deadline))) return fail(connect_timed_out(t));
                    return {};
                }
                case LoadMode::Eager: {
                    if (web) {
                        if (auto ok = navigate_via_script(t); !ok) return ok;
                        if (!committed()) return fail(connect_timed_out(t));
                        if (!wait_for_ready_state_change(load_ms)) return fail(connect_timed_out(t));
                        (void)stop_loading();
                        if (!wait_for_dom_ready(ms_left(deadline))) return fail(connect_timed_out(t));
                        return {};
                    }
                    if (auto ok = navigate_via_cdp(t); !ok) return ok;
                    if (!committed()) return fail(connect_timed_out(t));
                    if (!wait_for_ready_state_change(load_ms)) return fail(connect_timed_out(t));
                    return {};
                }
                case LoadMode::None:
                default:
                    return web ? navigate_via_script(t) : navigate_via_cdp(t);
            }
        };
        auto outcome = once();
        if (outcome) return {};
        last = std::move(outcome.error());
        if (attempt >= retries) break;
        if (interval != 0) std::this_thread::sleep_for(std::chrono::milliseconds(interval));
    }
    return wrap(std::move(*last));
}

Result<void> Page::navigate_via_cdp(const std::string& target) const {
    auto done = page::block_on(*runtime_, page::run_page_future_with_cdp_timeout<page::Json>(cdp_page_.navigate(target), "navigate"),
                               "navigate");
    if (!done) return fail(std::move(done.error()));
    return {};
}

Result<void> Page::navigate_via_script(const std::string& target) const {
    auto script = page::navigation_script(target);
    if (!script) return fail(std::move(script.error()));
    // Evaluated directly, never read as a script file of that name.
    auto done = evaluate(*script);
    if (!done) return fail(std::move(done.error()));
    return {};
}

Result<std::string> Page::ready_state() const {
    auto v = evaluate("document.readyState");
    if (!v) return fail(std::move(v.error()));
    if (v->is_string()) return std::string(v->as_string());
    return fail(QuorvaleError::JavaScript(settings::value_did_not_return_message(
        "document.readyState", settings::expected_shape::a_string, boost::json::serialize(*v))));
}

Result<bool> Page::is_loading() const {
    auto s = ready_state();
    if (!s) return fail(std::move(s.error()));
    return *s != "complete";
}

Result<bool> Page::wait_for_doc_loaded(std::uint64_t timeout_ms) const {
    const auto deadline = rt::Deadline::after_ms(std::max<std::uint64_t>(timeout_ms, 1));
    for (;;) {
        if (auto s = ready_state(); s && *s == "complete") return true;
        if (deadline.expired()) break;
        sleep_poll();
    }
    if (settings::snapshot().raise_on_wait_timeout) {
        return fail(settings::timeout_error("Page::wait_for_doc_loaded()", timeout_ms));
    }
    return false;
}

bool Page::wait_for_ready_state_change(std::uint64_t timeout_ms) const {
    const auto deadline = rt::Deadline::after_ms(std::max<std::uint64_t>(timeout_ms, 1));
    for (;;) {
        if (auto s = ready_state(); s && (*s == "interactive" || *s == "complete")) return true;
        if (deadline.expired()) return false;
        sleep_poll();
    }
}

bool Page::wait_for_dom_ready(std::uint64_t timeout_ms) const {
    const auto deadline = rt::Deadline::after_ms(std::max<std::uint64_t>(timeout_ms, 1));
    for (;;) {
        if (html()) return true;
        if (deadline.expired()) return false;
        sleep_poll();
    }
}

Result<void> Page::stop_loading() const {
    auto done = page::block_on(*runtime_,
                               page::execute_page_command_async(cdp_page_, "Page::stop_loading()", "Page.stopLoading"),
                               "Page::stop_loading()");
    if (!done) return fail(std::move(done.error()));
    return {};
}

Result<bool> Page::back(std::int64_t steps) const {
    // Negating the smallest value would overflow; no history reaches that far back anyway.
    if (steps == std::numeric_limits<std::int64_t>::min()) return navigate_history(std::numeric_limits<std::int64_t>::max());
    return navigate_history(-steps);
}

Result<bool> Page::forward(std::int64_t steps) const { return navigate_history(steps); }

Result<bool> Page::navigate_history(std::int64_t delta) const {
    if (delta == 0) return true;
    const char* label = "Page::navigate_history()";
    auto history = page::block_on(*runtime_, page::execute_page_command_async(cdp_page_, label, "Page.getNavigationHistory"),
                                  label);
    if (!history) return fail(std::move(history.error()));
    std::int64_t current = 0;
    if (const auto* c = history->if_contains("currentIndex"); c && c->is_int64()) current = c->as_int64();
    const auto* entries = history->if_contains("entries");
    const std::size_t count = entries && entries->is_array() ? entries->as_array().size() : 0;
    // Magnitudes only: no step count overflows, and a step past either end gives false.
    const bool forward = delta > 0;
    const std::uint64_t steps = forward ? static_cast<std::uint64_t>(delta) : 0 - static_cast<std::uint64_t>(delta);
    auto target = page::history_target_index(current, forward, steps, count);
    if (!target) return false;
    const auto& entry = entries->as_array()[*target];
    const auto* id = entry.is_object() ? entry.as_object().if_contains("id") : nullptr;
    if (!id) return false;
    page::Json params;
    params["entryId"] = *id;
    auto done = page::block_on(*runtime_,
                               page::execute_page_command_async(cdp_page_, label, "Page.navigateToHistoryEntry",
                                                                std::move(params)),
                               label);
    if (!done) return fail(std::move(done.error()));
    return true;
}

Result<void> Page::refresh(bool ignore_cache) const {
    page::Json params;
    params["ignoreCache"] = ignore_cache;
    auto done = page::block_on(*runtime_,
                               page::execute_page_command_async(cdp_page_, "Page::refresh()", "Page.reload", std::move(params)),
                               "Page::refresh()");
    if (!done) return fail(std::move(done.error()));
    return {};
}

}  // namespace quorvale
