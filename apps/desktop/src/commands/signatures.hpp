#pragma once

// The parameters of every command, in the order they are read. A body bound to a signature
// receives exactly these types; injected values never come from the arguments.

#include "dispatch/command_binding.hpp"
#include "desktop/desktop_states.hpp"

#include <vk/bridge/automation_bridge.hpp>
#include <vk/engine/runtime_manager.hpp>
#include <vk/engine/types.hpp>
#include <vk/mcp/commands.hpp>
#include <vk/mcp/connection_file.hpp>

#include <tuple>

namespace vk::desktop::signatures {

using namespace param;
using engine::RuntimeManager;
using bridge::AutomationBridge;

inline auto runtime_manager() { return state<RuntimeManager>("RuntimeManager"); }
inline auto automation_bridge() { return state<AutomationBridge>("AutomationBridge"); }
inline auto mcp_slot() { return state<McpServiceSlot>("McpServiceSlot"); }
inline auto update_state() { return state<UpdateState>("UpdateState"); }
inline auto download_state() { return state<DownloadState>("DownloadState"); }
inline auto exit_state() { return state<ExitState>("ExitState"); }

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
inline auto health() { return std::tuple<> {}; }
inline auto desktop_update_info() { return std::tuple { app() }; }
inline auto download_desktop_update() { return std::tuple { app(), update_state(), text("releaseId") }; }
inline auto install_desktop_update()
{
    return std::tuple { app(), update_state(), runtime_manager(), text("releaseId") };
}
inline auto open_desktop_installer() { return std::tuple<> {}; }
inline auto open_external_url() { return std::tuple { text("url") }; }
inline auto open_platform_authorization() { return std::tuple { text("url") }; }
inline auto check_desktop_can_leave() { return std::tuple { runtime_manager() }; }
inline auto finish_desktop_exit() { return std::tuple { app(), runtime_manager(), exit_state() }; }
inline auto choose_download_destination() { return std::tuple { window(), download_state(), text("name") }; }
inline auto register_download_destination()
{
    return std::tuple { download_state(), text("token"), text("blobUrl") };
}
inline auto release_download_destination() { return std::tuple { download_state(), text("token") }; }

// Browser runtime engine.
inline auto start_account()
{
    return std::tuple { record("request", &engine::read_start_account_request), runtime_manager(), exit_state() };
}
inline auto stop_account()
{
    return std::tuple { text("accountId"), optional_record("lease", &engine::read_lease_binding), runtime_manager() };
}
inline auto renew_account_lease()
{
    return std::tuple { text("accountId"), record("lease", &engine::read_lease_binding), runtime_manager() };
}
inline auto get_local_runtime_state() { return std::tuple { runtime_manager() }; }
inline auto start_ephemeral_session()
{
    return std::tuple { record("request", &engine::read_start_account_request), optional_unsigned("idleTimeoutSecs"),
                        runtime_manager(), exit_state() };
}
inline auto list_ephemeral_sessions() { return std::tuple { runtime_manager() }; }
inline auto stop_ephemeral_session() { return std::tuple { text("sessionId"), runtime_manager(), automation_bridge() }; }
inline auto prepare_browser_extensions()
{
    return std::tuple { record("extensions", &engine::read_browser_extension_packages), app() };
}
inline auto test_local_proxy() { return std::tuple { record("connection", &engine::read_connection_config) }; }
inline auto lookup_proxy_exit()
{
    return std::tuple { record("connection", &engine::read_connection_config), text("provider") };
}

// Profile synchronisation.
inline auto restore_account_user_data()
{
    return std::tuple { text("accountId"), text("userDataPath"), unsigned_integer("grantedRevision"),
                        text("apiBaseUrl"), text("authToken"), runtime_manager() };
}
inline auto commit_account_user_data()
{
    return std::tuple { text("accountId"),  text("userDataPath"),
                        text("browserVersion"), unsigned_integer("baseRevision"),
                        record("lease", &engine::read_lease_binding), text("apiBaseUrl"),
                        text("authToken"),  runtime_manager() };
}
inline auto account_has_pending_user_data() { return std::tuple { app(), runtime_manager(), text("accountId") }; }

// Automation bridge.
inline auto prepare_automation_session()
{
    return std::tuple { text("sessionId"), automation_bridge(), runtime_manager() };
}
inline auto wait_automation_session() { return std::tuple { text("sessionId"), automation_bridge() }; }
inline auto execute_automation_node()
{
    return std::tuple { text("sessionId"), text("commandId"), any_value("node"), text("deadlineAt"),
                        automation_bridge(), runtime_manager() };
}
inline auto configure_media_session()
{
    return std::tuple { text("sessionId"), text("apiBaseUrl"), text("authToken"), automation_bridge() };
}
inline auto clear_media_session() { return std::tuple { text("sessionId"), automation_bridge() }; }
inline auto arm_automation_recording()
{
    return std::tuple { text("accountId"), text("sessionId"), text("organizationId"), text("userId"), text("name"),
                        text("platform"),      app(),           automation_bridge(),    runtime_manager() };
}
inline auto list_local_automation_recordings()
{
    return std::tuple { text("organizationId"), text("userId"), text("accountId"), app() };
}
inline auto delete_local_automation_recording()
{
    return std::tuple { text("organizationId"), text("userId"), text("recordingId"), app() };
}
inline auto save_automation_screenshot()
{
    return std::tuple { text("runId"), text("commandId"), text("dataUrl"), app() };
}

// Agent gateway.
inline auto mcp_heartbeat() { return std::tuple { optional_record("identity", &read_present_identity), mcp_slot() }; }
inline auto mcp_status() { return std::tuple { mcp_slot() }; }
inline auto mcp_next_request() { return std::tuple { mcp_slot() }; }
inline auto mcp_complete() { return std::tuple { text("requestId"), any_value("result"), mcp_slot() }; }
inline auto mcp_request_active() { return std::tuple { text("requestId"), mcp_slot() }; }
inline auto mcp_connect() { return std::tuple { text("client"), mcp_slot() }; }
inline auto mcp_revoke() { return std::tuple { text("client"), mcp_slot() }; }
inline auto mcp_upload_media()
{
    return std::tuple { text("requestId"), text("filePath"), text("apiBaseUrl"), text("token"), mcp_slot() };
}
inline auto mcp_download_http_api_doc() { return std::tuple { window() }; }

} // namespace vk::desktop::signatures
