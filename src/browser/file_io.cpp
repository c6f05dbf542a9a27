#include "browser/file_io.hpp"

#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvale::launch::detail {
namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// Reads `fd` to its end into `content`, and closes it. False, with `content` cleared, when it
// would hold more than `limit` bytes (checked while reading: a file may grow after fstat).
std::expected<bool, std::error_code> read_to_end(int fd, std::string& content, std::size_t limit) {
    char buffer[65536];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            auto ec = last_error();
            ::close(fd);
            return std::unexpected(ec);
        }
        if (n == 0) break;
        if (content.size() + static_cast<std::size_t>(n) > limit) {
            ::close(fd);
            content.clear();
            return false;
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

}  // namespace

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    std::string content;
    auto read = read_to_end(fd, content, content.max_size());
    if (!read) return std::unexpected(read.error());
    return content;
}

std::expected<BoundedRead, std::error_code> read_regular_file(const std::filesystem::path& path, std::size_t limit) {
    // Non-blocking, so that opening a FIFO does not wait for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::unexpected(last_error());
    BoundedRead out;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        auto ec = last_error();
        ::close(fd);
        return std::unexpected(ec);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        out.outcome = BoundedRead::Outcome::not_regular;
        return out;
    }
    auto read = read_to_end(fd, out.content, limit);
    if (!read) return std::unexpected(read.error());
    if (!*read) out.outcome = BoundedRead::Outcome::too_large;
    return out;
}

std::error_code write_file_atomically(const std::filesystem::path& target, std::string_view content) {
    static std::atomic<unsigned> counter{0};
    // The replacement keeps the permission bits of the file it replaces (a private profile file
    // stays private); a new file gets the usual 0666 before the umask.
    struct stat old {};
    bool replacing = ::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    std::filesystem::path temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        std::string name = ".";
        name += target.filename().native();
        name += ".quorvale-";
        name += std::to_string(::getpid());
        name += '-';
        name += std::to_string(counter.fetch_add(1));
        name += ".tmp";
        temp = target;
        temp.replace_filename(name);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return last_error();
    }
    if (fd < 0) return std::make_error_code(std::errc::file_exists);
    std::error_code error;
    if (replacing && ::fchmod(fd, old.st_mode & 07777) != 0) error = last_error();
    std::size_t written = 0;
    while (!error && written < content.size()) {
        ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = last_error();
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    if (!error && ::fsync(fd) != 0) error = last_error();
    if (::close(fd) != 0 && !error) error = last_error();
    if (!error && ::rename(temp.c_str(), target.c_str()) != 0) error = last_error();
    if (error) ::unlink(temp.c_str());
    return error;
}

}  // namespace quorvale::launch::detail
