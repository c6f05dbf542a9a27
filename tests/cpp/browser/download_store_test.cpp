// The download store's event handlers, the moves of completed downloads and the tracker's
// deadline wait.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "download/download.hpp"
#include "download/store.hpp"
#include "browser_support.hpp"

namespace quorvale {
namespace {

boost::json::object obj(const char* text) { return boost::json::parse(text).as_object(); }

namespace fs = std::filesystem;

// Threads of this process but those on their way out: a joined thread can stay listed for a
// moment after the join returned.
std::size_t thread_count() {
    constexpr unsigned long kExiting = 0x4;  // the kernel's PF_EXITING
    std::size_t n = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "stat");
        const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto name_end = stat.rfind(')');
        if (name_end == std::string::npos) continue;  // gone meanwhile
        // after the name: state, parent, group, session, terminal, its group, then the flags
        std::istringstream fields(stat.substr(name_end + 1));
        std::string skipped;
        for (int i = 0; i < 6; ++i) fields >> skipped;
        unsigned long flags = 0;
        fields >> flags;
        if (!(flags & kExiting)) ++n;
    }
    return n;
}

TEST(DownloadStore, ByteCounts) {
    EXPECT_EQ(download::byte_count(-5), 0u);
    EXPECT_EQ(download::byte_count(0), 0u);
    EXPECT_EQ(download::byte_count(std::nan("")), 0u);
    EXPECT_EQ(download::byte_count(1024.9), 1024u);
    EXPECT_EQ(download::byte_count(1e20), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(download::byte_count(std::numeric_limits<double>::infinity()), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(download::byte_count(9007199254740992.0), 9007199254740992u);
}

TEST(DownloadStore, ProgressBeforeBeginThenBegin) {
    DownloadShared shared;
    ASSERT_TRUE(download::on_download_progress(
        shared, obj(R"({"guid":"g1","totalBytes":1024.9,"receivedBytes":-5,"state":"inProgress"})")));
    auto info = shared.read([](const auto& s) { return s.downloads.at("g1"); });
    EXPECT_EQ(info.suggested_filename, "g1");
    EXPECT_EQ(info.frame_id, "");
    EXPECT_EQ(info.url, "");
    EXPECT_EQ(info.received_bytes, 0u);
    EXPECT_EQ(info.total_bytes, 1024u);
    EXPECT_TRUE(shared.read([](const auto& s) { return s.begin_order.empty(); }));

    ASSERT_TRUE(download::on_download_will_begin(
        shared, obj(R"({"guid":"g1","frameId":"F","url":"http://x/a","suggestedFilename":"a.txt"})")));
    ASSERT_TRUE(download::on_download_will_begin(
        shared, obj(R"({"guid":"g1","frameId":"F2","url":"http://x/b","suggestedFilename":"b.txt"})")));
    shared.read([](const auto& s) {
        EXPECT_EQ(s.begin_order, std::vector<std::string>{"g1"});
        const auto& d = s.downloads.at("g1");
        EXPECT_EQ(d.frame_id, "F2");
        EXPECT_EQ(d.url, "http://x/b");
        EXPECT_EQ(d.suggested_filename, "b.txt");
        EXPECT_EQ(d.total_bytes, 1024u);  // kept from the progress event
    });
}

TEST(DownloadStore, CompletionListedOnceFilePathKept) {
    DownloadShared shared;
    download::on_download_will_begin(shared, obj(R"({"guid":"g","frameId":"F","url":"u","suggestedFilename":"n"})"));
    download::on_download_progress(
        shared, obj(R"({"guid":"g","totalBytes":10,"receivedBytes":4,"state":"inProgress","filePath":"/d/g"})"));
    download::on_download_progress(shared, obj(R"({"guid":"g","totalBytes":10,"receivedBytes":10,"state":"completed"})"));
    download::on_download_progress(shared, obj(R"({"guid":"g","totalBytes":1e20,"receivedBytes":10,"state":"completed"})"));
    shared.read([](const auto& s) {
        EXPECT_EQ(s.completion_order, std::vector<std::string>{"g"});
        const auto& d = s.downloads.at("g");
        EXPECT_EQ(d.state, "completed");
        EXPECT_EQ(d.file_path, "/d/g");
        EXPECT_EQ(d.total_bytes, std::numeric_limits<std::uint64_t>::max());
    });
    download::on_download_progress(shared, obj(R"({"guid":"g","totalBytes":10,"receivedBytes":10,"state":"canceled"})"));
    EXPECT_EQ(shared.read([](const auto& s) { return s.downloads.at("g").state; }), "canceled");
}

TEST(DownloadStore, StoppedKeepsRecordsAndSetsError) {
    DownloadShared shared;
    download::on_download_will_begin(shared, obj(R"({"guid":"g","frameId":"F","url":"u","suggestedFilename":"n"})"));
    ASSERT_TRUE(download::mark_tracker_stopped(shared, std::string("boom")));
    EXPECT_EQ(shared.read([](const auto& s) { return s.last_error; }), "boom");
    ASSERT_TRUE(download::mark_tracker_stopped(shared, std::nullopt));
    EXPECT_EQ(shared.read([](const auto& s) { return s.last_error; }), std::nullopt);
    EXPECT_EQ(shared.read([](const auto& s) { return s.downloads.size(); }), 1u);
}

// A download reported complete is moved out of the browser's directory before settling returns,
// whether the events ended (the browser went) or a mark sent behind them was reached. A copy
// still running at the deadline is stopped, leaves nothing in the download path and is
// reported; so is a move that failed, whose file would otherwise go with the browser's
// directory unnoticed. No mover thread is left either way. The copy that is cut reads from a
// pipe fed a byte at a time, so that it is still running whatever the scheduler does.
TEST(DownloadStore, SettlingMovesWhatCompletedAndStopsWhatRunsPastTheDeadline) {
    namespace cdp = platform::cdp;
    test::TempDir to;
    test::OtherFileSystemDir other(to.path());
    auto runtime = platform::runtime::Runtime::create(2).value();
    const std::string body(100u << 20, 'x');
    const struct Case {
        const char* name;
        bool until_end;
        bool cut;     // the deadline passes while the move runs
        bool broken;  // the download path is a file, so the move fails
    } cases[] = {{"events ended", true, false, false},
                 {"mark reached", false, false, false},
                 {"cut at the deadline", false, true, false},
                 {"move failed", false, false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Copies where another file system is at hand; else renames, which cannot be cut.
        const fs::path from = (other.path().empty() ? to.path() : other.path()) / (std::string(c.name) + " from");
        if (c.cut && other.path().empty()) continue;
        const fs::path dest = to.path() / c.name;
        fs::create_directories(from);
        if (c.broken) std::ofstream(dest) << "in the way";
        int feed = -1;
        std::jthread feeder;
        if (c.cut) {
            ASSERT_EQ(::mkfifo((from / "g").c_str(), 0600), 0);
            // Held open by the test: the copy never sees the end of it.
            feed = ::open((from / "g").c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(feed, 0);
            feeder = std::jthread([feed](std::stop_token fed) {
                while (!fed.stop_requested()) {
                    (void)!::write(feed, "x", 1);
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            });
        } else {
            std::ofstream(from / "g") << body;
        }

        cdp::EventStream events;
        auto sender = events.sender();
        auto store = download::start_download_store(*runtime, std::move(events));
        download::set_destination(*store.shared, download::Destination{from, dest, platform::fs::Clash::Rename});
        const auto threads = thread_count();
        auto push = [&](const char* method, std::string params) {
            sender.push(cdp::Event{"", method, std::make_shared<const cdp::Json>(obj(params.c_str()))});
        };
        push("Browser.downloadWillBegin", R"({"guid":"g","frameId":"F","url":"u","suggestedFilename":"big.bin"})");
        push("Browser.downloadProgress", R"({"guid":"g","totalBytes":1,"receivedBytes":1,"state":"completed","filePath":)" +
                                             boost::json::serialize(boost::json::value((from / "g").string())) + "}");
        auto deadline = tracker::deadline_after_ms(30000);
        if (c.cut) {
            ASSERT_TRUE(store.shared->wait(deadline, [](const download::DownloadManagerState& s) -> std::optional<bool> {
                if (s.saving == 1) return true;
                return std::nullopt;
            }));
            deadline = tracker::deadline_after_ms(1);
        }
        if (c.until_end) sender.close();
        auto unsaved = download::settle_downloads(*store.shared, *store.moves, sender, c.until_end, deadline);
        EXPECT_EQ(thread_count(), threads);
        if (feeder.joinable()) {
            feeder.request_stop();
            feeder.join();
            ::close(feed);
        }
        const auto info = store.shared->read([](const download::DownloadManagerState& s) { return s.downloads.at("g"); });
        if (c.broken) {
            ASSERT_EQ(unsaved.size(), 1u);
            EXPECT_EQ(unsaved.front().guid, "g");
            EXPECT_TRUE(unsaved.front().save_error);
            EXPECT_FALSE(info.final_path);
            EXPECT_EQ(fs::file_size(from / "g"), body.size());
        } else if (c.cut) {
            ASSERT_EQ(unsaved.size(), 1u);
            EXPECT_EQ(unsaved.front().guid, "g");
            EXPECT_TRUE(unsaved.front().save_error);
            EXPECT_FALSE(info.final_path);
            EXPECT_TRUE(fs::is_empty(dest));  // not even a part file
            EXPECT_TRUE(fs::is_fifo(from / "g"));  // the original stays
        } else {
            EXPECT_TRUE(unsaved.empty());
            EXPECT_EQ(info.final_path, dest / "big.bin") << info.save_error.value_or("");
            EXPECT_EQ(fs::file_size(dest / "big.bin"), body.size());
            EXPECT_FALSE(fs::exists(from / "g"));
        }
        store.task.abort();
    }
}

TEST(TrackerWait, WakesOnChangeAndGivesUpAtDeadline) {
    DownloadShared shared;
    auto completed = [](download::DownloadManagerState& s) -> std::optional<std::string> {
        if (s.completion_order.empty()) return std::nullopt;
        return s.completion_order.front();
    };
    // Deadline already passed and nothing there: gives up at once.
    EXPECT_EQ(shared.wait(tracker::deadline_after_ms(0), completed), std::nullopt);

    std::thread writer([&] {
        download::on_download_progress(shared, obj(R"({"guid":"w","totalBytes":1,"receivedBytes":1,"state":"completed"})"));
    });
    EXPECT_EQ(shared.wait(tracker::deadline_after_ms(60000), completed), "w");
    writer.join();
    // A condition that holds already returns without sleeping, even with no deadline.
    EXPECT_EQ(shared.wait(std::nullopt, completed), "w");
}

TEST(TrackerWait, HugeTimeoutMeansNoDeadline) {
    EXPECT_EQ(tracker::deadline_after_ms(std::numeric_limits<std::uint64_t>::max()), std::nullopt);
    EXPECT_TRUE(tracker::deadline_after_ms(1000).has_value());
}

}  // namespace
}  // namespace quorvale
