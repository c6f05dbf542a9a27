#include "download/store.hpp"

#include <system_error>
#include <thread>

#include "platform/cdp/fields.hpp"

namespace quorvale::download {
namespace {

namespace rt = platform::runtime;
namespace cdp = platform::cdp;

// A download that has just completed is moved into the destination on a thread of its own: a
// copy to another file system may take long, and the runtime's workers must not wait for it.
void save_completed(const std::shared_ptr<DownloadShared>& shared, const std::string& guid) {
    std::optional<std::pair<DownloadInfo, Destination>> job;
    shared->update([&](DownloadManagerState& s) {
        auto it = s.downloads.find(guid);
        if (!s.destination || it == s.downloads.end()) return;
        job.emplace(it->second, *s.destination);
        ++s.saving;
    });
    if (!job) return;
    auto done = [shared, guid](std::expected<std::filesystem::path, std::string> saved) {
        shared->update([&](DownloadManagerState& s) {
            --s.saving;
            auto& info = s.downloads[guid];
            if (saved) {
                info.final_path = std::move(*saved);
            } else {
                info.save_error = std::move(saved.error());
            }
        });
    };
    try {
        std::thread([job = std::move(*job), done] { done(save_download(job.first, job.second)); }).detach();
    } catch (const std::system_error& e) {
        done(std::unexpected(std::string(e.what())));
    }
}

// Both events arrive in one queue, in the order the browser sent them, so a progress report
// is never applied before the begin event that came ahead of it.
rt::Task<void> record_downloads(std::shared_ptr<DownloadShared> shared, cdp::EventStream events) {
    std::optional<std::string> failure;
    for (;;) {
        auto event = co_await events.next();
        if (!event) break;
        Result<void> applied;
        if (event->method == "Browser.downloadWillBegin") {
            applied = on_download_will_begin(*shared, event->params());
        } else if (event->method == "Browser.downloadProgress") {
            const auto completed = [&] { return shared->read([](const auto& s) { return s.completion_order.size(); }); };
            const auto before = completed();
            applied = on_download_progress(*shared, event->params());
            if (applied && completed() > before) save_completed(shared, cdp::text_of(event->params(), "guid"));
        }
        if (!applied) {
            failure = applied.error().message();
            break;
        }
    }
    (void)mark_tracker_stopped(*shared, std::move(failure));
}

}  // namespace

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
