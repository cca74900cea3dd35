/*
 * Fills one command table from the five subsystems and returns it as const, so holders of the
 * shared result can only read it.
 */
#include "commands/commands.hpp"

namespace vk::desktop {

std::shared_ptr<CommandTable const> build_command_table()
{
    auto table = std::make_shared<CommandTable>();
    register_desktop_commands(*table);
    register_engine_commands(*table);
    register_profile_sync_commands(*table);
    register_bridge_commands(*table);
    register_mcp_commands(*table);
    return table;
}

} // namespace vk::desktop
