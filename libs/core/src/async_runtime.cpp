/*
 * Runs one io_context on a group of io threads and a separate pool on blocking threads, so work
 * that blocks does not hold up coroutines. The constructor starts both groups, stop() asks them to
 * end and join() waits for them; the destructor calls the two in that order. A count of running
 * threads, guarded by m_threads_mutex, lets join_for() wait with a limit. Code on a blocking
 * thread learns of the shutdown through blocking_stop().
 */
#include <vk/core/async_runtime.hpp>
#include <vk/core/async_timeout.hpp>
#include <vk/core/process.hpp>

#include <algorithm>
#include <iostream>
#include <string>

namespace vk::core {

namespace {

// Only run_blocking_thread() sets this, so on other threads the token stays empty and never
// reports a stop.
thread_local std::stop_token t_blocking_stop;

} // namespace

std::stop_token blocking_stop()
{
    return t_blocking_stop;
}

namespace detail {

    Error timeout_error(std::chrono::steady_clock::duration timeout)
    {
        // The cast rounds toward zero: 1500 microseconds are reported as 1 ms.
        auto const milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
        return Error { ErrorKind::Timeout, "timed out after " + std::to_string(milliseconds) + " ms" };
    }

    bool is_strand(asio::any_io_executor const& executor)
    {
        // target() matches the exact stored type, so both strand forms that strand_of() can make
        // are tried.
        return executor.target<asio::strand<asio::any_io_executor>>() != nullptr
            || executor.target<asio::strand<asio::io_context::executor_type>>() != nullptr;
    }

} // namespace detail

asio::any_io_executor strand_of(asio::any_io_executor const& executor)
{
    if (auto const* io = executor.target<asio::io_context::executor_type>())
        return asio::make_strand(*io);
    return asio::make_strand(executor);
}

std::size_t Runtime::default_io_threads()
{
    return std::max<std::size_t>(2, usable_cpu_count());
}

std::size_t Runtime::default_blocking_threads()
{
    return std::max<std::size_t>(4, std::thread::hardware_concurrency());
}

Runtime::Runtime(std::size_t io_threads, std::size_t blocking_threads)
    : m_io(static_cast<int>(std::max<std::size_t>(1, io_threads)))
    , m_keep_running(std::in_place, m_io.get_executor())
{
    io_threads = std::max<std::size_t>(1, io_threads);
    blocking_threads = std::max<std::size_t>(1, blocking_threads);
    // Set before the first thread starts, as a thread that ends early would otherwise take this
    // unsigned count below zero.
    m_running_threads = io_threads + blocking_threads;
    m_io_threads.reserve(io_threads);
    for (std::size_t i = 0; i < io_threads; ++i)
        m_io_threads.emplace_back([this] { run_io_thread(); });
    m_blocking_threads.reserve(blocking_threads);
    for (std::size_t i = 0; i < blocking_threads; ++i)
        m_blocking_threads.emplace_back([this] { run_blocking_thread(); });
}

asio::any_io_executor Runtime::executor()
{
    return m_io.get_executor();
}

Runtime::~Runtime()
{
    stop();
    join();
}

void Runtime::thread_ended()
{
    std::lock_guard lock(m_threads_mutex);
    --m_running_threads;
    m_thread_ended.notify_all();
}

void Runtime::run_blocking_thread()
{
    t_blocking_stop = m_stopping.get_token();
    // Returns once the pool is stopped.
    m_blocking.attach();
    t_blocking_stop = {};
    thread_ended();
}

void Runtime::run_io_thread()
{
    // Spawned coroutines turn their exceptions into errors; one that escapes anyway is reported
    // and the thread goes on serving, since an outside failure must not end the program.
    for (;;) {
        try {
            m_io.run();
            thread_ended();
            return;
        } catch (std::exception const& e) {
            std::cerr << "vellumkite: unhandled exception in an io thread: " << e.what() << '\n';
        } catch (...) {
            std::cerr << "vellumkite: unhandled exception in an io thread\n";
        }
    }
}

void Runtime::stop()
{
    // These calls only ask: a handler or task already running goes on until it returns, and join()
    // waits for it.
    m_stopping.request_stop();
    m_io.stop();
    m_blocking.stop();
}

void Runtime::join()
{
    for (auto* threads : { &m_io_threads, &m_blocking_threads }) {
        for (auto& thread : *threads) {
            // A joined thread is no longer joinable, so the destructor can call join() again after
            // join_for() has done so.
            if (thread.joinable())
                thread.join();
        }
    }
    // While this guard is held, run() does not return for lack of work, so join() relies on an
    // earlier stop().
    m_keep_running.reset();
}

bool Runtime::join_for(std::chrono::milliseconds limit)
{
    {
        std::unique_lock lock(m_threads_mutex);
        // The predicate also covers threads that ended before the wait began. On a timeout nothing
        // has been joined, and the caller may try again.
        if (!m_thread_ended.wait_for(lock, limit, [this] { return m_running_threads == 0; }))
            return false;
    }
    join();
    return true;
}

} // namespace vk::core
