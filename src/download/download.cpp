/*
 * Turns the parameters of browser download events into changes on one shared record, and moves
 * finished files to their destination. Both event handlers read their fields first, then change
 * the record inside a single update, creating the entry if the guid is new. Moving a file touches
 * no shared state, so it can run on another thread while the caller keeps the `saving` count that
 * the wait watches.
 */
#include "download/download.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/json/value.hpp>

#include "platform/cdp/fields.hpp"
#include "platform/fs/files.hpp"

namespace quorvale::download {
namespace {

using platform::cdp::number_of;
using platform::cdp::text_of;

void append_once(std::vector<std::string>& list, const std::string& guid) {
    if (std::find(list.begin(), list.end(), guid) == list.end()) list.push_back(guid);
}

// The reference outlasts later insertions, since std::map never moves its nodes.
DownloadInfo& record_for(DownloadManagerState& s, const std::string& guid) {
    auto [it, inserted] = s.downloads.try_emplace(guid);
    if (inserted) {
        it->second.guid = guid;
        it->second.suggested_filename = guid;  // until the begin event names it
    }
    return it->second;
}

}  // namespace

std::uint64_t byte_count(double value) {
    // Written as a negated comparison because NaN compares false with everything; casting NaN or
    // an out-of-range double to an integer is undefined.
    if (!(value > 0.0)) return 0;  // NaN, negatives and zero
    // 2^64 exactly as a double; everything from there on saturates.
    constexpr double limit = 18446744073709551616.0;
    if (value >= limit) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

// A repeated begin event replaces the frame, URL and name but keeps the byte counts, the state and
// the guid's place in begin_order.
Result<void> on_download_will_begin(DownloadShared& shared, const boost::json::object& params) {
    const std::string guid = text_of(params, "guid");
    shared.update([&](DownloadManagerState& s) {
        DownloadInfo& info = record_for(s, guid);
        info.frame_id = text_of(params, "frameId");
        info.url = text_of(params, "url");
        info.suggested_filename = text_of(params, "suggestedFilename");
        append_once(s.begin_order, guid);
    });
    return {};
}

Result<void> on_download_progress(DownloadShared& shared, const boost::json::object& params) {
    const std::string guid = text_of(params, "guid");
    const std::string state = text_of(params, "state");
    const auto received = number_of(params, "receivedBytes");
    const auto total = number_of(params, "totalBytes");
    std::optional<std::string> path;
    if (const auto* v = params.if_contains("filePath"); v && v->is_string()) path = std::string(v->as_string());
    shared.update([&](DownloadManagerState& s) {
        DownloadInfo& info = record_for(s, guid);
        info.received_bytes = byte_count(received.value_or(0.0));
        info.total_bytes = byte_count(total.value_or(0.0));
        // A report without a path keeps the one an earlier report gave.
        if (path) info.file_path = *path;
        if (state == "completed") {
            if (info.state != "completed") {
                info.state = "completed";
                // The recording task starts a move when this list grows, so a repeated "completed"
                // report must not lengthen it.
                append_once(s.completion_order, guid);
            }
        } else {
            info.state = state;
        }
    });
    return {};
}

Result<void> mark_tracker_stopped(DownloadShared& shared, std::optional<std::string> error) {
    shared.update([&](DownloadManagerState& s) { s.last_error = std::move(error); });
    return {};
}

// A move already started works on its own copy of the old destination.
void set_destination(DownloadShared& shared, std::optional<Destination> destination) {
    shared.update([&](DownloadManagerState& s) { s.destination = std::move(destination); });
}

std::string saved_file_name(const DownloadInfo& info) {
    return platform::fs::sanitize_download_filename(info.suggested_filename).value_or("download");
}

std::expected<std::filesystem::path, std::string> save_download(const DownloadInfo& info, const Destination& destination,
                                                                const std::atomic<bool>* stop) {
    namespace stdfs = std::filesystem;
    const stdfs::path from = info.file_path ? stdfs::path(*info.file_path) : destination.from_dir / info.guid;
    // Only a file the browser saved where it was told to.
    std::error_code ec;
    // A failed comparison, such as a missing directory, also counts as no match: the file stays
    // put and its path is returned as a success.
    if (!stdfs::equivalent(from.parent_path(), destination.from_dir, ec)) return from;
    stdfs::create_directories(destination.dir, ec);
    if (ec) return std::unexpected(ec.message());
    auto moved = platform::fs::move_file(from, destination.dir / saved_file_name(info), destination.clash, stop);
    if (!moved) return std::unexpected(moved.error().message());
    // An empty optional means the move was skipped, so the file is still at `from`.
    return moved->value_or(from);
}

bool wait_for_saves(DownloadShared& shared, const tracker::WaitDeadline& deadline) {
    auto done = shared.wait(deadline, [](DownloadManagerState& s) -> std::optional<bool> {
        // An empty optional keeps the wait going.
        if (s.saving == 0) return true;
        return std::nullopt;
    });
    return done.has_value();
}

}  // namespace quorvale::download
