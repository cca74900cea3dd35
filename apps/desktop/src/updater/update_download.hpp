#pragma once

// Downloading a release's package: fetched whole into memory, its minisign signature verified,
// then kept as "desktop-updates/pending-update.bin" and remembered in UpdateState.

#include "updater/update_state.hpp"
#include "updater/updates.hpp"
#include "dispatch/text_result.hpp"

#include <vk/core/async_runtime.hpp>
#include <vk/core/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vk::desktop {

namespace update_texts {
inline constexpr std::string_view busy = "更新操作正在进行";
} // namespace update_texts

namespace update_limits {
inline constexpr std::chrono::milliseconds download_timeout { std::chrono::seconds(1800) };
inline constexpr std::chrono::milliseconds progress_interval { 200 };
// The package is held in memory whole; a server announcing or sending more is refused.
inline constexpr std::uint64_t max_package_bytes = std::uint64_t { 2 } * 1024 * 1024 * 1024;
inline constexpr unsigned max_redirects = 10;
} // namespace update_limits

inline constexpr std::string_view update_progress_event = "desktop-update-progress";
inline constexpr std::string_view updates_folder = "desktop-updates";
inline constexpr std::string_view pending_temporary_name = "pending-update.tmp";
inline constexpr std::string_view pending_package_name = "pending-update.bin";

struct UpdateProgress {
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> total; // the announced Content-Length
};
[[nodiscard]] core::ordered_json to_json(UpdateProgress const& progress);

// Called from the download's thread; a failed emission is the emitter's to ignore.
using ProgressEmitter = std::function<void(UpdateProgress const&)>;

// A Content-Length value as the package size: printable ASCII or tabs, then an optional "+" and
// digits only; anything else, or an overflow, is no size.
[[nodiscard]] std::optional<std::uint64_t> read_content_length(std::string_view value);

// The package of `release`, received whole and verified against its signature with `public_key`.
[[nodiscard]] asio::awaitable<TextResult<std::string>> fetch_update_package(core::Runtime& runtime,
    UpdateRelease release, std::string public_key, std::optional<std::string> extra_ca_pem, ProgressEmitter emit);

struct DownloadContext {
    core::Runtime* runtime = nullptr;
    UpdaterSettings settings;
    std::filesystem::path local_data_dir; // holds "desktop-updates"
    ProgressEmitter emit_progress;
};

// Command download_desktop_update. Failures leave the kept package and UpdateState as they were.
[[nodiscard]] asio::awaitable<TextResult<>> download_update(
    DownloadContext context, UpdateState& state, std::string release_id);

} // namespace vk::desktop
