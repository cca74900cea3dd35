// Automation bridge commands. Three of them (recordings and the screenshot) run synchronously:
// each touches one folder and returns.

#include "commands/commands.hpp"
#include "commands/signatures.hpp"

namespace vk::desktop {

namespace {

using bridge::AutomationBridge;
using engine::RuntimeManager;
template<typename T>
using Outcome = std::expected<T, CommandError>;

CommandError unavailable(std::string_view code, std::string_view command)
{
    return CommandError { std::string(code), not_available(command) };
}

asio::awaitable<Outcome<std::string>> prepare_automation_session(std::string, AutomationBridge&, RuntimeManager&)
{
    co_return std::unexpected(unavailable(codes::automation_pairing_failed, "prepare_automation_session"));
}

asio::awaitable<Outcome<void>> wait_automation_session(std::string, AutomationBridge&)
{
    co_return std::unexpected(unavailable(codes::automation_pairing_failed, "wait_automation_session"));
}

asio::awaitable<Outcome<core::json>> execute_automation_node(std::string, std::string, core::json, std::string,
                                                             AutomationBridge&, RuntimeManager&)
{
    co_return std::unexpected(unavailable(codes::automation_session_not_running, "execute_automation_node"));
}

asio::awaitable<Outcome<void>> configure_media_session(std::string, std::string, std::string, AutomationBridge&)
{
    co_return std::unexpected(unavailable(codes::media_connection_failed, "configure_media_session"));
}

// Nothing to drop before the bridge keeps media sessions; the body has no error of its own.
asio::awaitable<void> clear_media_session(std::string, AutomationBridge&) { co_return; }

asio::awaitable<Outcome<std::string>> arm_automation_recording(std::string, std::string, std::string, std::string,
                                                               std::string, std::string, AppHandle const&,
                                                               AutomationBridge&, RuntimeManager&)
{
    co_return std::unexpected(unavailable(codes::recording_error, "arm_automation_recording"));
}

Outcome<std::vector<core::json>> list_local_automation_recordings(std::string, std::string, std::string,
                                                                  AppHandle const&)
{
    return std::unexpected(unavailable(codes::recording_error, "list_local_automation_recordings"));
}

Outcome<void> delete_local_automation_recording(std::string, std::string, std::string, AppHandle const&)
{
    return std::unexpected(unavailable(codes::recording_error, "delete_local_automation_recording"));
}

Outcome<core::ordered_json> save_automation_screenshot(std::string, std::string, std::string, AppHandle const&)
{
    return std::unexpected(unavailable(codes::automation_evidence_io, "save_automation_screenshot"));
}

} // namespace

void register_bridge_commands(CommandTable& table)
{
    namespace sig = signatures;
    table.add(task_command("prepare_automation_session", &prepare_automation_session,
                           sig::prepare_automation_session()));
    table.add(task_command("wait_automation_session", &wait_automation_session, sig::wait_automation_session()));
    table.add(task_command("execute_automation_node", &execute_automation_node, sig::execute_automation_node()));
    table.add(task_command("configure_media_session", &configure_media_session, sig::configure_media_session()));
    table.add(task_command("clear_media_session", &clear_media_session, sig::clear_media_session()));
    table.add(task_command("arm_automation_recording", &arm_automation_recording, sig::arm_automation_recording()));
    table.add(sync_command("list_local_automation_recordings", &list_local_automation_recordings,
                           sig::list_local_automation_recordings()));
    table.add(sync_command("delete_local_automation_recording", &delete_local_automation_recording,
                           sig::delete_local_automation_recording()));
    table.add(sync_command("save_automation_screenshot", &save_automation_screenshot,
                           sig::save_automation_screenshot()));
}

} // namespace vk::desktop
