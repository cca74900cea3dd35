/*
 * Supplies the two ends a command test needs around the bridge: session state that the test sets
 * by hand, and functions that play the extension on a Peer. read_command gathers one command up to
 * its execute line, and answer turns that message into the matching result.
 */
#pragma once

// A stand-in for the runtime engine's view and a fake extension that reads what a command sends.

#include "bridge_test_support.hpp"

#include <vk/bridge/commands.hpp>

#include <set>

namespace vk::bridge::test {

// The mutex lets a test add sessions while the bridge asks from another thread. The coroutines do
// not suspend while they hold it.
class FakeRuntime : public RuntimeView {
public:
    core::OperationGate& operation_gate() override { return m_gate; }
    asio::awaitable<bool> session_running(std::string session_id) override
    {
        std::lock_guard lock(m_mutex);
        co_return m_sessions.contains(session_id);
    }
    asio::awaitable<bool> account_session_running(std::string account_id, std::string session_id) override
    {
        std::lock_guard lock(m_mutex);
        co_return m_accounts.contains({ account_id, session_id });
    }

    // Without an account the session counts as running but belongs to no account. The first insert
    // copies the id because the second may move it away.
    void run_session(std::string session_id, std::string account_id = {})
    {
        std::lock_guard lock(m_mutex);
        m_sessions.insert(session_id);
        if (!account_id.empty())
            m_accounts.insert({ std::move(account_id), std::move(session_id) });
    }

private:
    core::OperationGate m_gate;
    std::mutex m_mutex;
    std::set<std::string> m_sessions;
    std::set<std::pair<std::string, std::string>> m_accounts;
};

// The chunks and the "execute" of one command, as the extension receives them.
struct ReceivedCommand {
    std::vector<json> chunks;
    json execute;
    std::string execute_line;

    [[nodiscard]] std::string joined_asset() const
    {
        std::string asset;
        for (auto const& chunk : chunks)
            asset += chunk["data"].get<std::string>();
        return asset;
    }
};

// The limit applies to each line, not to the whole command. On a time-out or an unexpected kind
// the pieces read so far are dropped.
inline std::optional<ReceivedCommand> read_command(Peer& peer, Clock::duration limit = deadline)
{
    ReceivedCommand command;
    for (;;) {
        auto line = peer.read_line(limit);
        if (!line)
            return std::nullopt;
        auto message = json::parse(*line);
        if (message["kind"] == "assetChunk") {
            command.chunks.push_back(std::move(message));
            continue;
        }
        if (message["kind"] == "execute") {
            command.execute = std::move(message);
            command.execute_line = std::move(*line);
            return command;
        }
        ADD_FAILURE() << "unexpected line kind " << message["kind"];
        return std::nullopt;
    }
}

// The three routing keys overwrite any of the same name in extra; the newline ends the message.
inline void answer(Peer& peer, json const& execute, json extra = json::object())
{
    extra["kind"] = "result";
    extra["sessionId"] = execute["sessionId"];
    extra["commandId"] = execute["commandId"];
    peer.send(core::to_text(extra) + "\n");
}

} // namespace vk::bridge::test
