#include "download/store.hpp"

#include "settings.hpp"

namespace quorvale::download {
namespace {

namespace rt = platform::runtime;
namespace cdp = platform::cdp;

// Both events arrive in one queue, in the order the browser sent them, so a progress report
// is never applied before the begin event that came ahead of it.
rt::Task<void> record_downloads(std::shared_ptr<DownloadShared> shared, cdp::EventStream events) {
    for (;;) {
        auto event = co_await events.next();
        if (!event) {
            (void)mark_tracker_stopped(*shared, std::nullopt);
            co_return;
        }
        Result<void> applied;
        if (event->method == "Browser.downloadWillBegin") {
            applied = on_download_will_begin(*shared, event->params());
        } else if (event->method == "Browser.downloadProgress") {
            applied = on_download_progress(*shared, event->params());
        }
        if (!applied) {
            (void)mark_tracker_stopped(*shared, applied.error().message());
            co_return;
        }
    }
}

}  // namespace

QuorvaleError download_setup_error(std::string_view label, const cdp::Error& error) {
    return QuorvaleError::BrowserOperation(settings::download_setup_operation_failed_message(label, error.display()));
}

Result<std::pair<std::shared_ptr<DownloadShared>, rt::TaskHandle>> attach_download_store(
    std::shared_ptr<rt::Runtime> runtime, const cdp::BrowserHandle& handle) {
    // Registration takes effect when subscribe returns and cannot fail or wait, so the command
    // time-out of the two registration steps ("register download begin listener",
    // "register download progress listener") can never run out here.
    cdp::EventStream events = handle.subscribe({"Browser.downloadWillBegin", "Browser.downloadProgress"});
    auto shared = std::make_shared<DownloadShared>();
    rt::TaskHandle task = runtime->spawn(record_downloads(shared, std::move(events)));
    return std::make_pair(std::move(shared), std::move(task));
}

}  // namespace quorvale::download
