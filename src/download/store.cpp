#include "download/store.hpp"

#include <algorithm>
#include <system_error>

#include "platform/cdp/fields.hpp"

namespace quorvale::download {
namespace {

namespace rt = platform::runtime;
namespace cdp = platform::cdp;

// Not a browser event: pushed by settle_downloads behind the events already queued.
constexpr const char* kMark = "quorvale.downloadStore.mark";
// What a move stopped by settle_downloads leaves as its record's error.
constexpr const char* kStopped = "the browser closed before its move into the download path ended";

// Both events arrive in one queue, in the order the browser sent them, so a progress report
// is never applied before the begin event that came ahead of it. No co_return inside the loop:
// g++ 12 mis-destroys loop locals on such exits.
rt::Task<void> record_downloads(std::shared_ptr<DownloadShared> shared, std::shared_ptr<DownloadMoves> moves,
                                cdp::EventStream events) {
    std::optional<std::string> error;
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
            if (applied && completed() > before) moves->start(shared, cdp::text_of(event->params(), "guid"));
        } else if (event->method == kMark) {
            shared->update([](DownloadManagerState& s) { ++s.marks; });
        }
        if (!applied) {
            error = applied.error().message();
            break;
        }
    }
    (void)mark_tracker_stopped(*shared, std::move(error));
    shared->update([](DownloadManagerState& s) { s.ended = true; });
}

}  // namespace

DownloadMoves::~DownloadMoves() {
    std::vector<Move> left;
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
        left.swap(moves_);
    }
    for (auto& m : left) {
        m.stop->store(true);
        m.thread.join();
    }
}

void DownloadMoves::start(const std::shared_ptr<DownloadShared>& shared, const std::string& guid) {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    std::erase_if(moves_, [](Move& m) {
        if (!m.done->load()) return false;
        m.thread.join();
        return true;
    });
    std::optional<std::pair<DownloadInfo, Destination>> job;
    shared->update([&](DownloadManagerState& s) {
        auto it = s.downloads.find(guid);
        if (!s.destination || it == s.downloads.end()) return;
        job.emplace(it->second, *s.destination);
        ++s.saving;
    });
    if (!job) return;
    // The thread never keeps the record alive: the record never owns a thread.
    auto record = [weak = std::weak_ptr<DownloadShared>(shared), guid](std::expected<std::filesystem::path, std::string> saved) {
        auto held = weak.lock();
        if (!held) return;
        held->update([&](DownloadManagerState& s) {
            --s.saving;
            auto& info = s.downloads[guid];
            if (saved) {
                info.final_path = std::move(*saved);
            } else {
                info.save_error = std::move(saved.error());
            }
        });
    };
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
        std::thread thread([job = std::move(*job), stop, done, record] {
            auto saved = save_download(job.first, job.second, stop.get());
            if (!saved && stop->load()) saved = std::unexpected(std::string(kStopped));
            record(std::move(saved));
            done->store(true);
        });
        moves_.push_back(Move{std::move(thread), std::move(stop), std::move(done), guid});
    } catch (const std::system_error& e) {
        record(std::unexpected(std::string(e.what())));
    }
}

std::vector<std::string> DownloadMoves::finish(DownloadShared& shared, const tracker::WaitDeadline& deadline) {
    (void)wait_for_saves(shared, deadline);
    std::vector<Move> left;
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
        left.swap(moves_);
    }
    std::vector<std::string> stopped;
    for (auto& m : left) {
        if (!m.done->load()) {
            m.stop->store(true);
            stopped.push_back(m.guid);
        }
    }
    for (auto& m : left) m.thread.join();
    return stopped;
}

Result<DownloadStore> attach_download_store(std::shared_ptr<rt::Runtime> runtime, const cdp::BrowserHandle& handle) {
    // Registration takes effect when subscribe returns and cannot fail or wait, so the command
    // time-out of the two registration steps ("register download begin listener",
    // "register download progress listener") can never run out here.
    return start_download_store(*runtime, handle.subscribe({"Browser.downloadWillBegin", "Browser.downloadProgress"}));
}

DownloadStore start_download_store(rt::Runtime& runtime, cdp::EventStream events) {
    DownloadStore store;
    store.shared = std::make_shared<DownloadShared>();
    store.moves = std::make_shared<DownloadMoves>();
    store.events = events.sender();
    store.task = runtime.spawn(record_downloads(store.shared, store.moves, std::move(events)));
    return store;
}

std::vector<DownloadInfo> settle_downloads(DownloadShared& shared, DownloadMoves& moves,
                                           const cdp::EventStream::Sender& events, bool until_end,
                                           const tracker::WaitDeadline& deadline) {
    // Everything the browser reported before now is in the queue ahead of the mark.
    const auto mark = shared.read([](const DownloadManagerState& s) { return s.marks; }) + 1;
    const bool marked = !until_end && events.push(cdp::Event{"", kMark, nullptr});
    (void)shared.wait(deadline, [&](DownloadManagerState& s) -> std::optional<bool> {
        if (s.ended || (marked && s.marks >= mark)) return true;
        return std::nullopt;
    });
    const auto stopped = moves.finish(shared, deadline);
    // A failed move leaves the only copy in the browser's directory, which goes with the close.
    return shared.read([&](const DownloadManagerState& s) {
        std::vector<DownloadInfo> cut;
        for (const auto& guid : s.completion_order) {
            auto it = s.downloads.find(guid);
            if (it == s.downloads.end() || it->second.final_path) continue;
            if (it->second.save_error || std::find(stopped.begin(), stopped.end(), guid) != stopped.end())
                cut.push_back(it->second);
        }
        return cut;
    });
}

}  // namespace quorvale::download
