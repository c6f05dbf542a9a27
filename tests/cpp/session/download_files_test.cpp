// Saving downloads under names someone else chose: names cut to what a file name can hold, and
// files that take their name only once complete, as the clash rule says.
#include "platform/fs/files.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "platform/text/unicode.hpp"
#include "support/read_file.hpp"
#include "support/temp_dir.hpp"

namespace fs = quorvale::platform::fs;
namespace stdfs = std::filesystem;

namespace {

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

using quorvale::test::read_file;

std::vector<std::string> names_in(const stdfs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(DownloadFiles, NamesAreCutOnCharacterBoundariesKeepingTheExtension) {
    const std::string e_acute = "\xC3\xA9", euro = "\xE2\x82\xAC";
    struct Case {
        std::string name, want;
    };
    const Case cases[] = {
        {"report.pdf", "report.pdf"},
        {repeat("a", 255), repeat("a", 255)},
        {repeat("a", 5000) + ".txt", repeat("a", 251) + ".txt"},
        // 251 bytes left for the stem: 125 two-byte characters, never half of one
        {repeat(e_acute, 3000) + ".txt", repeat(e_acute, 125) + ".txt"},
        {"x" + repeat(euro, 300), "x" + repeat(euro, 84)},
        // so long an "extension" is no extension
        {"a." + repeat("b", 5000), "a." + repeat("b", 253)},
        {repeat("c", 300) + "." + repeat(e_acute, 10), repeat("c", 234) + "." + repeat(e_acute, 10)},
    };
    for (const auto& c : cases) {
        const auto got = fs::fit_name(c.name);
        EXPECT_EQ(got, c.want) << c.name.size();
        EXPECT_LE(got.size(), fs::kNameMax);
        EXPECT_EQ(quorvale::platform::text::utf8_lossy(got), got);
    }
    EXPECT_EQ(fs::numbered_name("report.pdf", 1), "report (1).pdf");
    const auto numbered = fs::numbered_name(repeat("a", 255) + ".txt", 12);
    EXPECT_EQ(numbered.size(), fs::kNameMax);
    EXPECT_TRUE(numbered.ends_with("a (12).txt"));
}

TEST(DownloadFiles, PartFilesTakeTheirNameOnlyWhenPlacedAndClashesGoAsAsked) {
    quorvale::test::TempDir tmp("qv-download-files");
    const auto dir = tmp.path();
    const auto target = dir / "r.txt";
    auto part = [&](std::string_view content) {
        auto f = fs::PartFile::create(dir);
        EXPECT_TRUE(f) << f.error().message();
        EXPECT_FALSE(f->write(content));
        return std::move(*f);
    };
    { auto dropped = part("dropped"); }
    EXPECT_TRUE(names_in(dir).empty());

    auto first = part("one");
    EXPECT_EQ(first.size(), 3u);
    ASSERT_EQ(names_in(dir).size(), 1u);
    EXPECT_TRUE(names_in(dir)[0].starts_with("."));  // hidden until complete
    EXPECT_EQ(first.place(target, fs::Clash::Rename).value(), target);
    EXPECT_EQ(part("two").place(target, fs::Clash::Rename).value(), dir / "r (1).txt");
    EXPECT_EQ(part("three").place(target, fs::Clash::Overwrite).value(), target);
    EXPECT_EQ(part("four").place(target, fs::Clash::Skip).value(), std::nullopt);
    EXPECT_EQ(read_file(target), "three");
    EXPECT_EQ(read_file(dir / "r (1).txt"), "two");
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"r (1).txt", "r.txt"}));
    auto into_dir = part("five").place(dir, fs::Clash::Overwrite);
    EXPECT_FALSE(into_dir);
    EXPECT_EQ(names_in(dir).size(), 2u);  // nothing left behind
    // a FIFO or device is never replaced by a plain file
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    auto over_fifo = part("six").place(dir / "fifo", fs::Clash::Overwrite);
    ASSERT_FALSE(over_fifo);
    EXPECT_EQ(over_fifo.error(), fs::not_a_regular_file());
    EXPECT_TRUE(stdfs::is_fifo(stdfs::symlink_status(dir / "fifo")));
    stdfs::remove(dir / "fifo");
    EXPECT_EQ(names_in(dir).size(), 2u);

    // A finished file moves under the clash rule, copied when it lies on another file system.
    const auto other = dir / "other";
    stdfs::create_directories(other);
    EXPECT_EQ(fs::move_file(dir / "r (1).txt", other / "r.txt", fs::Clash::Rename).value(), other / "r.txt");
    EXPECT_EQ(fs::move_file(target, other / "r.txt", fs::Clash::Skip).value(), std::nullopt);
    EXPECT_TRUE(stdfs::exists(target));
    EXPECT_EQ(fs::move_file(target, other / "r.txt", fs::Clash::Rename).value(), other / "r (1).txt");
    EXPECT_EQ(read_file(other / "r (1).txt"), "three");
    EXPECT_FALSE(stdfs::exists(target));

    struct stat shm, here;
    if (::stat("/dev/shm", &shm) == 0 && ::stat(dir.c_str(), &here) == 0 && shm.st_dev != here.st_dev &&
        ::access("/dev/shm", W_OK) == 0) {
        std::string name = "/dev/shm/qv-download-files-XXXXXX";
        ASSERT_TRUE(::mkdtemp(name.data()));
        const stdfs::path elsewhere = name;
        { std::ofstream(elsewhere / "far.bin") << "far"; }
        EXPECT_EQ(fs::move_file(elsewhere / "far.bin", other / "r.txt", fs::Clash::Overwrite).value(), other / "r.txt");
        EXPECT_EQ(read_file(other / "r.txt"), "far");
        EXPECT_FALSE(stdfs::exists(elsewhere / "far.bin"));
        stdfs::remove_all(elsewhere);
    }
    EXPECT_EQ(names_in(other), (std::vector<std::string>{"r (1).txt", "r.txt"}));
}

}  // namespace
