// Browser runtime engine commands. Engine errors reach the UI through
// runtime_error_to_command_error; start refusals of the commands themselves use
// USER_DATA_SYNC_FAILED.

#include "commands/commands.hpp"
#include "commands/signatures.hpp"

namespace vk::desktop {

namespace {

using engine::RuntimeManager;
template<typename T>
using Outcome = std::expected<T, CommandError>;

CommandError unavailable(std::string_view code, std::string_view command)
{
    return CommandError { std::string(code), not_available(command) };
}

asio::awaitable<Outcome<engine::AccountRuntimeRecord>> start_account(engine::StartAccountRequest, RuntimeManager&,
                                                                     ExitState&)
{
    co_return std::unexpected(unavailable(codes::user_data_sync_failed, "start_account"));
}

// The engine's runtime operations take the operation gate themselves.
asio::awaitable<Outcome<engine::AccountRuntimeRecord>> stop_account(std::string account_id,
                                                                    std::optional<engine::LeaseBinding> lease,
                                                                    RuntimeManager& manager)
{
    auto stopped = co_await engine::stop_account(manager, std::move(account_id), std::move(lease));
    if (!stopped)
        co_return std::unexpected(runtime_error_to_command_error(std::move(stopped).error()));
    co_return std::move(*stopped);
}

asio::awaitable<Outcome<void>> renew_account_lease(std::string account_id, engine::LeaseBinding lease,
                                                   RuntimeManager& manager)
{
    auto renewed = co_await engine::renew_account_lease(manager, std::move(account_id), std::move(lease));
    if (!renewed)
        co_return std::unexpected(runtime_error_to_command_error(std::move(renewed).error()));
    co_return Outcome<void> {};
}

asio::awaitable<std::vector<engine::AccountRuntimeRecord>> get_local_runtime_state(RuntimeManager& manager)
{
    co_return co_await engine::get_local_runtime_state(manager);
}

asio::awaitable<Outcome<core::ordered_json>> start_ephemeral_session(engine::StartAccountRequest,
                                                                     std::optional<std::uint64_t>, RuntimeManager&,
                                                                     ExitState&)
{
    co_return std::unexpected(unavailable(codes::user_data_sync_failed, "start_ephemeral_session"));
}

asio::awaitable<std::vector<core::ordered_json>> list_ephemeral_sessions(RuntimeManager& manager)
{
    auto hold = co_await manager.operation_gate().acquire_shared();
    co_return std::vector<core::ordered_json> {};
}

asio::awaitable<Outcome<void>> stop_ephemeral_session(std::string, RuntimeManager&, bridge::AutomationBridge&)
{
    co_return std::unexpected(unavailable(codes::browser_not_configured, "stop_ephemeral_session"));
}

asio::awaitable<Outcome<std::vector<std::string>>> prepare_browser_extensions(
    std::vector<engine::BrowserExtensionPackage>, AppHandle const&)
{
    co_return std::unexpected(unavailable(codes::browser_extension_failed, "prepare_browser_extensions"));
}

asio::awaitable<Outcome<void>> test_local_proxy(engine::ConnectionConfig)
{
    co_return std::unexpected(unavailable(codes::proxy_unavailable, "test_local_proxy"));
}

asio::awaitable<Outcome<core::json>> lookup_proxy_exit(engine::ConnectionConfig, std::string)
{
    co_return std::unexpected(unavailable(codes::proxy_unavailable, "lookup_proxy_exit"));
}

} // namespace

void register_engine_commands(CommandTable& table)
{
    namespace sig = signatures;
    table.add(task_command("start_account", &start_account, sig::start_account()));
    table.add(task_command("stop_account", &stop_account, sig::stop_account()));
    table.add(task_command("renew_account_lease", &renew_account_lease, sig::renew_account_lease()));
    table.add(task_command("get_local_runtime_state", &get_local_runtime_state, sig::get_local_runtime_state()));
    table.add(task_command("start_ephemeral_session", &start_ephemeral_session, sig::start_ephemeral_session()));
    table.add(task_command("list_ephemeral_sessions", &list_ephemeral_sessions, sig::list_ephemeral_sessions()));
    table.add(task_command("stop_ephemeral_session", &stop_ephemeral_session, sig::stop_ephemeral_session()));
    table.add(task_command("prepare_browser_extensions", &prepare_browser_extensions,
                           sig::prepare_browser_extensions()));
    table.add(task_command("test_local_proxy", &test_local_proxy, sig::test_local_proxy()));
    table.add(task_command("lookup_proxy_exit", &lookup_proxy_exit, sig::lookup_proxy_exit()));
}

} // namespace vk::desktop
