/*
 * Checks that permits of the semaphore and the mutex are neither lost nor handed out twice. The
 * synchronous tests take and drop permits directly; the coroutine tests use the fixture's runtime,
 * on one strand where order matters and on its plain executor where a race is wanted. A permit is
 * given back when its holder is reset, overwritten or destroyed, so the scope of each variable is
 * part of what is tested.
 */
#include "async_test_util.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace core = vk::core;
namespace asio = boost::asio;

namespace {

class SemaphoreTest : public core::testing::StrandTest { };

TEST(Semaphore, TryAcquireCountsPermits)
{
    core::Semaphore semaphore(2);
    auto a = semaphore.try_acquire();
    auto b = semaphore.try_acquire();
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(semaphore.try_acquire());
    a.reset();
    EXPECT_EQ(semaphore.available(), 1U);
    auto moved = std::move(*b);
    // Two permits were taken and only the one in a has returned, so the count has to stay at 1
    // while moved holds the other.
    b.reset(); // a moved-from permit gives nothing back
    EXPECT_EQ(semaphore.available(), 1U);
    EXPECT_TRUE(semaphore.try_acquire());
}

TEST(AsyncMutex, TryLockFailsWhileLocked)
{
    core::AsyncMutex mutex;
    auto first = mutex.try_lock();
    ASSERT_TRUE(first);
    EXPECT_FALSE(mutex.try_lock());
    first.reset();
    EXPECT_TRUE(mutex.try_lock());
}

TEST_F(SemaphoreTest, WaitersAreServedInArrivalOrder)
{
    run_on_strand([]() -> asio::awaitable<void> {
        auto strand = co_await asio::this_coro::executor;
        core::AsyncMutex mutex;
        std::vector<std::string> log;
        auto held = co_await mutex.lock();
        // The name is captured by value because the loop variable is gone by the time a queued
        // task resumes; the mutex and log live in the outer coroutine's frame.
        for (std::string name : { "A", "B", "C" }) {
            asio::co_spawn(
                strand,
                [&, name]() -> asio::awaitable<void> {
                    auto guard = co_await mutex.lock();
                    log.push_back(name);
                    co_await asio::post(asio::use_awaitable); // still held across a wait
                },
                asio::detached);
            // Lets this task reach its place in the queue before the next one is spawned, which is
            // what fixes the order as A, B, C.
            co_await core::testing::settle();
        }
        EXPECT_THAT(log, IsEmpty());
        // A free permit is not taken from the queue's head by try_lock.
        EXPECT_FALSE(mutex.try_lock());
        // Overwriting the guard with an empty one releases the lock and starts the chain of
        // waiters.
        held = {};
        co_await core::testing::settle();
        EXPECT_THAT(log, ElementsAre("A", "B", "C"));
        EXPECT_TRUE(mutex.try_lock());
    });
}

TEST_F(SemaphoreTest, AcquireForTimesOutWithoutTakingAPermit)
{
    core::Semaphore semaphore(1);
    auto held = semaphore.try_acquire();
    run([&]() -> asio::awaitable<void> {
        auto permit = co_await semaphore.acquire_for(10ms);
        EXPECT_FALSE(permit);
    }());
    // Only the original holder's permit comes back; had the timed-out wait taken or kept one, the
    // count would not be exactly 1.
    held.reset();
    EXPECT_EQ(semaphore.available(), 1U);
}

TEST_F(SemaphoreTest, TimeOutRacingAGrantNeverLosesAPermit)
{
    // Many short time-outs on several io threads, so that grants regularly arrive just as the
    // time-out fires. Every permit must be back at the end and never more than two held.
    constexpr std::size_t permits = 2;
    constexpr int workers = 12;
    constexpr int rounds = 400;
    core::Semaphore semaphore(permits);
    std::atomic<int> inside { 0 };
    std::atomic<int> too_many { 0 };
    std::atomic<int> granted { 0 };
    std::atomic<int> timed_out { 0 };

    run([&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        // There is room for one entry per worker, so no try_push finds it full. A worker pushes
        // after its last permit has gone out of scope, which makes the final count exact.
        core::BoundedQueue<int> finished(workers);
        for (int w = 0; w < workers; ++w) {
            asio::co_spawn(
                executor,
                [&, w]() -> asio::awaitable<void> {
                    for (int i = 0; i < rounds; ++i) {
                        // Limits run from 0 to 175 microseconds: i = 3 and w = 7 give 10 % 8 * 25
                        // = 50.
                        auto permit = co_await semaphore.acquire_for(std::chrono::microseconds((i + w) % 8 * 25));
                        if (!permit) {
                            ++timed_out;
                            continue;
                        }
                        ++granted;
                        if (++inside > static_cast<int>(permits))
                            ++too_many;
                        co_await asio::post(asio::use_awaitable);
                        // Must come before the permit is destroyed at the end of the round;
                        // otherwise the next holder could be counted together with this one.
                        --inside;
                    }
                    (void)finished.try_push(w);
                },
                asio::detached);
        }
        for (int w = 0; w < workers; ++w)
            EXPECT_TRUE(co_await finished.pop(60s));
    }());

    // Each attempt ends in exactly one of the two counters, 12 * 400 = 4800 in all.
    EXPECT_EQ(granted + timed_out, workers * rounds);
    EXPECT_EQ(too_many, 0);
    EXPECT_EQ(semaphore.available(), permits);
}

TEST(Semaphore, PermitInFlightToADestroyedWaiterComesBack)
{
    core::Semaphore semaphore(1);
    {
        // Declared inside the semaphore's scope, so the suspended coroutine is destroyed with the
        // io_context while the semaphore still exists to take its permit back.
        asio::io_context io;
        auto held = semaphore.try_acquire();
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto permit = co_await semaphore.acquire();
                ADD_FAILURE() << "the waiter must never resume";
            },
            asio::detached);
        // Runs the coroutine up to its wait in acquire, so that a waiter is queued before the
        // permit is released.
        io.poll();
        held.reset(); // the permit goes to the waiter, whose io_context never runs again
        EXPECT_EQ(semaphore.available(), 0U);
    }
    EXPECT_EQ(semaphore.available(), 1U);
}

} // namespace
