#pragma once
// Files saved under names that someone else chose: names cut to what the file system takes, and
// files that appear under their final name only once they are complete, replacing an existing
// file only when asked to.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace quorvale::platform::fs {

// The most bytes one path component may have on Linux.
inline constexpr std::size_t kNameMax = 255;

// At most `max_bytes` bytes of the name: the end of its stem goes, never in the middle of a
// UTF-8 sequence, and its extension (the last "." and up to 32 bytes after it) stays.
std::string fit_name(std::string_view name, std::size_t max_bytes = kNameMax);
// "stem (n).ext", fitted.
std::string numbered_name(std::string_view name, unsigned n);
// A name someone else suggested for a download, made safe to save under: trimmed, none when
// nothing is left; "/" and "\" become "_", and so do leading dots; then fitted.
std::optional<std::string> sanitize_download_filename(std::string_view text);

// What saving does when the target exists: take the first free "name (n)", replace it, or
// leave it and save nothing.
enum class Clash : std::uint8_t { Rename, Overwrite, Skip };

using Placed = std::expected<std::optional<std::filesystem::path>, std::error_code>;

// "not a regular file": what replacing a FIFO, device or socket gives. Such a node is never
// replaced: renaming over /dev/null would leave a plain file in its place.
std::error_code not_a_regular_file();
// The path names a FIFO, device or socket (not through a symlink).
bool is_special_file(const std::filesystem::path& path);

// A file being written in a directory under a hidden temporary name. It gets its final name
// from place(); until then nobody sees it under that name, and it is removed if it never does.
class PartFile {
public:
    // The directory must exist.
    static std::expected<PartFile, std::error_code> create(const std::filesystem::path& dir);
    PartFile(PartFile&& other) noexcept;
    PartFile& operator=(PartFile&& other) noexcept;
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;
    ~PartFile();

    std::error_code write(std::string_view bytes);
    std::uint64_t size() const { return size_; }
    // Syncs and closes the file and gives it the name `target` (in the same directory) as
    // `clash` says: the path it now has, none when skipped (the file is then removed). A
    // regular file it replaces hands on its permission bits.
    Placed place(const std::filesystem::path& target, Clash clash);

private:
    PartFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    void discard();

    int fd_ = -1;
    std::filesystem::path path_;
    std::uint64_t size_ = 0;
};

// Moves a complete file to `target` as `clash` says, copying it when the two lie on different
// file systems: the path it now has, none when skipped (the file then stays where it was).
// A copy stops, leaving nothing behind, once `cancel` is set (ECANCELED).
Placed move_file(const std::filesystem::path& from, const std::filesystem::path& target, Clash clash,
                 const std::atomic<bool>* cancel = nullptr);

// Replaces (or creates) `target` with `content` through a part file beside it, so that a
// failure never leaves a half-written file. Fails when the target's directory does not exist.
std::error_code write_file_atomically(const std::filesystem::path& target, std::string_view content);

// Where a write to `path` lands: through symlinks to the file they name (which need not exist
// yet), as opening the path for writing would go; ELOOP for a chain that never ends.
std::expected<std::filesystem::path, std::error_code> file_behind(const std::filesystem::path& path);

// Writes `content` to `path` as opening it for writing would (through symlinks, missing
// directories not made), but so that a failure (a full disk, say) leaves what was there whole
// and nothing under the name: a regular file is replaced through a part file and keeps its
// permission bits. A FIFO or device is written straight, opened without blocking (a FIFO that
// nobody reads fails at once, ENXIO); so is a file where no part file can be made or placed
// (a directory we may not write to).
std::error_code write_file_whole(const std::filesystem::path& path, std::string_view content);

}  // namespace quorvale::platform::fs
