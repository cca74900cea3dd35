#pragma once

// LoopbackTest: a GoogleTest fixture that owns a Runtime (several io threads and the blocking
// pool, as in the program) and runs a test's coroutine to completion under a deadline.
//
//   class BridgeServerTest : public vk::test::LoopbackTest { };
//   TEST_F(BridgeServerTest, AnswersPing)
//   {
//       auto reply = run([&]() -> asio::awaitable<std::string> { ... co_return line; }());
//       EXPECT_EQ(reply, "pong");
//   }
//
// The coroutine starts on the runtime's io_context (not a strand): use a strand inside it where
// ordering matters. Exceptions from it are rethrown by run(). A missed deadline fails the test
// with an exception and stops the runtime; the stopped runtime is deliberately leaked so that
// coroutines left waiting never run again nor touch the test's locals as they are destroyed.
// Whatever a test starts should be finished inside run(): the runtime keeps running until the
// fixture is destroyed, after the test's locals.

#include <vk/core/async_runtime.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>

namespace vk::test {

class LoopbackTest : public ::testing::Test {
protected:
    // Generous: the tests also run on a loaded two-core machine.
    static constexpr std::chrono::seconds default_deadline { 60 };

    LoopbackTest();
    ~LoopbackTest() override;

    [[nodiscard]] core::Runtime& runtime() { return *m_runtime; }
    [[nodiscard]] asio::any_io_executor executor() { return m_runtime->executor(); }

    // Runs `task` to completion and returns its value or rethrows its exception.
    template<typename T>
    T run(asio::awaitable<T> task, std::chrono::steady_clock::duration deadline = default_deadline)
    {
        auto result = asio::co_spawn(executor(), std::move(task), asio::use_future);
        if (result.wait_for(deadline) == std::future_status::timeout) {
            abandon_runtime();
            throw std::runtime_error("the test's coroutine did not finish before its deadline");
        }
        return result.get();
    }

private:
    void abandon_runtime();

    std::unique_ptr<core::Runtime> m_runtime;
};

} // namespace vk::test
