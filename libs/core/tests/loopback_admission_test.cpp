#include <vk/core/heap_trim.hpp>
#include <vk/core/loopback_admission.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>

#include <memory>
#include <vector>

namespace asio = boost::asio;
namespace core = vk::core;

namespace {

TEST(ConnectionCap, AtTheCapTheLongestIdleMakesRoomAndCloseAllEndsEveryOne)
{
    core::ConnectionCap cap(2);
    std::vector<int> closed;
    auto first = cap.admit([&] { closed.push_back(1); });
    auto second = cap.admit([&] { closed.push_back(2); });
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(second->busy());
    auto third = cap.admit([&] { closed.push_back(3); });
    ASSERT_TRUE(third);
    EXPECT_EQ(closed, std::vector<int> { 1 });
    EXPECT_FALSE(first->busy());
    // Every place is busy: a newcomer is refused.
    ASSERT_TRUE(third->busy());
    EXPECT_FALSE(cap.admit([] { }));

    // A stopping service closes the rest, busy or not; their tickets then leave without effect.
    cap.close_all();
    EXPECT_EQ(closed, (std::vector<int> { 1, 2, 3 }));
    EXPECT_EQ(cap.size(), 0U);
    EXPECT_FALSE(second->busy());
    second.reset();
    third.reset();
    first.reset();
    EXPECT_EQ(cap.size(), 0U);

    // Leaving is by place, whatever the order.
    core::ConnectionCap many(1000);
    std::vector<std::shared_ptr<core::ConnectionCap::Ticket>> tickets;
    for (int i = 0; i < 1000; ++i)
        tickets.push_back(many.admit([] { }));
    for (std::size_t i = 0; i < tickets.size(); i += 2)
        tickets[i].reset();
    EXPECT_EQ(many.size(), 500U);
    tickets.clear();
    EXPECT_EQ(many.size(), 0U);
}

TEST(HeapTrimAfterBursts, TrimsAfterABurstAndWhenTheLastOfOneEndsButNotForOneConnection)
{
    core::HeapTrimAfterBursts heap({}, {}, 0, 64);
    auto const before = core::HeapTrimAfterBursts::trims();
    // One connection coming and going a few times: no trim.
    for (int i = 0; i < 3; ++i) {
        heap.opened();
        heap.closed();
    }
    EXPECT_EQ(core::HeapTrimAfterBursts::trims(), before);
    // A burst of 100 ends: one trim after the first 64, one when the last of them ends.
    for (int i = 0; i < 100; ++i)
        heap.opened();
    for (int i = 0; i < 100; ++i)
        heap.closed();
    EXPECT_EQ(core::HeapTrimAfterBursts::trims(), before + 2);
}

std::size_t open_descriptors()
{
    return static_cast<std::size_t>(std::distance(
        std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator {}));
}

TEST(HeapTrimAfterBursts, ReservesSocketStateAheadOfABurstInBlocksThatHoldNoDescriptor)
{
    using Heap = core::HeapTrimAfterBursts;
    asio::io_context io;
    Heap heap({}, io.get_executor(), 2, 64);
    // The context's own descriptors come with its first socket.
    asio::ip::tcp::socket(io).open(asio::ip::tcp::v4());
    auto const descriptors = open_descriptors();
    // Past what the whole process has reserved, and so past this context's own reserve too.
    auto const reserved = Heap::reserved_sockets();
    std::size_t connections = 0;
    while (2 * connections + Heap::reserve_margin <= reserved + 2 * Heap::reserve_block) {
        heap.opened();
        ++connections;
    }
    // One block at a time, on the sockets' context, each socket closed again.
    EXPECT_EQ(io.run(), 1U);
    EXPECT_EQ(Heap::reserved_sockets(), reserved + Heap::reserve_block);
    EXPECT_EQ(open_descriptors(), descriptors);
    heap.opened();
    ++connections;
    io.restart();
    EXPECT_EQ(io.run(), 1U);
    EXPECT_EQ(Heap::reserved_sockets(), reserved + 2 * Heap::reserve_block);

    // Connections that come and go below the most held at once reserve nothing more.
    for (std::size_t i = 0; i < connections; ++i)
        heap.closed();
    for (int i = 0; i < 10; ++i) {
        heap.opened();
        heap.closed();
    }
    io.restart();
    EXPECT_EQ(io.run(), 0U);
    EXPECT_EQ(Heap::reserved_sockets(), reserved + 2 * Heap::reserve_block);
}

// Each io context's reactor keeps the states of its own sockets (the proxy gateway runs its
// connections on several), so a reserve made on one context does not count for another.
TEST(HeapTrimAfterBursts, ReservesSocketStateForEachContextOnItsOwn)
{
    using Heap = core::HeapTrimAfterBursts;
    asio::io_context first;
    asio::io_context second;
    Heap on_first({}, first.get_executor(), 2, 64);
    Heap on_second({}, second.get_executor(), 2, 64);
    on_first.opened();
    EXPECT_EQ(first.run(), 1U);
    auto const reserved = Heap::reserved_sockets();
    on_second.opened();
    EXPECT_EQ(second.run(), 1U);
    EXPECT_EQ(Heap::reserved_sockets(), reserved + Heap::reserve_block);
    on_first.closed();
    on_second.closed();
}

} // namespace
