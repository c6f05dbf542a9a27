// The download store's event handlers and the tracker's deadline wait.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include <boost/json/parse.hpp>

#include "download/download.hpp"

namespace quorvale {
namespace {

boost::json::object obj(const char* text) { return boost::json::parse(text).as_object(); }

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
