/*
 * Tests a queue of fixed capacity whose consumers wait for items and whose producers either fail
 * at once with try_push or wait for room with push. Closing refuses further pushes and wakes
 * waiters, but items already queued are still delivered before consumers see Closed. Strand tests
 * call settle() between spawns to fix who waits first, and a second queue collects the outcomes in
 * order. The remaining tests race time-outs against deliveries and destroy a context while
 * consumers are parked in it.
 */
#include "async_test_util.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono_literals;
namespace core = vk::core;
namespace asio = boost::asio;

namespace {

class BoundedQueueTest : public core::testing::StrandTest { };

TEST_F(BoundedQueueTest, FullClosedAndEmpty)
{
    run([]() -> asio::awaitable<void> {
        core::BoundedQueue<std::string> queue(2);
        EXPECT_TRUE(queue.try_push("one"));
        EXPECT_TRUE(queue.try_push("two"));
        // Capacity is two, so the third item is refused and not kept; the same text goes in below
        // once a pop has made room.
        EXPECT_FALSE(queue.try_push("three")) << "full";

        EXPECT_EQ(co_await queue.pop(60s), "one");
        EXPECT_TRUE(queue.try_push("three"));
        EXPECT_EQ(co_await queue.pop(60s), "two");

        queue.close();
        EXPECT_FALSE(queue.try_push("four")) << "closed";
        // Items queued before close are still delivered, then Closed.
        EXPECT_EQ(co_await queue.pop(60s), "three");
        // The limit of 60 s is not what ends this pop: a drained, closed queue must report Closed,
        // not Timeout.
        auto after_close = co_await queue.pop(60s);
        VK_CO_ASSERT(!(after_close))
        EXPECT_EQ(after_close.error().kind, core::ErrorKind::Closed);
    }());
}

TEST_F(BoundedQueueTest, PopTimesOutAndLeavesNoConsumerBehind)
{
    run([]() -> asio::awaitable<void> {
        core::BoundedQueue<int> queue(1);
        auto nothing = co_await queue.pop(10ms);
        VK_CO_ASSERT(!(nothing))
        EXPECT_EQ(nothing.error().kind, core::ErrorKind::Timeout);
        // The timed-out consumer is gone: the item stays queued for the next pop.
        EXPECT_TRUE(queue.try_push(5));
        // A size of 1 shows that the push did not hand the item to the consumer that had given up.
        EXPECT_EQ(queue.size(), 1U);
        EXPECT_EQ(co_await queue.pop(60s), 5);
    }());
}

TEST_F(BoundedQueueTest, WaitingConsumersWakeOnPushFromAnotherThreadAndOnClose)
{
    run_on_strand([]() -> asio::awaitable<void> {
        auto strand = co_await asio::this_coro::executor;
        core::BoundedQueue<int> queue(4);
        // (consumer, what it received), in the order they finished
        core::BoundedQueue<std::pair<int, core::Result<int>>> finished(2);
        // Both consumers wait on an empty queue, and the single item pushed later must go to the
        // one that came first.
        for (int consumer = 0; consumer < 2; ++consumer) {
            asio::co_spawn(
                strand,
                [&, consumer]() -> asio::awaitable<void> {
                    auto item = co_await queue.pop(60s);
                    EXPECT_TRUE(finished.try_push({ consumer, std::move(item) }));
                },
                asio::detached);
            co_await core::testing::settle(); // consumer 0 waits first
        }
        // Pushes from outside the strand, so the waiting consumer has to be woken across threads.
        std::thread producer([&] { EXPECT_TRUE(queue.try_push(42)); });
        producer.join();
        auto first = co_await finished.pop(60s);
        VK_CO_ASSERT(first)
        EXPECT_EQ(first->first, 0);
        EXPECT_EQ(first->second, 42);

        // Consumer 1 is still waiting because the one item went to consumer 0; closing must wake
        // it with an error.
        queue.close();
        auto second = co_await finished.pop(60s);
        VK_CO_ASSERT(second)
        EXPECT_EQ(second->first, 1);
        VK_CO_ASSERT(!second->second)
        EXPECT_EQ(second->second.error().kind, core::ErrorKind::Closed);
    });
}

TEST_F(BoundedQueueTest, PushWaitsForRoomInOrderAndFailsOnceClosed)
{
    run_on_strand([]() -> asio::awaitable<void> {
        auto strand = co_await asio::this_coro::executor;
        // With one place, "first" fills the queue and later pushes have to wait.
        core::BoundedQueue<std::string> queue(1);
        EXPECT_TRUE(co_await queue.push("first"));
        // Two producers wait for room; they get it in the order they began to wait.
        core::BoundedQueue<std::pair<std::string, bool>> pushed(3);
        for (auto const* item : { "second", "third", "never" }) {
            asio::co_spawn(
                strand,
                [&, item]() -> asio::awaitable<void> {
                    bool const accepted = co_await queue.push(item);
                    EXPECT_TRUE(pushed.try_push({ item, accepted }));
                },
                asio::detached);
            // Makes each producer queue up before the next is spawned, which fixes the order
            // second, third, never.
            co_await core::testing::settle();
        }
        // No push has returned yet, so the producers really are suspended and were not refused.
        EXPECT_EQ(pushed.size(), 0U);
        // This pop frees the place for "second"; popping that admits "third". The queue is then
        // full again and "never" keeps waiting.
        EXPECT_EQ(co_await queue.pop(), "first");
        EXPECT_EQ(co_await queue.pop(), "second");
        auto first_in = co_await pushed.pop(60s);
        VK_CO_ASSERT(first_in)
        EXPECT_EQ(*first_in, std::make_pair(std::string("second"), true));
        auto second_in = co_await pushed.pop(60s);
        VK_CO_ASSERT(second_in)
        EXPECT_EQ(*second_in, std::make_pair(std::string("third"), true));

        // Closing fails the producer still waiting and every later push; what was queued stays.
        queue.close();
        auto refused = co_await pushed.pop(60s);
        VK_CO_ASSERT(refused)
        EXPECT_EQ(*refused, std::make_pair(std::string("never"), false));
        EXPECT_FALSE(co_await queue.push("late"));
        // "third" was accepted before the close, so it is still delivered; the pop after it
        // reports Closed.
        EXPECT_EQ(co_await queue.pop(), "third");
        auto drained = co_await queue.pop();
        VK_CO_ASSERT(!drained)
        EXPECT_EQ(drained.error().kind, core::ErrorKind::Closed);
    });
}

// Four consumers with very short time-outs compete for items from two threads, so that a consumer
// often gives up close to a delivery.
TEST_F(BoundedQueueTest, NoItemIsLostWhenTimeOutsRaceDeliveries)
{
    constexpr int producers = 2;
    constexpr int items_each = 5000;
    constexpr int consumers = 4;
    // The small capacity makes producers meet a full queue, not just consumers an empty one.
    core::BoundedQueue<int> queue(8);
    std::atomic<long> received_sum { 0 };
    std::atomic<int> received_count { 0 };

    run([&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        core::BoundedQueue<int> finished(consumers);
        for (int c = 0; c < consumers; ++c) {
            asio::co_spawn(
                executor,
                [&, c]() -> asio::awaitable<void> {
                    for (int i = 0;; ++i) {
                        // Limits cycle through 0, 40, 80 and so on up to 200 microseconds; adding
                        // c shifts the cycle between consumers.
                        auto item = co_await queue.pop(std::chrono::microseconds((i + c) % 6 * 40));
                        if (item) {
                            received_sum += *item;
                            ++received_count;
                        } else if (item.error().kind == core::ErrorKind::Closed) {
                            break;
                        }
                    }
                    (void)finished.try_push(c);
                },
                asio::detached);
        }

        // The producers spin and the joins block, so this work goes through run_blocking and the
        // coroutine awaits it.
        co_await runtime().run_blocking([&] {
            std::vector<std::thread> threads;
            for (int p = 0; p < producers; ++p) {
                threads.emplace_back([&] {
                    for (int value = 1; value <= items_each;) {
                        // The value advances after an accepted push and is retried after a refused
                        // one, so each producer delivers 1 to 5000 exactly once.
                        if (queue.try_push(value))
                            ++value;
                        else
                            std::this_thread::yield();
                    }
                });
            }
            for (auto& thread : threads)
                thread.join();
        });
        // Must come after the joins: a closed queue refuses pushes, and a producer with values
        // left would retry forever.
        queue.close();
        // Waits for the consumers to drain the queue and stop, so the totals are final and
        // finished is no longer in use.
        for (int c = 0; c < consumers; ++c)
            EXPECT_TRUE(co_await finished.pop(60s));
    }());

    // The count should be 10000. The sum, 25005000, also catches a lost item hidden by another
    // delivered twice.
    EXPECT_EQ(received_count, producers * items_each);
    EXPECT_EQ(received_sum, static_cast<long>(producers) * items_each * (items_each + 1) / 2);
}

} // namespace

// A consumer that owns the queue it waits on keeps itself alive through its own handler; when its
// context goes, the frame must go with it, as Asio's own pending operations do. A grant that comes
// later (the queue's last owner closing it) finds nothing to resume.
TEST(ParkedWaiters, ContextShutdownDestroysFramesNoGrantWillReach)
{
    auto queue = std::make_shared<core::BoundedQueue<int>>(1);
    // Observes the queue without owning it, which shows whether the coroutine frame has been
    // destroyed.
    std::weak_ptr<core::BoundedQueue<int>> weak_queue = queue;
    // The contrasting case: the test keeps its own reference, so this queue outlives its consumer.
    auto outside = std::make_shared<core::BoundedQueue<int>>(1);
    {
        asio::io_context io;
        // The queue is passed as a parameter because parameters live in the coroutine frame. The
        // closure is a temporary that dies after this statement, so a capture would dangle.
        asio::co_spawn(
            io,
            [](std::shared_ptr<core::BoundedQueue<int>> own) -> asio::awaitable<void> { (void)co_await own->pop(); }(
                                                                 std::move(queue)),
            asio::detached);
        asio::co_spawn(
            io,
            [](std::shared_ptr<core::BoundedQueue<int>> shared) -> asio::awaitable<void> {
                (void)co_await shared->pop(60s);
            }(outside),
            asio::detached);
        // Long enough for both consumers to park; their waits are still pending when the time is
        // up.
        io.run_for(50ms);
        // The test moved its pointer away, so what keeps the queue alive now is the suspended
        // frame waiting on it.
        EXPECT_FALSE(weak_queue.expired());
    }
    // Destroying the context has to break that cycle by destroying the frame, which releases the
    // last reference.
    EXPECT_TRUE(weak_queue.expired());
    // Its consumer was discarded with the context: closing must not try to resume it.
    outside->close();
    // The queue is empty and has room, so the refusal comes from its being closed.
    EXPECT_FALSE(outside->try_push(1));
}
