#pragma once
// The browser's download store: what Browser.downloadWillBegin and Browser.downloadProgress
// report, per guid, with the order downloads began and completed in. One task per browser
// writes it; nothing in the system reads it back (tests do, through the shared record).

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "error.hpp"
#include "platform/fs/files.hpp"
#include "tracker/shared.hpp"

namespace quorvale::download {

struct DownloadInfo {
    std::string guid;
    std::string frame_id;
    std::string url;
    std::string suggested_filename;
    std::string state = "inProgress";  // "inProgress", "completed" or "canceled" as reported
    std::uint64_t received_bytes = 0;
    std::optional<std::uint64_t> total_bytes;
    std::optional<std::string> file_path;
    // With a destination: where the completed file is once moved there (or left, when it was
    // not to be moved), or why it could not be moved.
    std::optional<std::filesystem::path> final_path;
    std::optional<std::string> save_error;

    bool operator==(const DownloadInfo&) const = default;
};

// Where completed downloads go: the browser saves them, named by guid, into `from_dir`; they
// are then moved into `dir` under their suggested names, clashes going as `clash` says.
struct Destination {
    std::filesystem::path from_dir;
    std::filesystem::path dir;
    platform::fs::Clash clash = platform::fs::Clash::Rename;
};

struct DownloadManagerState {
    std::map<std::string, DownloadInfo> downloads;
    std::vector<std::string> begin_order;       // each guid once, at its first begin event
    std::vector<std::string> completion_order;  // each guid once, when it first completes
    std::optional<std::string> last_error;      // the error that ended the task
    std::optional<Destination> destination;     // none: downloads stay where the browser saved them
    std::size_t saving = 0;                     // completed downloads being moved now
    bool ended = false;                         // the task has ended: nothing more is recorded
    std::uint64_t marks = 0;                    // marks the task has reached (see settle_downloads)
};

using DownloadShared = tracker::Shared<DownloadManagerState>;
class DownloadMoves;

// Byte counts arrive as doubles: NaN, negatives and zero give 0, fractions are cut,
// 2^64 and above saturate.
std::uint64_t byte_count(double value);

Result<void> on_download_will_begin(DownloadShared& shared, const boost::json::object& params);
Result<void> on_download_progress(DownloadShared& shared, const boost::json::object& params);
Result<void> mark_tracker_stopped(DownloadShared& shared, std::optional<std::string> error);

// Downloads that complete from now on are moved as `destination` says.
void set_destination(DownloadShared& shared, std::optional<Destination> destination);
// The name a completed download is saved under: its suggested name made safe as a server's
// name is (nothing outside the directory, at most 255 bytes), else "download".
std::string saved_file_name(const DownloadInfo& info);
// Moves the completed download into the destination, on the calling thread: the path the file
// has then (where it was when skipped, or when it is not in the browser's directory), or the
// error's text. A copy ends once `stop` is set, leaving the file where it was.
std::expected<std::filesystem::path, std::string> save_download(const DownloadInfo& info, const Destination& destination,
                                                                const std::atomic<bool>* stop = nullptr);
// Until no completed download is being moved, at most until the deadline; false when that
// passed first.
bool wait_for_saves(DownloadShared& shared, const tracker::WaitDeadline& deadline);

}  // namespace quorvale::download

namespace quorvale {
using download::DownloadInfo;
using download::DownloadShared;
}  // namespace quorvale
