// Browser runtime engine commands. Engine errors reach the UI through
// runtime_error_to_command_error; start refusals of the commands themselves use
// USER_DATA_SYNC_FAILED.

#include "commands/commands.hpp"
#include "commands/signatures.hpp"

namespace vk::desktop {

namespace {

using engine::RuntimeManager;

// The engine's runtime operations take the operation gate themselves.
asio::awaitable<CommandResult<engine::AccountRuntimeRecord>> stop_account(
    std::string account_id, std::optional<engine::LeaseBinding> lease, RuntimeManager& manager)
{
    auto stopped = co_await engine::stop_account(manager, std::move(account_id), std::move(lease));
    if (!stopped)
        co_return std::unexpected(runtime_error_to_command_error(std::move(stopped).error()));
    co_return std::move(*stopped);
}

asio::awaitable<CommandResult<>> renew_account_lease(
    std::string account_id, engine::LeaseBinding lease, RuntimeManager& manager)
{
    auto renewed = co_await engine::renew_account_lease(manager, std::move(account_id), std::move(lease));
    if (!renewed)
        co_return std::unexpected(runtime_error_to_command_error(std::move(renewed).error()));
    co_return CommandResult<> {};
}

asio::awaitable<std::vector<engine::AccountRuntimeRecord>> get_local_runtime_state(RuntimeManager& manager)
{
    co_return co_await engine::get_local_runtime_state(manager);
}

asio::awaitable<std::vector<core::ordered_json>> list_ephemeral_sessions(RuntimeManager& manager)
{
    auto hold = co_await manager.operation_gate().acquire_shared();
    co_return std::vector<core::ordered_json> {};
}

} // namespace

void register_engine_commands(CommandTable& table)
{
    namespace sig = signatures;
    table.add(not_built(sig::start_account, codes::user_data_sync_failed));
    table.add(bind(sig::stop_account, &stop_account));
    table.add(bind(sig::renew_account_lease, &renew_account_lease));
    table.add(bind(sig::get_local_runtime_state, &get_local_runtime_state));
    table.add(not_built(sig::start_ephemeral_session, codes::user_data_sync_failed));
    table.add(bind(sig::list_ephemeral_sessions, &list_ephemeral_sessions));
    table.add(not_built(sig::stop_ephemeral_session, codes::browser_not_configured));
    table.add(not_built(sig::prepare_browser_extensions, codes::browser_extension_failed));
    table.add(not_built(sig::test_local_proxy, codes::proxy_unavailable));
    table.add(not_built(sig::lookup_proxy_exit, codes::proxy_unavailable));
}

} // namespace vk::desktop
