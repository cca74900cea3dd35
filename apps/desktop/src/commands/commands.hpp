#pragma once

#include "dispatch/command_table.hpp"

#include <vk/core/json.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace vk::desktop {

// Each subsystem's bodies, bound to the table under their command names.
void register_desktop_commands(CommandTable& table);
void register_engine_commands(CommandTable& table);
void register_profile_sync_commands(CommandTable& table);
void register_bridge_commands(CommandTable& table);
void register_mcp_commands(CommandTable& table);

// The 43 commands of the platform's app, and list_outside_account_browsers of this window.
[[nodiscard]] std::shared_ptr<CommandTable const> build_command_table();

struct HealthStatus {
    std::string status = "ok";
    std::string service = "vellumkite-desktop";
};
[[nodiscard]] core::ordered_json to_json(HealthStatus const& health);
[[nodiscard]] HealthStatus health();

} // namespace vk::desktop
