// Profile synchronisation commands. `account_has_pending_user_data` fails with a plain text, unlike
// its neighbours.

#include "commands/commands.hpp"
#include "commands/signatures.hpp"

namespace vk::desktop {

void register_profile_sync_commands(CommandTable& table)
{
    namespace sig = signatures;
    table.add(not_built(sig::restore_account_user_data, codes::user_data_sync_failed));
    table.add(not_built(sig::commit_account_user_data, codes::user_data_sync_failed));
    table.add(not_built(sig::account_has_pending_user_data));
}

} // namespace vk::desktop
