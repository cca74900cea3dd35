#pragma once

// The desktop shell's own managed states. Their commands fill them in as they arrive; what is
// here is what the dispatcher and its tests need today.

#include "desktop/downloads.hpp"
#include "updater/update_state.hpp"

#include <vk/core/async_one_shot.hpp>
#include <vk/mcp/commands.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vk::desktop {

// The account-data transfers (restores and commits) whose commands are running. The exit check
// waits for them before it asks for the operation gate; it names them to the page, which may have
// been loaded after they started.
class TransfersInFlight {
public:
    struct Transfer {
        std::string command;
        std::string account_id;
    };

    // Keeps its transfer listed while it lives.
    class Entry {
    public:
        Entry(TransfersInFlight& owner, std::uint64_t id)
            : m_owner(owner)
            , m_id(id)
        {
        }
        ~Entry()
        {
            std::vector<core::OneShotSender<bool>> idle;
            {
                std::lock_guard lock(m_owner.m_mutex);
                m_owner.m_transfers.erase(m_id);
                if (m_owner.m_transfers.empty())
                    idle.swap(m_owner.m_idle_waiters);
            }
            for (auto& waiter : idle)
                waiter.send(true);
        }
        Entry(Entry const&) = delete;
        Entry& operator=(Entry const&) = delete;

    private:
        TransfersInFlight& m_owner;
        std::uint64_t m_id;
    };

    [[nodiscard]] Entry enter(std::string command, std::string account_id)
    {
        std::lock_guard lock(m_mutex);
        std::uint64_t const id = m_next++;
        m_transfers.emplace(id, Transfer { std::move(command), std::move(account_id) });
        return Entry(*this, id);
    }

    // In the order they started.
    [[nodiscard]] std::vector<Transfer> list() const
    {
        std::lock_guard lock(m_mutex);
        std::vector<Transfer> transfers;
        for (auto const& [id, transfer] : m_transfers)
            transfers.push_back(transfer);
        return transfers;
    }

    // Nothing when no transfer runs; otherwise what hears once none runs any more (a transfer
    // that starts meanwhile keeps it waiting).
    [[nodiscard]] std::optional<core::OneShotReceiver<bool>> when_none_run()
    {
        std::lock_guard lock(m_mutex);
        if (m_transfers.empty())
            return std::nullopt;
        auto [sender, receiver] = core::make_one_shot<bool>();
        m_idle_waiters.push_back(std::move(sender));
        return std::move(receiver);
    }

private:
    mutable std::mutex m_mutex;
    std::map<std::uint64_t, Transfer> m_transfers;
    std::vector<core::OneShotSender<bool>> m_idle_waiters;
    std::uint64_t m_next = 0;
};

// Set once the exit sequence has finished its checks; browser starts refuse from then on. Beside
// it, the transfers the exit check waits for.
struct ExitState {
    std::atomic<bool> exiting { false };
    TransfersInFlight transfers;
};

// The agent gateway as setup left it: running, or the text shown when it could not start.
using McpServiceSlot = mcp::McpServiceSlot;

} // namespace vk::desktop
