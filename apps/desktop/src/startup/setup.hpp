#pragma once

// The setup hook: what runs once the event loop has started and before any window exists. Every
// outside effect goes through SetupHooks, so the order and the texts can be checked without a
// display, and the engine, bridge and gateway plug in their own starts.

#include "startup/app_config.hpp"
#include "dispatch/managed_states.hpp"
#include "dispatch/text_result.hpp"

#include <vk/bridge/automation_bridge.hpp>
#include <vk/core/result.hpp>
#include <vk/engine/runtime_manager.hpp>
#include <vk/mcp/connection_file.hpp>
#include <vk/mcp/gateway_state.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vk::core {
class Runtime;
}

namespace vk::desktop {

inline constexpr std::string_view browser_path_variable = "VELLUMKITE_BROWSER_PATH";
inline constexpr std::string_view gateway_connections_file_name = mcp::connection_file_name;
inline constexpr std::string_view native_host_file_name = "vellumkite-automation-native-host";

using Folder = core::Result<std::filesystem::path>;

struct SetupHooks {
    std::function<Folder()> app_data_dir;
    std::function<Folder()> resource_dir;
    std::function<Folder()> executable_path;
    std::function<std::optional<std::string>(std::string_view name)> environment;
    // One line on standard error.
    std::function<void(std::string_view line)> report;

    std::function<TextResult<>(std::filesystem::path const& folder)> cleanup_ephemeral_sessions;
    // Optional: the extension store's staging folders that ended runs left.
    std::function<void(std::filesystem::path const& store)> cleanup_extension_staging;
    std::function<std::shared_ptr<engine::RuntimeManager>(std::filesystem::path browser)> new_runtime_manager;
    std::function<void(std::filesystem::path extension, std::filesystem::path native_host)> configure_browser_resources;
    // Both return once listening; they serve on the async runtime.
    std::function<core::Result<std::shared_ptr<bridge::AutomationBridge>>()> start_automation_bridge;
    std::function<core::Result<std::shared_ptr<mcp::GatewayState>>(std::filesystem::path connections)>
        start_gateway_server;

    // Creates and shows window "main" from the entry, with the download hook attached.
    std::function<TextResult<>(WindowConfig const& window)> create_main_window;
};

// The hooks of the real program: the core's folders and environment, the engine's services and the
// bridge's and gateway's starts run on `runtime`. create_main_window is left for the shell to set.
[[nodiscard]] SetupHooks default_setup_hooks(core::Runtime& runtime);

// At the very end, once the backend runtime has stopped: removes the folders of disposable
// sessions whose browsers have gone but whose removal was still queued (or had failed), in the
// same folders as the start-up clean-up. Folders of browsers that still run stay.
void remove_ended_session_folders(std::filesystem::path const& data_dir);

// Runs the setup steps in their fixed order; the first failure ends it with its text, and nothing
// done before it is undone.
[[nodiscard]] TextResult<> setup_desktop(AppContext const& context, ManagedStates& states, SetupHooks const& hooks);

} // namespace vk::desktop
