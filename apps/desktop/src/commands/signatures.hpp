#pragma once

// The one declaration of every command: its name, whether it runs within the dispatch call (sync)
// or as a task of the backend runtime, and the parameters its body receives, in the order they
// are read. Injected values (managed state, the application, the calling window) never come from
// the page's arguments.
//
// Binding a command:
//   1. Its signature below is the only place its name is written.
//   2. In commands/<subsystem>.cpp write the body as a function of the signature's value types in
//      order: text -> std::string, unsigned_integer -> std::uint64_t, optional_unsigned ->
//      std::optional<std::uint64_t>, any_value -> core::json, any_value_or_refusal ->
//      TextResult<core::json>, record -> the record,
//      optional_record -> std::optional of it, state<T> -> T&, app() -> AppHandle const&,
//      window() -> WindowHandle. A sync body returns its outcome; a task body returns
//      asio::awaitable<outcome>. The outcome is a value, CommandResult<T> (fails with
//      {"code","message"}) or TextResult<T> (fails with a plain text); T = void replies null.
//   3. In that file's register_*_commands, replace `not_built(sig::name, code)` with
//      `bind(sig::name, &body)`. A command not built yet answers "<name> is not available yet in
//      this build". Change a signature here only when the command's parameters change.

#include "desktop/desktop_states.hpp"
#include "dispatch/command_binding.hpp"

#include <vk/bridge/automation_bridge.hpp>
#include <vk/core/async_runtime.hpp>
#include <vk/engine/runtime_manager.hpp>
#include <vk/engine/types.hpp>
#include <vk/mcp/commands.hpp>
#include <vk/mcp/connection_file.hpp>

namespace vk::desktop::signatures {

using namespace param;
using bridge::AutomationBridge;
using engine::RuntimeManager;

constexpr auto runtime_manager()
{
    return state<RuntimeManager>("RuntimeManager");
}
constexpr auto automation_bridge()
{
    return state<AutomationBridge>("AutomationBridge");
}
constexpr auto mcp_slot()
{
    return state<McpServiceSlot>("McpServiceSlot");
}
constexpr auto update_state()
{
    return state<UpdateState>("UpdateState");
}
constexpr auto download_state()
{
    return state<DownloadState>("DownloadState");
}
constexpr auto exit_state()
{
    return state<ExitState>("ExitState");
}
// The backend runtime, on which openers are started and waited for and updates are fetched.
constexpr auto backend_runtime()
{
    return state<core::Runtime>("Runtime");
}

// The gateway's reader answers "no identity" for null itself; the binding already gives the body
// none for a missing or null key, so only a present identity reaches this.
inline core::Result<mcp::Identity> read_present_identity(core::json const& value)
{
    auto identity = mcp::read_identity_argument(value);
    if (!identity)
        return std::unexpected(std::move(identity).error());
    if (!*identity)
        return core::fail(core::ErrorKind::InvalidInput, "identity must be an object");
    return std::move(**identity);
}

// Desktop shell.
inline constexpr auto health = sync_signature("health");
inline constexpr auto desktop_update_info = sync_signature("desktop_update_info", app());
inline constexpr auto download_desktop_update
    = task_signature("download_desktop_update", app(), update_state(), text("releaseId"), backend_runtime());
inline constexpr auto install_desktop_update = task_signature("install_desktop_update", app(), update_state(),
    runtime_manager(), text("releaseId"), exit_state(), backend_runtime());
inline constexpr auto open_desktop_installer = task_signature("open_desktop_installer", backend_runtime());
inline constexpr auto open_external_url = task_signature("open_external_url", text("url"), backend_runtime());
inline constexpr auto open_platform_authorization
    = sync_signature("open_platform_authorization", text("url"), backend_runtime());
inline constexpr auto check_desktop_can_leave
    = task_signature("check_desktop_can_leave", app(), runtime_manager(), exit_state());
inline constexpr auto finish_desktop_exit
    = task_signature("finish_desktop_exit", app(), runtime_manager(), exit_state());
// This window's own: account browsers that another run of the program left running, which the
// runtime card shows beside get_local_runtime_state's records (whose form the platform's app reads).
inline constexpr auto list_outside_account_browsers
    = task_signature("list_outside_account_browsers", runtime_manager());
inline constexpr auto choose_download_destination
    = task_signature("choose_download_destination", window(), download_state(), text("name"));
inline constexpr auto register_download_destination
    = sync_signature("register_download_destination", download_state(), text("token"), text("blobUrl"));
inline constexpr auto release_download_destination
    = sync_signature("release_download_destination", download_state(), text("token"));

// Browser runtime engine.
inline constexpr auto start_account = task_signature(
    "start_account", record("request", &engine::read_start_account_request), runtime_manager(), exit_state());
inline constexpr auto stop_account = task_signature(
    "stop_account", text("accountId"), optional_record("lease", &engine::read_lease_binding), runtime_manager());
inline constexpr auto renew_account_lease = task_signature(
    "renew_account_lease", text("accountId"), record("lease", &engine::read_lease_binding), runtime_manager());
inline constexpr auto get_local_runtime_state = task_signature("get_local_runtime_state", runtime_manager());
// The session commands and the package preparation do their file work on the blocking pool.
inline constexpr auto start_ephemeral_session
    = task_signature("start_ephemeral_session", record("request", &engine::read_start_account_request),
        optional_unsigned("idleTimeoutSecs"), runtime_manager(), exit_state(), backend_runtime());
inline constexpr auto list_ephemeral_sessions
    = task_signature("list_ephemeral_sessions", runtime_manager(), backend_runtime());
inline constexpr auto stop_ephemeral_session = task_signature(
    "stop_ephemeral_session", text("sessionId"), runtime_manager(), automation_bridge(), backend_runtime());
inline constexpr auto prepare_browser_extensions = task_signature("prepare_browser_extensions",
    record("extensions", &engine::read_browser_extension_packages), app(), backend_runtime());
// The proxy commands read only the manager's proxy configuration, never its runtimes.
inline constexpr auto test_local_proxy
    = task_signature("test_local_proxy", record("connection", &engine::read_connection_config), runtime_manager());
inline constexpr auto lookup_proxy_exit = task_signature(
    "lookup_proxy_exit", record("connection", &engine::read_connection_config), text("provider"), runtime_manager());

// Profile synchronisation. A restore or commit is listed in ExitState while it runs (the exit check
// names what it waits for).
inline constexpr auto restore_account_user_data
    = task_signature("restore_account_user_data", text("accountId"), text("userDataPath"),
        unsigned_integer("grantedRevision"), text("apiBaseUrl"), text("authToken"), runtime_manager(), exit_state());
inline constexpr auto commit_account_user_data
    = task_signature("commit_account_user_data", text("accountId"), text("userDataPath"), text("browserVersion"),
        unsigned_integer("baseRevision"), record("lease", &engine::read_lease_binding), text("apiBaseUrl"),
        text("authToken"), runtime_manager(), exit_state());
inline constexpr auto account_has_pending_user_data
    = task_signature("account_has_pending_user_data", app(), runtime_manager(), text("accountId"));

// Automation bridge.
inline constexpr auto prepare_automation_session
    = task_signature("prepare_automation_session", text("sessionId"), automation_bridge(), runtime_manager());
inline constexpr auto wait_automation_session
    = task_signature("wait_automation_session", text("sessionId"), automation_bridge());
inline constexpr auto execute_automation_node
    = task_signature("execute_automation_node", text("sessionId"), text("commandId"), any_value("node"),
        text("deadlineAt"), automation_bridge(), runtime_manager(), backend_runtime());
inline constexpr auto configure_media_session = task_signature(
    "configure_media_session", text("sessionId"), text("apiBaseUrl"), text("authToken"), automation_bridge());
inline constexpr auto clear_media_session
    = task_signature("clear_media_session", text("sessionId"), automation_bridge());
inline constexpr auto arm_automation_recording
    = task_signature("arm_automation_recording", text("accountId"), text("sessionId"), text("organizationId"),
        text("userId"), text("name"), text("platform"), app(), automation_bridge(), runtime_manager());
inline constexpr auto list_local_automation_recordings = sync_signature(
    "list_local_automation_recordings", text("organizationId"), text("userId"), text("accountId"), app());
inline constexpr auto delete_local_automation_recording = sync_signature(
    "delete_local_automation_recording", text("organizationId"), text("userId"), text("recordingId"), app());
inline constexpr auto save_automation_screenshot
    = sync_signature("save_automation_screenshot", text("runId"), text("commandId"), text("dataUrl"), app());

// Agent gateway.
inline constexpr auto mcp_heartbeat
    = task_signature("mcp_heartbeat", optional_record("identity", &read_present_identity), mcp_slot());
inline constexpr auto mcp_status = task_signature("mcp_status", mcp_slot());
inline constexpr auto mcp_next_request = task_signature("mcp_next_request", mcp_slot());
inline constexpr auto mcp_complete
    = task_signature("mcp_complete", text("requestId"), any_value_or_refusal("result"), mcp_slot());
inline constexpr auto mcp_request_active = task_signature("mcp_request_active", text("requestId"), mcp_slot());
inline constexpr auto mcp_connect = task_signature("mcp_connect", text("client"), mcp_slot(), backend_runtime());
inline constexpr auto mcp_revoke = task_signature("mcp_revoke", text("client"), mcp_slot(), backend_runtime());
inline constexpr auto mcp_upload_media = task_signature("mcp_upload_media", text("requestId"), text("filePath"),
    text("apiBaseUrl"), text("token"), mcp_slot(), backend_runtime());
// The save dialog is the one the download state holds; the file is written on the blocking pool.
inline constexpr auto mcp_download_http_api_doc
    = task_signature("mcp_download_http_api_doc", window(), download_state(), backend_runtime());

} // namespace vk::desktop::signatures
