#pragma once

// The backend's threads: one io_context run by several threads for everything that waits, and one
// pool for work that blocks (files, archives, hashing, libcurl, child programs). The program starts
// no other thread.

#include <vk/core/async_common.hpp>
#include <vk/core/async_one_shot.hpp>
#include <vk/core/blocking_stop.hpp>
#include <vk/core/result.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <vector>

namespace vk::core {

class Runtime {
public:
    // max(2, the cores this process may run on): one slow handler must not stall every connection,
    // and more threads than cores only hand work between threads that wait for the same cores.
    [[nodiscard]] static std::size_t default_io_threads();
    // max(4, cores): blocking work is mostly waiting on disks and networks, not computing.
    [[nodiscard]] static std::size_t default_blocking_threads();

    // Starts the threads at once.
    explicit Runtime(
        std::size_t io_threads = default_io_threads(), std::size_t blocking_threads = default_blocking_threads());
    // stop() and join().
    ~Runtime();
    Runtime(Runtime const&) = delete;
    Runtime& operator=(Runtime const&) = delete;

    [[nodiscard]] asio::io_context& io_context() { return m_io; }
    [[nodiscard]] asio::any_io_executor executor();
    [[nodiscard]] asio::thread_pool& blocking_pool() { return m_blocking; }

    // Runs fn() on the blocking pool and resumes the caller on its own executor (a strand stays a
    // strand) with fn's result or exception. fn cannot be cancelled once started.
    template <typename F> asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn);

    // Ends every wait: io threads return after their current handler, queued blocking work is
    // dropped, and the blocking work under way is asked to stop (blocking_stop()). Callable from
    // any thread, more than once. Handlers and coroutines still pending are destroyed with the
    // Runtime, so objects whose coroutines wait on the primitives of this library must be destroyed
    // after stop() and before the Runtime.
    void stop();
    // Waits for the threads to end. Not from a thread of this Runtime.
    void join();
    // join(), for at most `limit`. False when a thread is still busy: the Runtime then cannot be
    // destroyed (its threads still use it), and the caller ends the process instead.
    [[nodiscard]] bool join_for(std::chrono::milliseconds limit);

private:
    void run_io_thread();
    void run_blocking_thread();
    void thread_ended();

    std::stop_source m_stopping;
    asio::io_context m_io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> m_keep_running;
    // Runs on threads of our own (attached), so each of them knows the stop of its Runtime.
    asio::thread_pool m_blocking { 0 };
    std::vector<std::thread> m_io_threads;
    std::vector<std::thread> m_blocking_threads;
    std::mutex m_threads_mutex;
    std::condition_variable m_thread_ended;
    std::size_t m_running_threads = 0;
};

// A strand on `executor`. Over an io_context's own executor the strand fits in any_io_executor's
// inline storage, so handing it around (every completion of a connection's reads and writes does)
// allocates nothing; over any other executor it is a strand of that executor.
[[nodiscard]] asio::any_io_executor strand_of(asio::any_io_executor const& executor);

// Runs fn() on `pool` (a blocking pool's executor) and resumes the caller on its own executor (a
// strand stays a strand) with fn's result or exception. fn cannot be cancelled once started. An
// empty `pool` runs fn() in place, for code whose owner was given no blocking pool (tests).
template<typename F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking_on(asio::any_io_executor pool, F fn)
{
    using R = std::invoke_result_t<F&>;
    if (!pool)
        co_return fn();
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
    // The lambdas refer to this frame's locals: the frame lives until the handler resumes it, and
    // the handler travels with the work.
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&](auto handler) {
            auto resume_on
                = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
            asio::post(pool, [&, handler = std::move(handler), resume_on = std::move(resume_on)]() mutable {
                try {
                    if constexpr (std::is_void_v<R>) {
                        fn();
                        value.emplace(true);
                    } else {
                        value.emplace(fn());
                    }
                } catch (...) {
                    error = std::current_exception();
                }
                asio::post(resume_on, std::move(handler));
            });
        },
        asio::use_awaitable);
    if (error)
        std::rethrow_exception(error);
    if constexpr (!std::is_void_v<R>)
        co_return std::move(*value);
}

namespace detail {

// What fn returns, called with a stop token when it takes one.
template <typename F>
using CancellableResult = typename std::conditional_t<std::is_invocable_v<F&, std::stop_token>,
    std::invoke_result<F&, std::stop_token>, std::invoke_result<F&>>::type;

template <typename F> auto call_with_stop(F& fn, std::stop_token stop)
{
    if constexpr (std::is_invocable_v<F&, std::stop_token>)
        return fn(std::move(stop));
    else
        return fn();
}

struct StopOnExit {
    std::stop_source source;
    ~StopOnExit() { source.request_stop(); }
};

} // namespace detail

// Runs fn() on `pool` like run_blocking_on, but the caller's wait can be cancelled (a time limit, a
// dropped owner): the caller then goes on at once, its wait ending like any cancelled Asio
// operation, and fn's late result is dropped when fn returns. fn owns everything it uses (it may
// outlive the caller's frame) and returns a Result. An empty `pool` runs fn() in place.
//
// fn may take a std::stop_token, which is requested once the caller no longer waits (answered,
// cancelled, or its frame destroyed): a call that can wake its own blocking wait (a socket it shuts
// down) then ends and frees the pool's thread, instead of holding it for an answer nobody takes.
template<typename F>
asio::awaitable<detail::CancellableResult<F>> run_blocking_cancellable(asio::any_io_executor pool, F fn)
{
    using R = detail::CancellableResult<F>;
    if (!pool)
        co_return detail::call_with_stop(fn, std::stop_token {});
    detail::StopOnExit stop;
    auto [sender, receiver] = make_one_shot<R>();
    asio::post(pool, [sender = std::move(sender), fn = std::move(fn), token = stop.source.get_token()]() mutable {
        sender.send(detail::call_with_stop(fn, std::move(token)));
    });
    auto answer = co_await receiver.receive();
    if (!answer)
        co_return std::unexpected(std::move(answer).error());
    co_return std::move(*answer);
}

// Runs fn() on `pool` and resumes the caller on its own executor (a strand stays a strand) with
// fn's result or exception. fn cannot be cancelled once started.
template <typename F> asio::awaitable<std::invoke_result_t<F&>> run_blocking(asio::thread_pool& pool, F fn)
{
    return run_blocking_on(pool.get_executor(), std::move(fn));
}

template <typename F> asio::awaitable<std::invoke_result_t<F&>> Runtime::run_blocking(F fn)
{
    co_return co_await core::run_blocking(m_blocking, std::move(fn));
}

} // namespace vk::core
