#pragma once

// Helpers shared by the tests of the async primitives.

#include <vk/core/async.hpp>
#include <vk/test/loopback.hpp>

#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

namespace vk::core::testing {

// Lets every task on the calling coroutine's strand run until it waits again: each task that a
// step woke has been posted before the next round of this loop.
inline asio::awaitable<void> settle()
{
    for (int round = 0; round < 20; ++round)
        co_await asio::post(asio::use_awaitable);
}

// Runs `body` on a fresh strand of the fixture's runtime, so the steps of an ordering test happen
// one after another while the runtime still has several threads.
class StrandTest : public vk::test::LoopbackTest {
protected:
    template<typename F>
    void run_on_strand(F body)
    {
        auto strand = asio::make_strand(executor());
        run(asio::co_spawn(strand, std::move(body), asio::use_awaitable));
    }
};

} // namespace vk::core::testing

// ASSERT_* cannot be used in a coroutine (it expands to `return`): record the failure and end it.
#define VK_CO_ASSERT(condition)                                                                    \
    if (!(condition)) {                                                                            \
        ADD_FAILURE() << "assertion failed: " #condition;                                          \
        co_return;                                                                                 \
    }
