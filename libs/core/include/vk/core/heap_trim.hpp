#pragma once

// Hands freed heap memory back to the system after a burst of connection ends. glibc keeps the
// pages that a burst of frees leaves between blocks still in use (a pooled socket state, a
// connection that lives on): ten thousand closed tunnels would stay resident for good. A service
// reports each connection's start and end; after every `burst` ends, and when its last open
// connection ends after at least a sixteenth of a burst, malloc_trim runs on `executor` (the
// blocking pool: a trim walks every arena), never two at a time in the process. When `connections`
// (the context that runs the connections) is given, the trim goes there first: a connection's end
// may come while that context destroys its handlers, after the blocking pool has gone.

#include <vk/core/async_common.hpp>

#include <atomic>
#include <cstddef>
#include <memory>

namespace vk::core {

class HeapTrimAfterBursts {
public:
    HeapTrimAfterBursts(asio::any_io_executor executor, asio::any_io_executor connections, std::size_t burst = 1024);

    // From any thread.
    void opened();
    void closed();

    // The trims run so far in this process (for tests).
    [[nodiscard]] static std::size_t trims();

private:
    void trim();

    asio::any_io_executor m_executor;
    asio::any_io_executor m_connections;
    std::size_t const m_burst;
    std::atomic<std::size_t> m_open { 0 };
    std::atomic<std::size_t> m_closed_since_trim { 0 };
};

} // namespace vk::core
