#pragma once

// The short-lived headless browser that carries cookies between a profile's cookie databases and
// its cookie file, and the cookie export a profile commit runs before packing.
//
// One transfer: start the transfer browser (DevTools over a socket it inherits, nothing listening;
// killed with the program however it ends), give the DevTools work 30 s in all, then let the
// browser exit on its own for at most 10 s before its group is killed. When the run returns the
// browser is gone.

#include <vk/engine/error.hpp>
#include <vk/engine/profile_sync/devtools.hpp>
#include <vk/engine/runtime_manager.hpp>
#include <vk/engine/types.hpp>

#include <vk/core/async_common.hpp>
#include <vk/core/json.hpp>
#include <vk/core/process.hpp>

#include <filesystem>
#include <functional>
#include <string>

namespace vk::engine {

namespace cookie_transfer_messages {
inline constexpr std::string_view timed_out = "headless browser timed out";
inline constexpr std::string_view profile_in_use = "browser is still using the profile";
} // namespace cookie_transfer_messages

// The DevTools work: given the connection to the running browser and its process, a value or a text.
using CookieTransferWork
    = std::function<asio::awaitable<MessageResult<core::json>>(DevToolsConnection& connection, core::Child& browser)>;

// A started cookie-transfer browser and our end of its DevTools connection.
struct CookieTransferBrowser {
    core::Child child;
    core::UniqueFd devtools;
};

// Starts the cookie-transfer browser for the request's profile (unspawned command errors pass
// through unchanged; a spawn failure is CookieSyncFailed "headless browser: ...").
[[nodiscard]] Result<CookieTransferBrowser> spawn_cookie_transfer_browser(
    RuntimeManager& manager, StartAccountRequest const& request);

// Runs `work` against a fresh transfer browser under the manager's time limits. A work failure
// with text t is CookieSyncFailed t; the limit is CookieSyncFailed "headless browser timed out".
// The caller awaits it at once, so `request` and `work` are borrowed for the run.
[[nodiscard]] asio::awaitable<Result<core::json>> run_cookie_transfer_browser(
    RuntimeManager& manager, StartAccountRequest const& request, CookieTransferWork const& work);

// The export proper: takes the exited runtime of the account under `lease` (setting its syncing
// mark, cleared again on every path), exports its cookies into "vellumkite-cookies.json" and
// records the cookie state. An ephemeral runtime is success without any work.
[[nodiscard]] asio::awaitable<Result<>> export_runtime_cookies(
    RuntimeManager& manager, std::string account_id, LeaseBinding lease);

// The commit's cookie step. Returns the export's outcome for the commit to decide on; every
// failure has already been written to standard error ("cookie export failed for <id>: <text>")
// and the cookie state refreshed from the databases as they are.
[[nodiscard]] asio::awaitable<Result<>> export_cookies_for_commit(
    RuntimeManager& manager, std::string account_id, LeaseBinding lease, std::filesystem::path user_data_path);

// The account start's cookie import into a persistent profile: skipped without a cookie file or
// when the databases still match the recorded cookie state. The databases (with their journal,
// WAL and shared-memory files) are moved aside first and put back when the import fails, so a
// failed import never leaves the profile without its cookies; they are deleted only after the new
// cookie state is recorded. Failures end in one standard-error line; the start goes on.
[[nodiscard]] asio::awaitable<void> import_cookies_for_start(
    RuntimeManager& manager, StartAccountRequest const& request);

} // namespace vk::engine
