/*
 * Fits names to the file system's limit and brings files to their final name by rename, so that a
 * reader of that name finds either the old file or the finished new one. A PartFile goes through
 * create, write and place in that order; place syncs and closes it, then hands the temporary path
 * to place_at, which picks a name by the Clash rule and lets put do the rename. move_file tries
 * that rename directly and copies through a PartFile when the two paths are on different file
 * systems. write_file_whole also replaces through a PartFile, but writes straight into devices and
 * where permissions rule a part file out. Errors come back as error codes, and a PartFile that was
 * not placed removes its temporary file when it is destroyed.
 */
#include "platform/fs/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "platform/text/unicode.hpp"

namespace quorvale::platform::fs {

namespace {

// Counted with the dot, so at most 31 bytes may follow it; a longer tail is treated as part of the
// stem and may be cut.
constexpr std::size_t kMaxExtension = 32;

std::error_code last_error() { return {errno, std::generic_category()}; }

// The name's extension: from its last "." on, when that is not its first byte and short.
std::size_t extension_start(std::string_view name) {
    const auto dot = name.rfind('.');
    // Returning the size means "no extension": substr from there is empty and the whole name is
    // the stem. ".bashrc" has none, "a.tar.gz" has ".gz".
    if (dot == std::string_view::npos || dot == 0 || name.size() - dot > kMaxExtension) return name.size();
    return dot;
}

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The stem cut to `keep` bytes or fewer, at the start of a UTF-8 sequence.
std::string_view cut(std::string_view stem, std::size_t keep) {
    // Past this return keep is below the size, so stem[keep], the first byte to go, exists. For
    // "aé" (61 C3 A9) and keep 2, that byte is A9, a continuation, so keep drops to 1 and the
    // result is "a", not half a character.
    if (stem.size() <= keep) return stem;
    while (keep > 0 && continuation(stem[keep])) --keep;
    return stem.substr(0, keep);
}

std::string joined(std::string_view stem, std::string_view suffix, std::string_view extension, std::size_t max) {
    // The suffix and extension are kept whole and the stem pays for them: with a maximum of 255, "
    // (12)" and ".txt" leave it 246 bytes. The comparison below keeps the unsigned subtraction
    // from wrapping when they alone exceed the maximum; the stem is then empty.
    const std::size_t fixed = suffix.size() + extension.size();
    std::string out(cut(stem, max > fixed ? max - fixed : 0));
    out.append(suffix).append(extension);
    return out;
}

// Gives `from` the name `to`; without `replace`, EEXIST when `to` exists.
std::error_code put(const std::filesystem::path& from, const std::filesystem::path& to, bool replace) {
    if (replace) return ::rename(from.c_str(), to.c_str()) == 0 ? std::error_code() : last_error();
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    // These three errors mean that the kernel or file system does not know the flag. Others are
    // real answers, above all EEXIST, on which place_at tries its next name.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return last_error();
    // A file system without the flag: a second link cannot replace anything either.
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return {};
    }
    // EPERM and ENOTSUP come from file systems without hard links. The check that follows uses
    // lstat, so a symlink counts as taken even when it points nowhere.
    if (errno != EPERM && errno != ENOTSUP) return last_error();
    struct stat st;
    if (::lstat(to.c_str(), &st) == 0) return std::make_error_code(std::errc::file_exists);
    return ::rename(from.c_str(), to.c_str()) == 0 ? std::error_code() : last_error();
}

// Does not look for a free name first but tries to take one, and lets EEXIST from put move it on:
// "a.txt", then "a (1).txt", up to "a (9999).txt". A name that another process takes meanwhile is
// passed over the same way. Any other error ends the search, including the cross-device one that
// move_file waits for.
Placed place_at(const std::filesystem::path& from, const std::filesystem::path& target, Clash clash) {
    if (clash == Clash::Overwrite) {
        if (is_special_file(target)) return std::unexpected(not_a_regular_file());
        if (auto ec = put(from, target, true)) return std::unexpected(ec);
        return target;
    }
    const std::string name = target.filename().string();
    for (unsigned n = 0; n <= 9999; ++n) {
        const auto candidate = n == 0 ? target : target.parent_path() / numbered_name(name, n);
        const auto ec = put(from, candidate, false);
        if (!ec) return candidate;
        if (ec != std::errc::file_exists) return std::unexpected(ec);
        if (clash == Clash::Skip) return std::nullopt;
    }
    return std::unexpected(std::make_error_code(std::errc::file_exists));
}

class FsCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "quorvale.fs"; }
    std::string message(int) const override { return "not a regular file"; }
};

}  // namespace

std::error_code not_a_regular_file() {
    // Error codes compare their category by address, so there must be one instance for the whole
    // process. The value is 1 because 0 would read as success.
    static const FsCategory category;
    return {1, category};
}

bool is_special_file(const std::filesystem::path& path) {
    struct stat st;
    // A path that cannot be examined, a missing one for example, is not special, so an overwrite
    // of a name not yet in use goes ahead.
    if (::lstat(path.c_str(), &st) != 0) return false;
    return S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISSOCK(st.st_mode);
}

std::string fit_name(std::string_view name, std::size_t max_bytes) {
    if (name.size() <= max_bytes) return std::string(name);
    const auto dot = extension_start(name);
    // For "abcdef.txt" and a maximum of 8, the extension takes 4 bytes and the stem keeps 4, which
    // gives "abcd.txt".
    return joined(name.substr(0, dot), "", name.substr(dot), max_bytes);
}

std::string numbered_name(std::string_view name, unsigned n) {
    const auto dot = extension_start(name);
    // The number goes before the last extension: "a.tar.gz" with 1 becomes "a.tar (1).gz".
    return joined(name.substr(0, dot), " (" + std::to_string(n) + ")", name.substr(dot), kNameMax);
}

std::optional<std::string> sanitize_download_filename(std::string_view text) {
    std::string_view trimmed = platform::text::trim(text);
    if (trimmed.empty()) return std::nullopt;
    std::string name(trimmed);
    for (char& c : name)
        if (c == '/' || c == '\\') c = '_';
    // a name from a server must not be hidden, "." or ".."
    for (char& c : name) {
        // Stops at the first byte that is not a dot, so the dot of an extension stays. Since
        // slashes were replaced before, "../x" is ".._x" here and leaves as "___x".
        if (c != '.') break;
        c = '_';
    }
    // nor longer than a file name can be
    return fit_name(name);
}

std::expected<PartFile, std::error_code> PartFile::create(const std::filesystem::path& dir) {
    static std::atomic<std::uint64_t> counter{0};
    // A target without a directory part has an empty parent path; its part file then goes into the
    // current directory.
    const auto base = std::filesystem::path(dir.empty() ? "." : dir);
    for (int attempt = 0;; ++attempt) {
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        auto path = base / (".quorvale-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + "-" +
                            std::to_string(stamp % 1000000007) + ".part");
        // 0666 before the file-creation mask, as any other file the process makes
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return PartFile(fd, std::move(path));
        // O_EXCL makes open fail rather than share a file that exists. The counter has moved on by
        // the next attempt, so the next name differs; after 101 attempts the error is returned.
        if (errno != EEXIST || attempt >= 100) return std::unexpected(last_error());
    }
}

PartFile::PartFile(PartFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), size_(other.size_) {
    // A moved-from path may still hold its old text. Left there, the destructor of the source
    // would unlink the file that now belongs to this object.
    other.path_.clear();
}

PartFile& PartFile::operator=(PartFile&& other) noexcept {
    if (this != &other) {
        // Drops the file held so far before taking the other one; otherwise its descriptor would
        // leak and its temporary file would stay on disk.
        discard();
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
        other.path_.clear();
        size_ = other.size_;
    }
    return *this;
}

PartFile::~PartFile() { discard(); }

// Can be called in any state and more than once: the descriptor becomes -1 as it is closed, and an
// empty path, which place leaves after success, means there is nothing to unlink.
void PartFile::discard() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
}

std::error_code PartFile::write(std::string_view bytes) {
    if (fd_ < 0) return std::make_error_code(std::errc::bad_file_descriptor);
    // One write may take fewer bytes than asked, so the rest is offered again; a signal before any
    // byte was written just repeats the call. The size grows with what was really written, also
    // when a later round fails.
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
        size_ += static_cast<std::uint64_t>(n);
    }
    return {};
}

Placed PartFile::place(const std::filesystem::path& target, Clash clash) {
    if (fd_ < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    // A private file stays private when a new one takes its place.
    struct stat old {};
    // Read before the rename, after which the old file's mode is gone. fchmod is not subject to
    // the file-creation mask, so the bits arrive as they were.
    const bool keep_mode = clash == Clash::Overwrite && ::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    std::error_code ec;
    if (keep_mode && ::fchmod(fd_, old.st_mode & 07777) != 0) ec = last_error();
    // On disk before it gets its name, so that a crash never leaves the name on an empty file.
    if (!ec && ::fsync(fd_) != 0) ec = last_error();
    // Some file systems report a failed write as late as close, so its result counts too. The
    // exchange forgets the descriptor even on failure, so that discard does not close it a second
    // time.
    if (::close(std::exchange(fd_, -1)) != 0 && !ec) ec = last_error();
    if (ec) {
        discard();
        return std::unexpected(ec);
    }
    auto placed = place_at(path_, target, clash);
    // Two levels: an error, or success with no path when the file was skipped. Both leave the
    // temporary file without a use.
    if (placed && *placed) {
        path_.clear();  // it is the placed file now
    } else {
        discard();
    }
    return placed;
}

Placed move_file(const std::filesystem::path& from, const std::filesystem::path& target, Clash clash,
                 const std::atomic<bool>* cancel) {
    auto placed = place_at(from, target, clash);
    if (placed || placed.error() != std::errc::cross_device_link) return placed;
    // Another file system: a copy beside the target takes the name, then the original goes.
    struct stat st;
    // Spares a long copy whose result would be thrown away. The answer is not final, since place
    // below decides again when the copy is done.
    if (clash == Clash::Skip && ::lstat(target.c_str(), &st) == 0) return std::nullopt;
    auto part = PartFile::create(target.parent_path());
    if (!part) return std::unexpected(part.error());
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return std::unexpected(last_error());
    std::vector<char> buffer(1 << 20);
    std::error_code ec;
    for (;;) {
        // Asked before each block of 1 MiB, so a cancel takes effect after at most one more block.
        if (cancel && cancel->load()) {
            ec = std::make_error_code(std::errc::operation_canceled);
            break;
        }
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ec = last_error();
        if (n <= 0) break;
        if ((ec = part->write(std::string_view(buffer.data(), static_cast<std::size_t>(n))))) break;
    }
    ::close(in);
    // The part file's destructor removes the unfinished copy on this return.
    if (ec) return std::unexpected(ec);
    auto moved = part->place(target, clash);
    // The original goes last, and only when the copy has its name; after an error or a skip it is
    // still there.
    if (moved && *moved) ::unlink(from.c_str());
    return moved;
}

std::error_code write_file_atomically(const std::filesystem::path& target, std::string_view content) {
    auto part = PartFile::create(target.parent_path());
    if (!part) return part.error();
    if (auto ec = part->write(content)) return ec;
    auto placed = part->place(target, Clash::Overwrite);
    return placed ? std::error_code() : placed.error();
}

std::expected<std::filesystem::path, std::error_code> file_behind(const std::filesystem::path& path) {
    std::filesystem::path at = path;
    // Follows up to 40 links. A path that does not exist is no symlink and is returned as it is,
    // which lets a link name a file yet to be made.
    for (int hops = 0; hops <= 40; ++hops) {
        std::error_code ec;
        if (!std::filesystem::is_symlink(std::filesystem::symlink_status(at, ec))) return at;
        auto link = std::filesystem::read_symlink(at, ec);
        if (ec) return std::unexpected(ec);
        // A relative link counts from the directory of the link, not from the current one: "/a/b"
        // pointing to "c/d" leads to "/a/c/d".
        at = link.is_absolute() ? link : (at.has_parent_path() ? at.parent_path() : std::filesystem::path(".")) / link;
    }
    return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
}

namespace {

std::error_code write_in_place(const std::filesystem::path& path, std::string_view content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0) return last_error();
    std::error_code ec;
    // Non-blocking mode was wanted for the open alone. Left on, a write to a full pipe would fail
    // with EAGAIN instead of waiting for the reader.
    if (const int flags = ::fcntl(fd, F_GETFL); flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0)
        ec = last_error();
    while (!ec && !content.empty()) {
        const ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ec = last_error();
        else content.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0 && !ec) ec = last_error();
    return ec;
}

bool not_permitted(const std::error_code& ec) {
    return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

}  // namespace

std::error_code write_file_whole(const std::filesystem::path& path, std::string_view content) {
    // Links are resolved first because a rename onto a symlink would replace the link itself and
    // leave the file behind it unchanged.
    auto behind = file_behind(path);
    if (!behind) return behind.error();
    const std::filesystem::path& target = *behind;
    struct stat st;
    if (::stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        return write_in_place(target, content);
    auto part = PartFile::create(target.has_parent_path() ? target.parent_path() : std::filesystem::path("."));
    if (!part) return not_permitted(part.error()) ? write_in_place(target, content) : part.error();
    if (auto ec = part->write(content)) return ec;
    auto placed = part->place(target, Clash::Overwrite);
    // A directory may let us create a file and still refuse the rename over someone else's, as
    // sticky directories do. place has removed the part file by then, and content is still whole
    // for the second try.
    if (!placed && not_permitted(placed.error())) return write_in_place(target, content);
    return placed ? std::error_code() : placed.error();
}

}  // namespace quorvale::platform::fs
