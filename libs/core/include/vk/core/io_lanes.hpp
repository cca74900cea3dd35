#pragma once

// Io threads that each run an io_context of their own. The runtime's io threads share one
// io_context: whichever thread the system wakes for a socket runs its handler, and while it does,
// it wakes another thread to watch the sockets meanwhile, so a connection that comes and goes in
// a few hundred microseconds pays a thread wake-up for nearly every step. A service whose
// connections are many and short (the proxy gateway) instead listens on every lane and leaves
// each connection on the lane that accepted it, from its first byte to its last: one thread, no
// hand-over.

#include <vk/core/async_common.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace vk::core {

class IoLanes {
public:
    // One per core this process may run on.
    [[nodiscard]] static std::size_t default_lanes();

    // Starts the threads at once.
    explicit IoLanes(std::size_t lanes = default_lanes());
    // stop() and join().
    ~IoLanes();
    IoLanes(IoLanes const&) = delete;
    IoLanes& operator=(IoLanes const&) = delete;

    // One executor per lane, in lane order.
    [[nodiscard]] std::vector<asio::any_io_executor> const& executors() const { return m_executors; }

    // Every lane returns after its current handler; callable from any thread, more than once.
    // Pending handlers are destroyed with the IoLanes, every lane's before any lane itself goes: a
    // handler of one lane may hold the last reference to sockets of another (a gateway's
    // listeners). Objects holding sockets of a lane otherwise go after stop() and before the IoLanes.
    void stop();
    // Waits for the threads to end. Not from a thread of a lane.
    void join();

private:
    class Lane;

    std::vector<std::unique_ptr<Lane>> m_contexts;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> m_keep_running;
    std::vector<asio::any_io_executor> m_executors;
    std::vector<std::thread> m_threads;
};

} // namespace vk::core
