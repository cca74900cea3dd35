#pragma once

// What every loopback service (proxy gateway, automation bridge, agent gateway) does with the
// connections it accepts, so that no other local user can pin its memory, lock the owner out or
// grow the log:
// - connections from another user are closed before they count (see socket_peer.hpp);
// - ConnectionCap bounds the connections that count, and at the cap closes the one that has been
//   idle longest instead of refusing the newcomer, so a flood of idle connections cannot keep the
//   owner's next one out;
// - RefusalLog writes refusals as a bounded trickle: a few lines per interval however many come.

#include <vk/core/async_common.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vk::core {

class ConnectionCap {
public:
    struct State;
    struct Entry;

    // The place of one admitted connection; leaves the cap when destroyed. Thread-safe.
    class Ticket {
    public:
        Ticket(std::shared_ptr<State> state, std::shared_ptr<Entry> entry);
        Ticket(Ticket const&) = delete;
        Ticket& operator=(Ticket const&) = delete;
        ~Ticket();

        // Waiting for the peer's next request (or first message): may be closed to make room.
        void idle();
        // Serving a request: not closed to make room. False when the connection was already closed
        // to make room; it must then end without serving what it read.
        [[nodiscard]] bool busy();
        // No longer counts (for example once a bridge connection has proved who it is).
        void leave();

    private:
        std::shared_ptr<State> m_state;
        std::shared_ptr<Entry> m_entry;
    };

    explicit ConnectionCap(std::size_t max_connections);
    ConnectionCap(ConnectionCap const&) = delete;
    ConnectionCap& operator=(ConnectionCap const&) = delete;

    // Counts a new connection, which starts idle. At the cap the connection idle longest is closed
    // first by calling its `close`, outside any lock, from this thread (post to the connection's
    // own strand in there); when none is idle the newcomer is refused (nullptr).
    [[nodiscard]] std::shared_ptr<Ticket> admit(std::function<void()> close);

    // For a service that stops: closes every connection counted so far, as if to make room (their
    // tickets' busy() turns false), each `close` called outside any lock, from this thread.
    void close_all();

    [[nodiscard]] std::size_t size() const;

private:
    std::shared_ptr<State> m_state;
};

class RefusalLog {
public:
    // `write` receives whole lines without their line feed. The first refusal of an interval is
    // written as `prefix` + reason; the others are counted and summed up in one line when the
    // interval ends. An interval of zero writes every refusal.
    RefusalLog(asio::any_io_executor executor, std::chrono::steady_clock::duration interval, std::string prefix,
        std::function<void(std::string_view)> write);

    // From any thread.
    void refused(std::string_view reason);

private:
    struct State;
    std::shared_ptr<State> m_state;
};

} // namespace vk::core
