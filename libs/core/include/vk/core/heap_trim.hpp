#pragma once

// Hands freed heap memory back to the system after a burst of connection ends. glibc keeps the
// pages that a burst of frees leaves between blocks still in use (a pooled socket state, a
// connection that lives on): ten thousand closed tunnels would stay resident for good. A service
// reports each connection's start and end; after every `burst` ends, and when its last open
// connection ends after at least a sixteenth of a burst, malloc_trim runs on `executor` (the
// blocking pool: a trim walks every arena), never two at a time in the process. When `connections`
// (the context that runs the connections) is given, the trim goes there first: a connection's end
// may come while that context destroys its handlers, after the blocking pool has gone.
//
// The largest of those blocks still in use is Asio's: its reactor keeps the state of every socket
// it has seen (168 bytes each) for the next socket and never frees it. Taken one socket at a time
// between a connection's other allocations, those states would pin nearly every page a burst
// touched. So the sockets that counted connections hold (`sockets_per_connection` each) are
// reserved ahead in blocks: a block of sockets is opened on `connections` at once, their states
// side by side on a few pages, and closed again at once, so that the reactor hands those states
// to the next sockets. The reserve is counted for each io context (each has a reactor of its own)
// and grows only past the most sockets that counted connections of that context have held at once.

#include <vk/core/async_common.hpp>

#include <atomic>
#include <cstddef>
#include <memory>

namespace vk::core {

class SocketReserve;

class HeapTrimAfterBursts {
public:
    HeapTrimAfterBursts(asio::any_io_executor executor, asio::any_io_executor connections,
        std::size_t sockets_per_connection, std::size_t burst = 1024);

    // From any thread.
    void opened();
    void closed();

    // The trims run so far in this process (for tests).
    [[nodiscard]] static std::size_t trims();
    // The sockets reserved so far in this process, on every context (for tests).
    [[nodiscard]] static std::size_t reserved_sockets();

    // Sockets opened together for the reserve, and how close the counted sockets may come to the
    // reserve before the next block is opened.
    static constexpr std::size_t reserve_block = 128;
    static constexpr std::size_t reserve_margin = 64;

private:
    void trim();

    asio::any_io_executor m_executor;
    asio::any_io_executor m_connections;
    std::size_t const m_sockets_per_connection;
    std::size_t const m_burst;
    std::atomic<std::size_t> m_open { 0 };
    std::atomic<std::size_t> m_closed_since_trim { 0 };
    SocketReserve* m_reserve; // of the connections' context; none without one
};

} // namespace vk::core
