// Profile synchronisation commands.

#include "commands/commands.hpp"
#include "commands/signatures.hpp"

namespace vk::desktop {

namespace {

using engine::RuntimeManager;

CommandError unavailable(std::string_view command)
{
    return CommandError { std::string(codes::user_data_sync_failed), not_available(command) };
}

asio::awaitable<std::expected<void, CommandError>> restore_account_user_data(std::string, std::string, std::uint64_t,
                                                                             std::string, std::string,
                                                                             RuntimeManager&)
{
    co_return std::unexpected(unavailable("restore_account_user_data"));
}

asio::awaitable<std::expected<std::uint64_t, CommandError>> commit_account_user_data(
    std::string, std::string, std::string, std::uint64_t, engine::LeaseBinding, std::string, std::string,
    RuntimeManager&)
{
    co_return std::unexpected(unavailable("commit_account_user_data"));
}

// Fails with a plain text, unlike its neighbours.
asio::awaitable<std::expected<bool, std::string>> account_has_pending_user_data(AppHandle const&, RuntimeManager&,
                                                                                std::string)
{
    co_return std::unexpected(not_available("account_has_pending_user_data"));
}

} // namespace

void register_profile_sync_commands(CommandTable& table)
{
    namespace sig = signatures;
    table.add(task_command("restore_account_user_data", &restore_account_user_data,
                           sig::restore_account_user_data()));
    table.add(task_command("commit_account_user_data", &commit_account_user_data, sig::commit_account_user_data()));
    table.add(task_command("account_has_pending_user_data", &account_has_pending_user_data,
                           sig::account_has_pending_user_data()));
}

} // namespace vk::desktop
