#pragma once

// The profile archive: which files of a browser profile are kept in step with the platform
// server, and the gzip-compressed GNU tar archive that carries them, built and read in memory.
// Failures are message texts for the user, passed to the UI unchanged.

#include <vk/engine/error.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vk::engine {

namespace archive_limits {
inline constexpr std::size_t max_files = 100'000;
inline constexpr std::uint64_t max_content_bytes = 268'435'456;  // 256 MiB, file contents summed
inline constexpr std::uint64_t max_stream_bytes = 335'544'320;   // 320 MiB of tar stream
inline constexpr std::uint64_t max_archive_bytes = 67'108'864;   // 64 MiB compressed
inline constexpr int pack_attempts = 5;
inline constexpr std::chrono::milliseconds first_retry_wait { 100 }; // doubled after each attempt
inline constexpr int gzip_level = 6;
} // namespace archive_limits

namespace archive_messages {
inline constexpr std::string_view path_not_text = "浏览器数据路径不是有效文本";
inline constexpr std::string_view path_invalid = "浏览器数据路径无效";
inline constexpr std::string_view too_many_files = "浏览器数据文件数量超过限制";
inline constexpr std::string_view content_too_large = "浏览器数据大小超过限制";
inline constexpr std::string_view file_changed = "浏览器文件在打包期间发生变化";
inline constexpr std::string_view archive_too_large = "浏览器数据压缩包超过大小限制";
inline constexpr std::string_view archive_size_invalid = "浏览器数据压缩包大小无效";
inline constexpr std::string_view entry_invalid = "浏览器数据压缩包路径或类型无效";
inline constexpr std::string_view size_mismatch = "浏览器文件大小校验失败";
inline constexpr std::string_view decompressed_too_large = "浏览器数据解压大小超过限制";
} // namespace archive_messages

// One file to pack: its path relative to the profile folder ("/"-separated UTF-8, also the entry
// name) and where it is on disk.
struct ProfileFile {
    std::string relative_path;
    std::filesystem::path full_path;
};

using ArchiveBytes = std::vector<std::uint8_t>;

// The bounds both sides enforce. Tests and benchmarks pass smaller ones; callers use the defaults.
struct ArchiveLimits {
    std::size_t max_files = archive_limits::max_files;
    std::uint64_t max_content_bytes = archive_limits::max_content_bytes;
    std::uint64_t max_stream_bytes = archive_limits::max_stream_bytes;
    std::uint64_t max_archive_bytes = archive_limits::max_archive_bytes;
};

struct PackOptions {
    ArchiveLimits limits;
    // Waits between attempts; replaced in tests so a retry schedule runs without waiting.
    std::function<void(std::chrono::milliseconds)> sleep;
    // Called once a file is open and before its content is copied; lets tests change the file
    // in the window the change checks guard.
    std::function<void(ProfileFile const&)> after_open;
};

// The keep-list: whether a path (relative, "/"-separated) belongs to the synchronised subset.
[[nodiscard]] bool is_synced_path(std::string_view relative_path, bool is_folder);

// Caches, model stores and the browser's single-instance files, never synchronised.
[[nodiscard]] bool is_excluded_path(std::string_view relative_path);

// The path rule both sides apply to entry names.
[[nodiscard]] bool is_valid_archive_path(std::string_view relative_path);

// The message for an I/O failure of the archive code: a missing file reads as a change of the
// profile (and makes the packer retry), anything else as the system's text.
[[nodiscard]] std::string pack_io_error_text(std::error_code ec);
[[nodiscard]] std::string pack_io_error_text(int errno_value);

// "sha256:" and 64 lowercase hexadecimal digits.
[[nodiscard]] std::string sha256_digest_text(std::span<std::uint8_t const> bytes);
[[nodiscard]] bool is_valid_digest_text(std::string_view text);

// Appends the synchronised files below `folder` (inside `profile_dir`) to `files`, never entering
// excluded folders or following links. Entries other than folders, regular files and links
// (pipes, sockets, devices) are skipped.
[[nodiscard]] MessageResult<> collect_profile_files(std::filesystem::path const& profile_dir,
    std::filesystem::path const& folder, std::vector<ProfileFile>& files, std::size_t max_files = archive_limits::max_files);

// Packs the synchronised files of a profile. Blocking: run it on the blocking pool.
[[nodiscard]] MessageResult<ArchiveBytes> pack_profile_archive(std::filesystem::path const& profile_dir);
[[nodiscard]] MessageResult<ArchiveBytes> pack_profile_archive(
    std::filesystem::path const& profile_dir, PackOptions const& options);

// Verifies and writes every entry below `destination` (folders 0700, files 0600, each file created
// new). Applies the path rule, not the keep-list. On failure, what was written stays for the
// caller to remove.
[[nodiscard]] MessageResult<> unpack_profile_archive(std::span<std::uint8_t const> archive,
    std::filesystem::path const& destination, ArchiveLimits const& limits = {});

} // namespace vk::engine
