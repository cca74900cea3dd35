// Automation bridge commands. Three of them (recordings and the screenshot) run synchronously:
// each touches one folder and returns.

#include "commands/commands.hpp"
#include "commands/signatures.hpp"

namespace vk::desktop {

namespace {

using bridge::AutomationBridge;

// Nothing to drop before the bridge keeps media sessions; the body has no error of its own.
asio::awaitable<void> clear_media_session(std::string, AutomationBridge&)
{
    co_return;
}

} // namespace

void register_bridge_commands(CommandTable& table)
{
    namespace sig = signatures;
    table.add(not_built(sig::prepare_automation_session, codes::automation_pairing_failed));
    table.add(not_built(sig::wait_automation_session, codes::automation_pairing_failed));
    table.add(not_built(sig::execute_automation_node, codes::automation_session_not_running));
    table.add(not_built(sig::configure_media_session, codes::media_connection_failed));
    table.add(bind(sig::clear_media_session, &clear_media_session));
    table.add(not_built(sig::arm_automation_recording, codes::recording_error));
    table.add(not_built(sig::list_local_automation_recordings, codes::recording_error));
    table.add(not_built(sig::delete_local_automation_recording, codes::recording_error));
    table.add(not_built(sig::save_automation_screenshot, codes::automation_evidence_io));
}

} // namespace vk::desktop
