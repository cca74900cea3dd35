#pragma once

// The program's version facts and the release check's pieces: the manifest URL the platform
// server is asked at, and the reading of the manifest it answers.

#include "startup/app_handle.hpp"
#include "updater/semver.hpp"
#include "dispatch/text_result.hpp"

#include <vk/core/async_runtime.hpp>
#include <vk/core/json.hpp>

#include <array>
#include <compare>
#include <expected>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vk::desktop {

namespace update_texts {
inline constexpr std::string_view no_auto_update = "此安装包未配置自动更新，请手动下载安装";
inline constexpr std::string_view bad_release_id = "版本标识无效";
inline constexpr std::string_view https_required = "更新服务必须使用 HTTPS";
inline constexpr std::string_view os_version_unreadable = "无法读取 Linux 系统版本";
inline constexpr std::string_view no_release = "该更新已撤回、暂停或当前版本已改变，请重新检查";
inline constexpr std::string_view fetch_failed = "Could not fetch a valid release JSON from the remote";
inline constexpr std::string_view no_extract_path = "Failed to determine updater package extract path.";
} // namespace update_texts

inline constexpr std::string_view platform_name = "linux-x64";
// Tried in this order: the install tarball first, then the plain platform entry.
inline constexpr std::array<std::string_view, 2> manifest_platform_keys { "linux-x86_64-tgz", "linux-x86_64" };
inline constexpr std::string_view manifest_path = "desktop-updates/manifest";

struct DesktopUpdateInfo {
    std::string version;
    std::string platform;
    std::string os_version;
    std::string browser_runtime_version;
    bool auto_update_supported = false;
};
[[nodiscard]] core::ordered_json to_json(DesktopUpdateInfo const& info);

// "major.minor.patch" from a kernel release such as "6.1.0-18-amd64"; a missing part is 0.
[[nodiscard]] TextResult<std::string> os_version_from_release(std::string_view release);
// The running kernel's, from uname().
[[nodiscard]] TextResult<std::string> linux_version();

// The "id" of browser-runtime/vellumkite-runtime.json in the resource folder; "" whenever it
// cannot be had.
[[nodiscard]] std::string read_browser_runtime_version(std::filesystem::path const& resource_dir);

// True when the key has something besides white space.
[[nodiscard]] bool auto_update_supported(std::string_view public_key);

[[nodiscard]] DesktopUpdateInfo collect_update_info(AppHandle const& app);

// "https://<platform host>/api/v1".
[[nodiscard]] std::string platform_api_base();

// <api_base>/<path>?platform=…&version=…&osVersion=…&releaseId=…, form-encoded. The release id must
// be a UUID in one of its four forms and is sent as given.
[[nodiscard]] TextResult<std::string> release_manifest_url(std::string_view api_base,
    std::string_view path, std::string_view release_id, std::string_view program_version,
    TextResult<std::string> const& os_version);

// Strict RFC 3339 date-time ("2024-05-01T12:00:00Z", offsets and fractions allowed).
[[nodiscard]] core::Result<void> check_rfc3339(std::string_view text);

// Semantic-version order including build metadata as the last key, as release manifests are ranked.
[[nodiscard]] std::strong_ordering compare_release_versions(SemVer const& a, SemVer const& b);

struct UpdateRelease {
    std::string version; // without leading "v"s
    std::string current_version;
    std::optional<std::string> date; // as given, checked as RFC 3339
    std::optional<std::string> body;
    std::string download_url;
    std::string signature;
    core::json raw_json;
};

// Reads a manifest and picks this platform's package. Nothing when the release is not newer than
// `current`; a missing platform entry is an error even then.
[[nodiscard]] TextResult<std::optional<UpdateRelease>> read_release_manifest(
    core::json const& manifest, SemVer const& current);

// What the release check and the download reach beyond their arguments. The program uses the
// built-in values; tests point them at a fake server.
struct UpdaterSettings {
    std::string api_base;
    std::string public_key; // base64 of a minisign public-key file; blank: no automatic update
    std::string program_version;
    std::function<TextResult<std::string>()> os_version;
    std::optional<std::string> extra_ca_pem; // trusted beside the system's roots
    std::chrono::milliseconds check_timeout { std::chrono::seconds(60) };

    [[nodiscard]] static UpdaterSettings built_in();
};

// The User-Agent of every request the updater sends: its name and version.
[[nodiscard]] std::string updater_user_agent();

// Asks the platform server for the manifest of one release: one GET, no retry. A release that is
// not newer than the program, and an answer 204, are the "no release" text.
[[nodiscard]] asio::awaitable<TextResult<UpdateRelease>> check_release(
    core::Runtime& runtime, UpdaterSettings settings, std::string release_id);

} // namespace vk::desktop
