#pragma once

// A time-out around any awaitable operation.

#include <vk/core/async_common.hpp>
#include <vk/core/result.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <exception>
#include <string>
#include <tuple>
#include <type_traits>

namespace vk::core {

namespace detail {

    template<typename T>
    struct TimeoutResultOf {
        using type = Result<T>;
    };
    // An operation that already returns a Result gets the Timeout error in that same Result.
    template<typename T>
    struct TimeoutResultOf<Result<T>> {
        using type = Result<T>;
    };

    [[nodiscard]] Error timeout_error(std::chrono::steady_clock::duration timeout);

    // Whether a value the operation produced after the timer had fired is only the trace of its
    // cancellation (an error Result, or an operation_aborted error code), which then counts as the
    // time-out; any other value is something the operation took and is returned.
    template<typename T>
    bool is_cancellation_trace(T const&)
    {
        return false;
    }
    template<typename T>
    bool is_cancellation_trace(Result<T> const& value)
    {
        return !value.has_value();
    }
    template<typename... Rest>
    bool is_cancellation_trace(std::tuple<boost::system::error_code, Rest...> const& value)
    {
        return std::get<0>(value) == asio::error::operation_aborted;
    }

} // namespace detail

template<typename T>
using TimeoutResult = typename detail::TimeoutResultOf<T>::type;

namespace detail {

    // Whether `executor` already serialises its handlers.
    [[nodiscard]] bool is_strand(asio::any_io_executor const& executor);

    // Races `operation` against a timer. Runs on a strand: the timer's completion cancels the
    // operation from whichever thread runs it, which must not overlap the operation's own
    // completion.
    template<typename T>
    asio::awaitable<TimeoutResult<T>> race_timer(asio::awaitable<T> operation, std::chrono::steady_clock::duration timeout)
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
                co_return std::unexpected(timeout_error(timeout));
            std::rethrow_exception(operation_error);
        } else {
            auto [order, operation_error, value, timer_error] = co_await experimental::make_parallel_group(
                asio::co_spawn(executor, std::move(operation), asio::deferred), timer.async_wait(asio::deferred))
                                                                    .async_wait(experimental::wait_for_one(), asio::use_awaitable);
            bool const timed_out = order[0] == 1 && !timer_error;
            if (!operation_error && !(timed_out && is_cancellation_trace(value)))
                co_return std::move(value);
            if (timed_out)
                co_return std::unexpected(timeout_error(timeout));
            std::rethrow_exception(operation_error);
        }
    }

} // namespace detail

// Runs `operation` for at most `timeout`; on time-out it is cancelled and the result holds an
// ErrorKind::Timeout error. The operation must honour cancellation (every Asio operation and every
// primitive in this library does): the time-out waits for the cancelled operation to finish.
// A result that arrived together with the time-out wins, so nothing the operation took (a permit, a
// queued item, a received value) is dropped; an error Result or an operation_aborted error code
// that the cancelled operation returned counts as the time-out. Exceptions of the operation propagate; so does the
// cancellation of the calling coroutine itself. T must be default-constructible.
//
// The operation runs on the caller's strand, or on a new strand when the caller has none.
template<typename T>
asio::awaitable<TimeoutResult<T>> with_timeout(asio::awaitable<T> operation, std::chrono::steady_clock::duration timeout)
{
    auto executor = co_await asio::this_coro::executor;
    if (detail::is_strand(executor))
        co_return co_await detail::race_timer(std::move(operation), timeout);
    // Named, not a temporary of the co_await operand: g++ 12 may destroy those twice.
    asio::any_io_executor strand = asio::make_strand(executor);
    auto raced = detail::race_timer(std::move(operation), timeout);
    co_return co_await asio::co_spawn(strand, std::move(raced), asio::use_awaitable);
}

} // namespace vk::core
