#include "browser/file_io.hpp"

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

}  // namespace quorvale::launch::detail
