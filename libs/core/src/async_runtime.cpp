#include <vk/core/async_runtime.hpp>
#include <vk/core/async_timeout.hpp>

#include <algorithm>
#include <iostream>
#include <string>

namespace vk::core {

namespace detail {

    Error timeout_error(std::chrono::steady_clock::duration timeout)
    {
        auto const milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
        return Error { ErrorKind::Timeout, "timed out after " + std::to_string(milliseconds) + " ms" };
    }

    bool is_strand(asio::any_io_executor const& executor)
    {
        return executor.target<asio::strand<asio::any_io_executor>>() != nullptr
            || executor.target<asio::strand<asio::io_context::executor_type>>() != nullptr;
    }

} // namespace detail

std::size_t Runtime::default_io_threads()
{
    return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

std::size_t Runtime::default_blocking_threads()
{
    return std::max<std::size_t>(4, std::thread::hardware_concurrency());
}

Runtime::Runtime(std::size_t io_threads, std::size_t blocking_threads)
    : m_io(static_cast<int>(std::max<std::size_t>(1, io_threads)))
    , m_keep_running(std::in_place, m_io.get_executor())
    , m_blocking(std::max<std::size_t>(1, blocking_threads))
{
    m_io_threads.reserve(io_threads);
    for (std::size_t i = 0; i < std::max<std::size_t>(1, io_threads); ++i)
        m_io_threads.emplace_back([this] { run_io_thread(); });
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

void Runtime::run_io_thread()
{
    // Spawned coroutines turn their exceptions into errors; one that escapes anyway is reported
    // and the thread goes on serving, since an outside failure must not end the program.
    for (;;) {
        try {
            m_io.run();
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
    m_io.stop();
    m_blocking.stop();
}

void Runtime::join()
{
    for (auto& thread : m_io_threads) {
        if (thread.joinable())
            thread.join();
    }
    m_blocking.join();
    m_keep_running.reset();
}

} // namespace vk::core
