// Profile synchronisation commands. `account_has_pending_user_data` fails with a plain text, unlike
// its neighbours.

#include "commands/commands.hpp"
#include "commands/signatures.hpp"

#include <vk/engine/profile_sync/profile_sync.hpp>
#include <vk/engine/profile_sync/sync_state.hpp>

namespace vk::desktop {

namespace {

using engine::RuntimeManager;

// Puts the engine's message under one fixed code, so the page can tell a failed restore or commit
// by the code and show the message as it came.
CommandError sync_failed(std::string message)
{
    return { std::string(codes::user_data_sync_failed), std::move(message) };
}

// Text arguments are taken by value because the coroutine outlives the call that starts it;
// `manager` and `exit` are references and must stay alive until it ends.
asio::awaitable<CommandResult<>> restore_account_user_data(std::string account_id, std::string user_data_path,
    std::uint64_t granted_revision, std::string api_base_url, std::string auth_token, RuntimeManager& manager,
    ExitState& exit)
{
    // Must come before the request is built: it copies `account_id`, which the next statement
    // moves from. The entry lives in the coroutine, so the transfer stays listed across the wait
    // and leaves the list on success, on failure and on an exception alike.
    auto const listed = exit.transfers.enter("restore_account_user_data", account_id);
    engine::RestoreRequest request { std::move(account_id), std::move(user_data_path), granted_revision,
        std::move(api_base_url), core::Secret(std::move(auth_token)) };
    engine::ProfileSyncHooks const no_hooks;
    auto restored = co_await engine::restore_account_user_data(manager, std::move(request), no_hooks);
    if (!restored)
        co_return std::unexpected(sync_failed(std::move(restored).error()));
    co_return CommandResult<> {};
}

asio::awaitable<CommandResult<std::uint64_t>> commit_account_user_data(std::string account_id,
    std::string user_data_path, std::string browser_version, std::uint64_t base_revision, engine::LeaseBinding lease,
    std::string api_base_url, std::string auth_token, RuntimeManager& manager, ExitState& exit)
{
    auto const listed = exit.transfers.enter("commit_account_user_data", account_id);
    engine::CommitRequest request { std::move(account_id), std::move(user_data_path), std::move(browser_version),
        base_revision, std::move(lease), std::move(api_base_url), core::Secret(std::move(auth_token)) };
    // A named local rather than a temporary argument, so the hooks exist for as long as the commit
    // is awaited.
    engine::ProfileSyncHooks const no_hooks;
    auto committed = co_await engine::commit_account_user_data(manager, std::move(request), no_hooks);
    if (!committed)
        co_return std::unexpected(sync_failed(std::move(committed).error()));
    co_return *committed;
}

// Unlike the two transfers it makes no entry in ExitState, so the exit check does not wait for it.
// The engine's result is passed on as it is, without an error code.
asio::awaitable<TextResult<bool>> account_has_pending_user_data(
    AppHandle const&, RuntimeManager& manager, std::string account_id)
{
    co_return co_await engine::account_has_pending_user_data(manager, std::move(account_id));
}

} // namespace

void register_profile_sync_commands(CommandTable& table)
{
    namespace sig = signatures;
    // Each body's parameters must follow the order of its signature: here the texts come first,
    // while `account_has_pending_user_data` starts with the application and the manager.
    table.add(bind(sig::restore_account_user_data, &restore_account_user_data));
    table.add(bind(sig::commit_account_user_data, &commit_account_user_data));
    table.add(bind(sig::account_has_pending_user_data, &account_has_pending_user_data));
}

} // namespace vk::desktop
