#pragma once

// The short-lived headless browser that carries cookies between a profile's cookie databases and
// its cookie file, and the cookie export a profile commit runs before packing.
//
// One transfer: start the transfer browser (DevTools over a socket it inherits, nothing listening;
// killed with the program however it ends), give the DevTools work 30 s in all, then let the
// browser exit on its own for at most 10 s before its group is killed. When the run returns the
// browser is gone. An import stands only when the browser then exits with status 0 within those
// 10 s: Chromium stores the cookies it took while it shuts down.

#include <vk/engine/error.hpp>
#include <vk/engine/profile_sync/devtools.hpp>
#include <vk/engine/runtime_manager.hpp>
#include <vk/engine/types.hpp>

#include <vk/core/async_common.hpp>
#include <vk/core/json.hpp>
#include <vk/core/process.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace vk::engine {

namespace cookie_transfer_messages {
inline constexpr std::string_view timed_out = "headless browser timed out";
inline constexpr std::string_view profile_in_use = "browser is still using the profile";
inline constexpr std::string_view not_exited = "headless browser did not exit in time";
} // namespace cookie_transfer_messages

// What a transfer asks of the browser's end once its DevTools work is done.
enum class TransferEnd : std::uint8_t {
    AnyExit, // the work's value stands however the browser ends (an export: the cookies are read)
    CleanExit, // it stands only when the browser exits with status 0 within the exit wait (an import)
};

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
// With TransferEnd::CleanExit a work that succeeded still fails, with "headless browser exited with
// <exit code>" when the browser then ends with another status or a signal, or with "headless
// browser did not exit in time" when the exit wait runs out. The caller awaits it at once, so
// `request` and `work` are borrowed for the run.
[[nodiscard]] asio::awaitable<Result<core::json>> run_cookie_transfer_browser(
    RuntimeManager& manager, StartAccountRequest const& request, CookieTransferWork const& work, TransferEnd end);

// The export proper: takes the exited runtime of the account under `lease` (setting its syncing
// mark, cleared again on every path), exports its cookies into "vellumkite-cookies.json" and
// records the cookie state and the file's. An ephemeral runtime is success without any work.
[[nodiscard]] asio::awaitable<Result<>> export_runtime_cookies(
    RuntimeManager& manager, std::string account_id, LeaseBinding lease);

// The commit's cookie step. Returns the export's outcome for the commit to decide on; every
// failure has already been written to standard error ("cookie export failed for <id>: <text>").
// When this run of the program knows no runtime of the account (its browser ran before a crash),
// the databases are exported all the same, by a transfer browser of their own, when they changed
// since the last transfer, none holds the profile, and the cookie file is the one that transfer
// wrote or read (or there is none and a browser ran since the last restore or commit): otherwise
// the archive would carry a file older than the databases, which the next restore imports over
// them. An export that was tried and failed leaves the databases counted as unexported, so the next
// commit tries again, and the cookie file marked as one they have gone past, so no start imports it
// over them. When no export was due, the cookie state is refreshed from the databases as they are.
[[nodiscard]] asio::awaitable<Result<>> export_cookies_for_commit(
    RuntimeManager& manager, std::string account_id, LeaseBinding lease, std::filesystem::path user_data_path);

// Settles what a transfer left when the program ended during it: the aside copies of an import
// (the databases it wrote stay when it recorded their state, otherwise the copies come back) and
// the scratch folder of an export beside the profile. Called with the account's profile lock held,
// by the start's import and by the commit before it exports or packs. Blocking.
void recover_cookie_transfer_leftovers(std::filesystem::path const& profile);

// The account start's cookie import into a persistent profile: skipped without a cookie file, and
// when the file is the one the last export wrote or the last import read (whatever the databases
// hold since is newer). Without that record (after a restore, or for a profile from before it) the
// file is imported when the databases no longer match the recorded cookie state. The databases
// (with their journal, WAL and shared-memory files) are moved aside first and put back when the
// import fails (the transfer browser not exiting cleanly included), so a failed import never leaves
// the profile without its cookies; they are deleted only after the new cookie state is recorded.
// Failures end in one standard-error line; the start goes on.
[[nodiscard]] asio::awaitable<void> import_cookies_for_start(
    RuntimeManager& manager, StartAccountRequest const& request);

} // namespace vk::engine
