#pragma once
// Attaching the download store to a browser: subscription, shared record, recording task, and
// the moves of completed downloads into the destination.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "download/download.hpp"
#include "platform/cdp/browser.hpp"
#include "platform/runtime/runtime.hpp"

namespace quorvale::download {

// Each completed download is moved on a thread of its own: a copy to another file system may
// take long, and the runtime's workers must not wait for it. Every thread is joined: finished
// ones when the next starts, the others by finish(), at the latest on destruction.
class DownloadMoves {
public:
    DownloadMoves() = default;
    DownloadMoves(const DownloadMoves&) = delete;
    DownloadMoves& operator=(const DownloadMoves&) = delete;
    ~DownloadMoves();

    // Moves the completed download `guid` as the record's destination says (nothing without
    // one), recording where it went or why not.
    void start(const std::shared_ptr<DownloadShared>& shared, const std::string& guid);
    // Waits until no move runs, at most until `deadline`; stops what still runs then, joins every
    // thread and starts no more. The guids whose move was stopped.
    std::vector<std::string> finish(DownloadShared& shared, const tracker::WaitDeadline& deadline);

private:
    struct Move {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> stop;
        std::shared_ptr<std::atomic<bool>> done;
        std::string guid;
    };
    std::mutex mutex_;
    std::vector<Move> moves_;
    bool finished_ = false;
};

struct DownloadStore {
    std::shared_ptr<DownloadShared> shared;
    std::shared_ptr<DownloadMoves> moves;
    // Lets a mark follow the events already queued for the task.
    platform::cdp::EventStream::Sender events;
    platform::runtime::TaskHandle task;
};

// Subscribes to Browser.downloadWillBegin and Browser.downloadProgress on the browser's root
// (blocking the caller) and starts the task that records them. Sends no command: the launch
// or attach enables download events afterwards.
Result<DownloadStore> attach_download_store(std::shared_ptr<platform::runtime::Runtime> runtime,
                                            const platform::cdp::BrowserHandle& handle);
// The store over `events` (what attach_download_store subscribed to).
DownloadStore start_download_store(platform::runtime::Runtime& runtime, platform::cdp::EventStream events);

// Until what the browser reported before now is recorded and every download completed by then
// is moved, at most until `deadline`: with `until_end`, until the events have ended (the
// browser has gone), else until a mark sent behind those already queued has been reached.
// Moves still running at the deadline are stopped; no move starts afterwards. The records of
// the completed downloads that are not in the download path: their move failed or was stopped.
std::vector<DownloadInfo> settle_downloads(DownloadShared& shared, DownloadMoves& moves,
                                           const platform::cdp::EventStream::Sender& events, bool until_end,
                                           const tracker::WaitDeadline& deadline);

}  // namespace quorvale::download
