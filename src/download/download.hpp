#pragma once
// The browser's download store: what Browser.downloadWillBegin and Browser.downloadProgress
// report, per guid, with the order downloads began and completed in. One task per browser
// writes it; nothing in the system reads it back (tests do, through the shared record).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "error.hpp"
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

    bool operator==(const DownloadInfo&) const = default;
};

struct DownloadManagerState {
    std::map<std::string, DownloadInfo> downloads;
    std::vector<std::string> begin_order;       // each guid once, at its first begin event
    std::vector<std::string> completion_order;  // each guid once, when it first completes
    std::optional<std::string> last_error;      // the error that ended the task
};

using DownloadShared = tracker::Shared<DownloadManagerState>;

// Byte counts arrive as doubles: NaN, negatives and zero give 0, fractions are cut,
// 2^64 and above saturate.
std::uint64_t byte_count(double value);

Result<void> on_download_will_begin(DownloadShared& shared, const boost::json::object& params);
Result<void> on_download_progress(DownloadShared& shared, const boost::json::object& params);
Result<void> mark_tracker_stopped(DownloadShared& shared, std::optional<std::string> error);

}  // namespace quorvale::download

namespace quorvale {
using download::DownloadInfo;
using download::DownloadShared;
}  // namespace quorvale
