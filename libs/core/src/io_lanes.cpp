/*
 * Runs a set of single-threaded Asio contexts, each on a thread of its own. The constructor builds
 * every context, work guard and executor before it starts the first thread; a thread then stays in
 * serve_io() until its context is stopped. Destruction stops the contexts, joins the threads and
 * only then destroys the handlers still pending.
 */
#include <vk/core/io_lanes.hpp>
#include <vk/core/process.hpp>

#include "io_serving.hpp"

#include <algorithm>
#include <iostream>

namespace vk::core {

// One thread runs each: Asio then keeps the lane's own handlers on that thread and never wakes
// another. Its pending handlers can be destroyed ahead of the context itself.
class IoLanes::Lane : public asio::io_context {
public:
    Lane()
        : asio::io_context(1)
    {
    }
    void destroy_handlers() { shutdown(); }
};

std::size_t IoLanes::default_lanes()
{
    return std::max<std::size_t>(1, usable_cpu_count());
}

IoLanes::IoLanes(std::size_t lanes)
{
    lanes = std::max<std::size_t>(1, lanes);
    for (std::size_t i = 0; i < lanes; ++i) {
        m_contexts.push_back(std::make_unique<Lane>());
        m_keep_running.push_back(asio::make_work_guard(*m_contexts.back()));
        m_executors.emplace_back(m_contexts.back()->get_executor());
    }
    m_threads.reserve(lanes);
    for (auto& context : m_contexts)
        m_threads.emplace_back([&context = *context] { detail::serve_io(context); });
}

IoLanes::~IoLanes()
{
    stop();
    join();
    // No thread is running by now and every context still exists, so the destructor of a pending
    // handler may still reach an object bound to another lane.
    for (auto& lane : m_contexts)
        lane->destroy_handlers();
    m_keep_running.clear();
    m_executors.clear();
}

void detail::serve_io(asio::io_context& context)
{
    for (;;) {
        try {
            // After an exception, run() may be called again without restart(); it returns normally
            // once the context is stopped.
            context.run();
            return;
        } catch (std::exception const& e) {
            std::cerr << "vellumkite: unhandled exception in an io thread: " << e.what() << '\n';
        } catch (...) {
            std::cerr << "vellumkite: unhandled exception in an io thread\n";
        }
    }
}

void IoLanes::stop()
{
    for (auto& context : m_contexts)
        context->stop();
}

void IoLanes::join()
{
    for (auto& thread : m_threads) {
        if (thread.joinable())
            thread.join();
    }
}

} // namespace vk::core
