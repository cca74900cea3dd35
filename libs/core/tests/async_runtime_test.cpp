#include <vk/core/async.hpp>
#include <vk/test/loopback.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>

using namespace std::chrono_literals;
namespace core = vk::core;
namespace asio = boost::asio;

namespace {

class RuntimeTest : public vk::test::LoopbackTest { };

TEST_F(RuntimeTest, RunBlockingRunsOnThePoolAndResumesOnTheCaller)
{
    auto& io = runtime().io_context();
    run([&]() -> asio::awaitable<void> {
        auto strand = asio::make_strand(executor());
        co_await asio::co_spawn(
            strand,
            [&]() -> asio::awaitable<void> {
                bool ran_on_io_thread = true;
                int value = co_await runtime().run_blocking([&] {
                    ran_on_io_thread = io.get_executor().running_in_this_thread();
                    return 42;
                });
                EXPECT_EQ(value, 42);
                EXPECT_FALSE(ran_on_io_thread);
                EXPECT_TRUE(strand.running_in_this_thread());

                bool void_ran = false;
                co_await runtime().run_blocking([&] { void_ran = true; });
                EXPECT_TRUE(void_ran);
                EXPECT_TRUE(strand.running_in_this_thread());

                auto moved = co_await runtime().run_blocking([] { return std::make_unique<std::string>("moved"); });
                EXPECT_EQ(*moved, "moved");
            },
            asio::use_awaitable);
    }());
}

// The strand a connection runs on: over the io_context's executor it keeps that executor's type
// (the one that fits inline), and run_blocking still comes back onto it.
TEST_F(RuntimeTest, StrandOfKeepsTheIoContextsExecutorAndRunBlockingComesBack)
{
    run([&]() -> asio::awaitable<void> {
        auto strand = core::strand_of(executor());
        auto const* typed = strand.target<asio::strand<asio::io_context::executor_type>>();
        EXPECT_NE(typed, nullptr);
        if (typed == nullptr)
            co_return;
        co_await asio::co_spawn(
            strand,
            [&]() -> asio::awaitable<void> {
                co_await runtime().run_blocking([] { });
                EXPECT_TRUE(typed->running_in_this_thread());
            },
            asio::use_awaitable);
    }());
    asio::thread_pool pool(1);
    EXPECT_NE(core::strand_of(pool.get_executor()).target<asio::strand<asio::any_io_executor>>(), nullptr);
}

TEST_F(RuntimeTest, RunBlockingRethrowsOnTheCaller)
{
    auto error = run([&]() -> asio::awaitable<std::string> {
        try {
            co_await runtime().run_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
        } catch (std::runtime_error const& e) {
            EXPECT_TRUE(runtime().io_context().get_executor().running_in_this_thread());
            co_return e.what();
        }
        co_return "no exception";
    }());
    EXPECT_EQ(error, "disk on fire");
}

TEST_F(RuntimeTest, WithTimeout)
{
    struct Case {
        char const* name;
        std::chrono::milliseconds operation_takes;
        std::chrono::milliseconds timeout;
        bool times_out;
    };
    Case const cases[] = {
        { "finishes first", 0ms, 60'000ms, false },
        { "times out", 60'000ms, 10ms, true },
        { "zero time-out on a ready operation still may finish", 0ms, 0ms, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = run([&]() -> asio::awaitable<core::Result<int>> {
            auto operation = [](std::chrono::milliseconds takes) -> asio::awaitable<int> {
                if (takes > 0ms) {
                    asio::steady_timer timer(co_await asio::this_coro::executor, takes);
                    co_await timer.async_wait(asio::use_awaitable);
                }
                co_return 7;
            };
            co_return co_await core::with_timeout(operation(c.operation_takes), c.timeout);
        }());
        if (c.times_out) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind, core::ErrorKind::Timeout);
        } else if (result) {
            EXPECT_EQ(*result, 7);
        } else {
            // A zero time-out may win the race; it must then say so.
            EXPECT_EQ(result.error().kind, core::ErrorKind::Timeout);
        }
    }
}

TEST_F(RuntimeTest, WithTimeoutKeepsTheOperationsOwnResultAndExceptions)
{
    run([&]() -> asio::awaitable<void> {
        auto refuses = []() -> asio::awaitable<core::Result<std::string>> {
            co_return core::fail(core::ErrorKind::InvalidInput, "bad line");
        };
        // The Result is not nested: the operation's own error comes through as it is.
        core::Result<std::string> result = co_await core::with_timeout(refuses(), 60s);
        EXPECT_FALSE(result);
        EXPECT_EQ(result.error().kind, core::ErrorKind::InvalidInput);

        // A quick failure is reported at once, not turned into a time-out after the full wait.
        auto throws = []() -> asio::awaitable<void> {
            co_await asio::post(asio::use_awaitable);
            throw std::logic_error("broken");
        };
        EXPECT_THROW(co_await core::with_timeout(throws(), 600s), std::logic_error);

        auto nothing = []() -> asio::awaitable<void> { co_return; };
        EXPECT_TRUE(co_await core::with_timeout(nothing(), 60s));
    }());
}

// A caller that gives up (here a time limit) goes on at once while the call still blocks; the
// call's late result is dropped without touching the caller's frame, which is gone by then.
TEST_F(RuntimeTest, RunBlockingCancellableLetsTheCallerGoOnAndDropsTheLateResult)
{
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto const began = std::chrono::steady_clock::now();
    auto result = run([&]() -> asio::awaitable<core::Result<int>> {
        auto call = [release, finished]() -> core::Result<int> {
            while (!release->load())
                std::this_thread::sleep_for(1ms);
            finished->store(true);
            return 7;
        };
        co_return co_await core::with_timeout(
            core::run_blocking_cancellable(runtime().blocking_pool().get_executor(), std::move(call)), 50ms);
    }());
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, core::ErrorKind::Timeout);
    EXPECT_FALSE(finished->load());
    release->store(true);
    for (int i = 0; i < 500 && !finished->load(); ++i)
        std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(finished->load());

    // Not cancelled, it answers like run_blocking; without a pool it runs in place.
    auto answered = run(core::run_blocking_cancellable(
        runtime().blocking_pool().get_executor(), []() -> core::Result<int> { return 42; }));
    ASSERT_TRUE(answered);
    EXPECT_EQ(*answered, 42);
    auto in_place = run(core::run_blocking_cancellable({}, []() -> core::Result<int> { return core::fail(core::ErrorKind::Io, "no"); }));
    ASSERT_FALSE(in_place);
    EXPECT_EQ(in_place.error().message, "no");
}

// A call that takes a stop token is told when its caller gives up, so it can end a wait it can
// wake and free its thread; nothing else releases this one.
TEST_F(RuntimeTest, RunBlockingCancellableStopsTheCallWhenTheCallerGivesUp)
{
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto result = run([&]() -> asio::awaitable<core::Result<int>> {
        auto call = [finished](std::stop_token stop) -> core::Result<int> {
            for (int i = 0; i < 5000 && !stop.stop_requested(); ++i)
                std::this_thread::sleep_for(1ms);
            finished->store(stop.stop_requested());
            return 7;
        };
        co_return co_await core::with_timeout(
            core::run_blocking_cancellable(runtime().blocking_pool().get_executor(), std::move(call)), 50ms);
    }());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, core::ErrorKind::Timeout);
    for (int i = 0; i < 500 && !finished->load(); ++i)
        std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(finished->load());
}

TEST(Runtime, StopsFromItsOwnThreadAndJoinsFromOutside)
{
    for (int round = 0; round < 20; ++round) {
        core::Runtime runtime(3, 2);
        std::atomic<bool> stopped { false };
        asio::post(runtime.executor(), [&] {
            runtime.stop();
            stopped = true;
        });
        runtime.join();
        EXPECT_TRUE(stopped);
    }
}

// A busy blocking thread bounds how long leaving may wait, not how long it does: join_for gives up.
TEST(Runtime, JoinForGivesUpOnBusyBlockingWork)
{
    core::Runtime runtime(1, 1);
    std::promise<void> started;
    std::promise<void> release;
    std::promise<bool> saw_stop;
    asio::post(runtime.blocking_pool(), [&, wait = release.get_future()] {
        started.set_value();
        wait.wait();
        saw_stop.set_value(core::blocking_stop().stop_requested());
    });
    started.get_future().wait(); // queued work would be dropped by stop()
    runtime.stop();
    EXPECT_FALSE(runtime.join_for(200ms));
    release.set_value();
    EXPECT_TRUE(runtime.join_for(30s));
    EXPECT_TRUE(saw_stop.get_future().get());
}

// A process held to a few cores (taskset, a container) gets as many io threads, not one per core
// of the machine: more only hand work between threads waiting for the same cores.
TEST(Runtime, HasAnIoThreadPerCoreItMayRunOnAndAtLeastTwo)
{
    // The mask of the calling thread is what counts; a thread of its own keeps the others as they were.
    std::thread([] {
        cpu_set_t all;
        ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
        for (int wanted : { 1, 3 }) {
            if (wanted > CPU_COUNT(&all))
                continue;
            cpu_set_t some;
            CPU_ZERO(&some);
            for (int cpu = 0, taken = 0; taken < wanted; ++cpu) {
                if (CPU_ISSET(cpu, &all)) {
                    CPU_SET(cpu, &some);
                    ++taken;
                }
            }
            ASSERT_EQ(::sched_setaffinity(0, sizeof some, &some), 0);
            EXPECT_EQ(core::Runtime::default_io_threads(), static_cast<std::size_t>(std::max(2, wanted)));
        }
    }).join();
}

} // namespace
