#pragma once

// Waits on a single-use channel with a time limit. Both outcomes are read from the parallel group,
// so a value that arrives in the same instant as the time-out is still taken rather than lost.
// Only for channels that are not used again: see wait_list.hpp.

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>

namespace vk::mcp::detail {

namespace asio = boost::asio;

enum class ReceiveEnd : std::uint8_t { Received, TimedOut, Closed };

template<typename T>
struct Received {
    ReceiveEnd end;
    T value {};
};

template<typename T, typename Channel>
asio::awaitable<Received<T>> receive_for(Channel& channel, std::chrono::milliseconds limit)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto [order, received, value, waited] = co_await asio::experimental::make_parallel_group(
        channel.async_receive(asio::deferred), timer.async_wait(asio::deferred))
        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)waited;
    if (!received)
        co_return Received<T> { ReceiveEnd::Received, std::move(value) };
    co_return Received<T> { order[0] == 1 ? ReceiveEnd::TimedOut : ReceiveEnd::Closed, {} };
}

} // namespace vk::mcp::detail
