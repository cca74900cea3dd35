#pragma once

// A time-out around any awaitable operation.

#include <vk/core/async_common.hpp>
#include <vk/core/result.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <exception>
#include <string>
#include <type_traits>

namespace vk::core {

namespace detail {

    template<typename T>
    struct TimeoutResult {
        using type = Result<T>;
    };
    // An operation that already returns a Result gets the Timeout error in that same Result.
    template<typename T>
    struct TimeoutResult<Result<T>> {
        using type = Result<T>;
    };

    [[nodiscard]] Error timeout_error(std::chrono::steady_clock::duration timeout);

} // namespace detail

template<typename T>
using TimeoutResult = typename detail::TimeoutResult<T>::type;

// Runs `operation` for at most `timeout`; on time-out it is cancelled and the result holds an
// ErrorKind::Timeout error. The operation must honour cancellation (every Asio operation and every
// primitive in this library does): the time-out waits for the cancelled operation to finish.
// A result that arrived together with the time-out wins, so nothing the operation took (a permit, a
// queued item, a received value) is dropped. Exceptions of the operation propagate; so does the
// cancellation of the calling coroutine itself. T must be default-constructible.
template<typename T>
asio::awaitable<TimeoutResult<T>> with_timeout(asio::awaitable<T> operation, std::chrono::steady_clock::duration timeout)
{
    namespace experimental = asio::experimental;
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, timeout);
    // wait_for_one, not the `||` operator: `||` keeps waiting for the timer when the operation
    // fails, turning a quick failure into a late time-out.
    if constexpr (std::is_void_v<T>) {
        auto [order, operation_error, timer_error] = co_await experimental::make_parallel_group(
            asio::co_spawn(executor, std::move(operation), asio::deferred), timer.async_wait(asio::deferred))
                                                         .async_wait(experimental::wait_for_one(), asio::use_awaitable);
        if (!operation_error)
            co_return TimeoutResult<T> {};
        if (order[0] == 1 && !timer_error)
            co_return std::unexpected(detail::timeout_error(timeout));
        std::rethrow_exception(operation_error);
    } else {
        auto [order, operation_error, value, timer_error] = co_await experimental::make_parallel_group(
            asio::co_spawn(executor, std::move(operation), asio::deferred), timer.async_wait(asio::deferred))
                                                                .async_wait(experimental::wait_for_one(), asio::use_awaitable);
        if (!operation_error)
            co_return std::move(value);
        if (order[0] == 1 && !timer_error)
            co_return std::unexpected(detail::timeout_error(timeout));
        std::rethrow_exception(operation_error);
    }
}

} // namespace vk::core
