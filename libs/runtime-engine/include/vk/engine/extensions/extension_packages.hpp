#pragma once

// Extension packages the platform enables for an account: each is downloaded once, checked
// against its stated size and SHA-256, unpacked into the package store under that digest, and
// reused from there by every later launch. Blocking work throughout: run it on the blocking pool.

#include <vk/engine/error.hpp>
#include <vk/engine/types.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vk::engine {

namespace extension_limits {
inline constexpr std::uint64_t max_archive_bytes = 64ull << 20;
inline constexpr std::size_t max_entries = 10'000;
inline constexpr std::uint64_t max_unpacked_bytes = 256ull << 20;
inline constexpr std::chrono::seconds download_timeout { 120 };
inline constexpr unsigned max_redirects = 10;
} // namespace extension_limits

namespace extension_messages {
inline constexpr std::string_view digest_invalid = "校验值无效";
inline constexpr std::string_view size_invalid = "插件包大小无效";
inline constexpr std::string_view url_invalid = "下载地址无效";
inline constexpr std::string_view download_failed = "下载失败：";
inline constexpr std::string_view size_mismatch = "插件包大小不一致";
inline constexpr std::string_view verification_failed = "插件包校验失败";
inline constexpr std::string_view path_not_text = "插件包路径不是有效文本";
inline constexpr std::string_view entry_invalid = "插件包路径或类型无效";
inline constexpr std::string_view unpacked_too_large = "插件解压大小超过限制";
inline constexpr std::string_view path_invalid = "插件包路径无效";
inline constexpr std::string_view file_size_mismatch = "插件文件大小校验失败";
inline constexpr std::string_view manifest_missing = "插件包缺少 manifest.json";
} // namespace extension_messages

// The package store: "browser-extensions" in the application-data folder.
[[nodiscard]] MessageResult<std::filesystem::path> extension_store();

// Command prepare_browser_extensions, in `store`: the canonical folder of each package in the
// order given. A package whose folder already holds manifest.json costs no request. The first
// failure ends the command as "插件「name」加载失败：" + the step's text; packages prepared before
// it stay in the store.
[[nodiscard]] MessageResult<std::vector<std::string>> prepare_browser_extensions(
    std::filesystem::path const& store, std::vector<BrowserExtensionPackage> const& packages);

// What one package may unpack to: at most this many entries, all regular files, and this many
// content bytes in all.
struct UnpackLimits {
    std::size_t max_entries = extension_limits::max_entries;
    std::uint64_t max_unpacked_bytes = extension_limits::max_unpacked_bytes;
};

// Removes the staging folders (".staging-<pid>-<time>") in `store` that unpacks of ended
// programs left behind: those whose program is gone or, since this runs at start-up before any
// command, carries this program's own id from an earlier run. Links and other entries are left.
void cleanup_extension_staging(std::filesystem::path const& store);

// Unpacks a verified archive (gzip of a tar stream of regular files) into `package_folder` through
// a staging folder of its own in `store`, which never outlives the call. Another unpack of the same
// package that finished first counts as success. A path that occurs twice is refused.
[[nodiscard]] MessageResult<> unpack_extension_package(std::filesystem::path const& store,
    std::filesystem::path const& package_folder, std::span<std::uint8_t const> archive,
    UnpackLimits const& limits = {});

} // namespace vk::engine
