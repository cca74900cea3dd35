// Automation bridge commands. Three of them (recordings and the screenshot) run synchronously:
// each touches one folder and returns.

#include "commands/commands.hpp"
#include "commands/signatures.hpp"

#include <vk/bridge/commands.hpp>
#include <vk/engine/sessions/ephemeral_sessions.hpp>

namespace vk::desktop {

namespace {

using bridge::AutomationBridge;
using engine::RuntimeManager;

CommandError to_command_error(bridge::CommandError error)
{
    return { std::move(error.code), std::move(error.message) };
}

template <typename T> CommandResult<T> converted(bridge::CommandResult<T> result)
{
    if (!result)
        return std::unexpected(to_command_error(std::move(result).error()));
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*result);
}

// The engine as the bridge sees it: its operation gate, its account runtimes and its disposable
// sessions.
class EngineView : public bridge::RuntimeView {
public:
    EngineView(RuntimeManager& manager, core::Runtime* runtime)
        : m_manager(manager)
        , m_runtime(runtime)
    {
    }

    core::OperationGate& operation_gate() override { return m_manager.operation_gate(); }

    asio::awaitable<bool> session_running(std::string session_id) override
    {
        auto runtimes = co_await engine::snapshot_runtimes(m_manager);
        for (auto const& record : runtimes) {
            if (record.session_id == session_id && record.status == engine::RuntimeStatus::Running)
                co_return true;
        }
        // A disposable session in use has its idle deadline pushed forward; one whose browser
        // has exited is ended with its folder.
        engine::SessionServices services;
        services.runtime = m_runtime;
        auto use = co_await engine::extend_ephemeral_session(m_manager, std::move(session_id), std::move(services));
        co_return use == engine::SessionUse::Extended;
    }

    asio::awaitable<bool> account_session_running(std::string account_id, std::string session_id) override
    {
        auto runtimes = co_await engine::snapshot_runtimes(m_manager);
        for (auto const& record : runtimes) {
            if (record.account_id == account_id && record.session_id == session_id
                && record.status == engine::RuntimeStatus::Running)
                co_return true;
        }
        co_return false;
    }

private:
    RuntimeManager& m_manager;
    core::Runtime* m_runtime;
};

asio::awaitable<CommandResult<std::string>> prepare_automation_session(
    std::string session_id, AutomationBridge& bridge, RuntimeManager& manager)
{
    EngineView view(manager, nullptr);
    auto preparing = bridge::prepare_automation_session(bridge, view, std::move(session_id));
    co_return converted(co_await std::move(preparing));
}

asio::awaitable<CommandResult<>> wait_automation_session(std::string session_id, AutomationBridge& bridge)
{
    auto waiting = bridge::wait_automation_session(bridge, std::move(session_id));
    co_return converted(co_await std::move(waiting));
}

asio::awaitable<CommandResult<core::json>> execute_automation_node(std::string session_id, std::string command_id,
    core::json node, std::string deadline_at, AutomationBridge& bridge, RuntimeManager& manager, core::Runtime& runtime)
{
    EngineView view(manager, &runtime);
    auto executing = bridge::execute_automation_node(bridge.shared_from_this(), view, std::move(session_id),
        std::move(command_id), std::move(node), std::move(deadline_at));
    co_return converted(co_await std::move(executing));
}

asio::awaitable<CommandResult<>> configure_media_session(
    std::string session_id, std::string api_base_url, std::string auth_token, AutomationBridge& bridge)
{
    co_return converted(
        bridge::configure_media_session(bridge, std::move(session_id), std::move(api_base_url), std::move(auth_token)));
}

asio::awaitable<void> clear_media_session(std::string session_id, AutomationBridge& bridge)
{
    auto clearing = bridge::clear_media_session(bridge, std::move(session_id));
    co_await std::move(clearing);
}

asio::awaitable<CommandResult<std::string>> arm_automation_recording(std::string account_id, std::string session_id,
    std::string organization_id, std::string user_id, std::string name, std::string platform, AppHandle const& app,
    AutomationBridge& bridge, RuntimeManager& manager)
{
    EngineView view(manager, nullptr);
    auto arming = bridge::arm_automation_recording(bridge.shared_from_this(), view, app.data_dir, std::move(account_id),
        std::move(session_id), std::move(organization_id), std::move(user_id), std::move(name), std::move(platform));
    co_return converted(co_await std::move(arming));
}

CommandResult<core::json> list_local_automation_recordings(
    std::string organization_id, std::string user_id, std::string account_id, AppHandle const& app)
{
    return converted(bridge::list_local_automation_recordings(app.data_dir, organization_id, user_id, account_id));
}

CommandResult<> delete_local_automation_recording(
    std::string organization_id, std::string user_id, std::string recording_id, AppHandle const& app)
{
    return converted(bridge::delete_local_automation_recording(app.data_dir, organization_id, user_id, recording_id));
}

CommandResult<core::ordered_json> save_automation_screenshot(
    std::string run_id, std::string command_id, std::string data_url, AppHandle const& app)
{
    auto saved = bridge::save_automation_screenshot(app.data_dir, run_id, command_id, data_url);
    if (!saved)
        return std::unexpected(to_command_error(std::move(saved).error()));
    return bridge::to_json(*saved);
}

} // namespace

void register_bridge_commands(CommandTable& table)
{
    namespace sig = signatures;
    table.add(bind(sig::prepare_automation_session, &prepare_automation_session));
    table.add(bind(sig::wait_automation_session, &wait_automation_session));
    table.add(bind(sig::execute_automation_node, &execute_automation_node));
    table.add(bind(sig::configure_media_session, &configure_media_session));
    table.add(bind(sig::clear_media_session, &clear_media_session));
    table.add(bind(sig::arm_automation_recording, &arm_automation_recording));
    table.add(bind(sig::list_local_automation_recordings, &list_local_automation_recordings));
    table.add(bind(sig::delete_local_automation_recording, &delete_local_automation_recording));
    table.add(bind(sig::save_automation_screenshot, &save_automation_screenshot));
}

} // namespace vk::desktop
