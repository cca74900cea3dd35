/*
 * Tests a channel that carries a single value from a sender to a receiver. The cases vary what
 * comes first: the send, the wait, the time-out or the loss of the sender. A value sent early is
 * kept until it is asked for, a time-out does not use the channel up, and a dropped sender or a
 * second receive reports Closed. Where a wake-up is tested, the coroutine runs on a strand and the
 * sender acts from a separate thread, joined at once.
 */
#include "async_test_util.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

using namespace std::chrono_literals;
namespace core = vk::core;
namespace asio = boost::asio;

namespace {

class OneShotTest : public core::testing::StrandTest { };

TEST_F(OneShotTest, ValueSentBeforeOrWhileWaiting)
{
    run([]() -> asio::awaitable<void> {
        // A move-only payload: the test would not compile if the value had to be copied on its way
        // through.
        auto one_shot = core::make_one_shot<std::unique_ptr<std::string>>();
        auto& sender = one_shot.sender;
        auto& receiver = one_shot.receiver;
        sender.send(std::make_unique<std::string>("early"));
        auto early = co_await receiver.receive();
        VK_CO_ASSERT(early)
        EXPECT_EQ(**early, "early");
        // The sender is still alive here, yet the result is Closed and not an endless wait,
        // because the value has been taken.
        auto again = co_await receiver.receive();
        VK_CO_ASSERT(!(again)) // a value is received once
        EXPECT_EQ(again.error().kind, core::ErrorKind::Closed);
    }());

    run_on_strand([]() -> asio::awaitable<void> {
        auto one_shot = core::make_one_shot<int>();
        auto& sender = one_shot.sender;
        auto& receiver = one_shot.receiver;
        // The outer optional tells whether the receive has returned at all, the inner Result how
        // it ended.
        std::optional<core::Result<int>> received;
        auto done = core::make_one_shot<bool>();
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [&]() -> asio::awaitable<void> {
                received = co_await receiver.receive();
                done.sender.send(true);
            },
            asio::detached);
        // Lets the receiver start waiting, so the send below has to wake it and does not merely
        // leave a value behind.
        co_await core::testing::settle();
        EXPECT_FALSE(received);
        // The join returns once send() has; the done channel then waits for the receiver, which
        // resumes separately.
        std::thread([&] { sender.send(7); }).join();
        (void)co_await done.receiver.receive();
        VK_CO_ASSERT(received && *received)
        EXPECT_EQ(**received, 7);
    });
}

TEST_F(OneShotTest, TimedReceiveLeavesALaterValueForTheNextReceive)
{
    run([]() -> asio::awaitable<void> {
        auto one_shot = core::make_one_shot<int>();
        auto late = co_await one_shot.receiver.receive(10ms);
        VK_CO_ASSERT(!late)
        EXPECT_EQ(late.error().kind, core::ErrorKind::Timeout);
        // The earlier wait has already timed out, so nobody is waiting now and the value must be
        // stored.
        std::thread([&] { one_shot.sender.send(9); }).join();
        EXPECT_EQ(co_await one_shot.receiver.receive(60s), 9);

        auto dropped = core::make_one_shot<int>();
        { auto gone = std::move(dropped.sender); }
        auto closed = co_await dropped.receiver.receive(60s);
        VK_CO_ASSERT(!closed)
        EXPECT_EQ(closed.error().kind, core::ErrorKind::Closed);
    }());
}

TEST_F(OneShotTest, DroppedSenderWakesTheReceiverWithClosed)
{
    run_on_strand([]() -> asio::awaitable<void> {
        auto one_shot = core::make_one_shot<int>();
        // On the heap so that another thread can destroy the sender at a chosen moment, while the
        // receiver waits.
        auto sender = std::make_unique<core::OneShotSender<int>>(std::move(one_shot.sender));
        std::optional<core::Result<int>> received;
        auto done = core::make_one_shot<bool>();
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [&]() -> asio::awaitable<void> {
                received = co_await one_shot.receiver.receive();
                done.sender.send(true);
            },
            asio::detached);
        co_await core::testing::settle();
        // Destroying the sender without sending is the event under test; it must wake the waiting
        // receiver.
        std::thread([&] { sender.reset(); }).join();
        (void)co_await done.receiver.receive();
        VK_CO_ASSERT(received)
        VK_CO_ASSERT(!(*received))
        EXPECT_EQ(received->error().kind, core::ErrorKind::Closed);
    });

    run([]() -> asio::awaitable<void> {
        auto one_shot = core::make_one_shot<int>();
        auto& sender = one_shot.sender;
        auto& receiver = one_shot.receiver;
        // Assigning an empty sender gives up the old one, so the receive finds the channel closed
        // already.
        sender = {}; // dropped before anyone waits
        auto received = co_await receiver.receive();
        VK_CO_ASSERT(!(received))
        EXPECT_EQ(received.error().kind, core::ErrorKind::Closed);
    }());
}

TEST_F(OneShotTest, TimedOutReceiveLeavesTheValueForTheNextOne)
{
    run([]() -> asio::awaitable<void> {
        auto one_shot = core::make_one_shot<int>();
        auto& sender = one_shot.sender;
        auto& receiver = one_shot.receiver;
        // Here with_timeout ends the wait from outside, unlike the receive overload that takes its
        // own time limit; the channel must survive both.
        auto nothing = co_await core::with_timeout(receiver.receive(), 10ms);
        VK_CO_ASSERT(!(nothing))
        EXPECT_EQ(nothing.error().kind, core::ErrorKind::Timeout);
        sender.send(3);
        EXPECT_EQ(co_await core::with_timeout(receiver.receive(), 60s), 3);
    }());
}

} // namespace
