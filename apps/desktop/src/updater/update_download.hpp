#pragma once

// Downloading a release's package: streamed into "desktop-updates/pending-update.tmp" while its
// SHA-256 and signature prehash are computed from the received bytes, verified, renamed to
// "pending-update.bin" and remembered in UpdateState. A transfer stopped because the program
// leaves removes the partial file.

#include "dispatch/text_result.hpp"
#include "updater/update_state.hpp"
#include "updater/updates.hpp"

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

// Receives the package of `release` into "pending-update.tmp" of `folder`, verifies it against its
// signature with `public_key`, then renames it to "pending-update.bin". Returns the package's
// SHA-256 in lowercase hexadecimal. An empty `folder` (the data folder is unknown) fails with
// "unknown path" once the transfer and the signature have been checked. A failed transfer or
// signature leaves nothing behind and the earlier "pending-update.bin" as it was.
[[nodiscard]] asio::awaitable<TextResult<std::string>> receive_update_package(core::Runtime& runtime,
    UpdateRelease release, std::string public_key, std::optional<std::string> extra_ca_pem, ProgressEmitter emit,
    std::filesystem::path folder);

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
