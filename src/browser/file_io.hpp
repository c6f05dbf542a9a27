#pragma once
// Whole-file reads for the launch's own files (platform::fs writes them).

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace quorvale::launch::detail {

// The file's bytes, or the system's error (a directory gives EISDIR).
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

// A read that takes only a regular file of at most `limit` bytes (a FIFO, a device or a
// directory is refused without waiting on it).
struct BoundedRead {
    enum class Outcome { read, not_regular, too_large };
    Outcome outcome = Outcome::read;
    std::string content;
};
std::expected<BoundedRead, std::error_code> read_regular_file(const std::filesystem::path& path, std::size_t limit);

}  // namespace quorvale::launch::detail
