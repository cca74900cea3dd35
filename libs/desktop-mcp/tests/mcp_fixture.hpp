/*
 * Coroutines run on the threads of one io_context while the test's own thread waits on a future,
 * so a test reads as straight-line code. Time comes from a clock that stands still until the test
 * advances it. Command results are unwrapped by a helper that records an error as a test failure
 * and lets the test go on.
 */
#pragma once

// A backend of two threads for one test and helpers shared by the gateway's tests.

#include <vk/mcp/commands.hpp>
#include <vk/mcp/gateway_state.hpp>
#include <vk/test/temp_dir.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vk::mcp::test {

class Backend {
public:
    Backend()
    {
        for (int i = 0; i < 2; ++i)
            m_threads.emplace_back([this] { m_context.run(); });
    }
    ~Backend()
    {
        // Without the reset and the stop, run() would not return and the joins would wait forever.
        // Handlers still queued are dropped, not run.
        m_work.reset();
        m_context.stop();
        for (auto& thread : m_threads)
            thread.join();
    }
    Backend(Backend const&) = delete;
    Backend& operator=(Backend const&) = delete;

    asio::any_io_executor executor() { return m_context.get_executor(); }

    // Runs a coroutine to completion; a hang fails the test instead of blocking the run.
    template<typename T>
    T run(asio::awaitable<T> task, std::chrono::seconds deadline = std::chrono::seconds(60))
    {
        auto future = asio::co_spawn(m_context, std::move(task), asio::use_future);
        if (future.wait_for(deadline) != std::future_status::ready) {
            ADD_FAILURE() << "the coroutine did not finish in time";
            // A future cannot cancel its coroutine and there is no T to return, so the whole test
            // process ends here.
            std::abort();
        }
        return future.get();
    }

    template<typename T>
    std::future<T> start(asio::awaitable<T> task)
    {
        return asio::co_spawn(m_context, std::move(task), asio::use_future);
    }

private:
    // Must stay ahead of m_work, which is built from it.
    asio::io_context m_context;
    asio::executor_work_guard<asio::io_context::executor_type> m_work { asio::make_work_guard(m_context) };
    std::vector<std::thread> m_threads;
};

// A monotonic clock the test moves by hand.
class ManualClock {
public:
    SteadyTime now() const { return m_base + std::chrono::nanoseconds(m_offset.load()); }
    void advance(std::chrono::nanoseconds by) { m_offset += by.count(); }
    // The function keeps a pointer to this clock, so the clock must outlive its holder.
    MonotonicClock function() { return [this] { return now(); }; }

private:
    SteadyTime const m_base = std::chrono::steady_clock::now();
    std::atomic<std::int64_t> m_offset { 0 };
};

using TempFolder = vk::test::TempDir;

inline Identity const alice { "user-a", "org-1" };
inline Identity const bob { "user-b", "org-1" };

template<typename T>
T expect_value(std::expected<T, std::string> result)
{
    if (!result) {
        ADD_FAILURE() << "command failed: " << result.error();
        return T {};
    }
    return std::move(*result);
}

} // namespace vk::mcp::test
