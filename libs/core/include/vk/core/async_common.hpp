#pragma once

// What every asynchronous part of the program shares: the `asio` name, the default completion
// token, and the parking of a coroutine on one of the primitives in vk/core/async_*.hpp.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace vk {
namespace asio = boost::asio;
} // namespace vk

namespace vk::core {

// The default token: `auto [ec, n] = co_await socket.async_read_some(buffer, use_tuple);` turns I/O
// errors into values instead of exceptions.
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace detail {

    enum class TimedWait : int { Waiting, TimerFiring, TimerDone, Settled };

    // What a context's shutdown needs of a parked coroutine, whatever its value type.
    struct WaiterBase {
        WaiterBase() = default;
        WaiterBase(WaiterBase const&) = delete;
        WaiterBase& operator=(WaiterBase const&) = delete;
        virtual ~WaiterBase() = default;

        // Destroys the handler without calling it, unless the waiter was completed already.
        virtual void discard() = 0;

        // Completed or discarded: a late grant or cancellation must not touch the waiter any more.
        // Whoever sets it first owns the handler.
        std::atomic<bool> finished { false };
    };

    // The coroutines parked on the primitives on behalf of one execution context. Asio destroys its
    // own pending operations when their context shuts down, and so does this with ours: a parked
    // coroutine frame is owned by its handler, so one that no grant will ever reach (a writer
    // waiting on the queue of the connection its frame keeps alive) would otherwise outlive the
    // context and everything it holds.
    class ParkedWaiters : public asio::execution_context::service {
    public:
        using key_type = ParkedWaiters;
        inline static asio::execution_context::id id;

        explicit ParkedWaiters(asio::execution_context& context) : asio::execution_context::service(context) { }

        void add(std::shared_ptr<WaiterBase> const& waiter)
        {
            std::lock_guard lock(m_mutex);
            // Frames destroyed by the shutdown do not park again; nothing to keep after it.
            if (m_shut_down)
                return;
            // Completed waiters expire soon after; the list is swept as it doubles.
            if (m_waiters.size() >= m_sweep_at) {
                std::erase_if(m_waiters, [](auto const& weak) { return weak.expired(); });
                m_sweep_at = std::max<std::size_t>(64, 2 * m_waiters.size());
            }
            m_waiters.push_back(waiter);
        }

    private:
        void shutdown() override
        {
            std::vector<std::weak_ptr<WaiterBase>> waiters;
            {
                std::lock_guard lock(m_mutex);
                m_shut_down = true;
                waiters.swap(m_waiters);
            }
            for (auto const& weak : waiters) {
                if (auto waiter = weak.lock())
                    waiter->discard();
            }
        }

        std::mutex m_mutex;
        std::vector<std::weak_ptr<WaiterBase>> m_waiters;
        std::size_t m_sweep_at = 64;
        bool m_shut_down = false;
    };

    // One coroutine parked on a primitive. The primitive's own mutex decides the race between a
    // grant and a cancellation: whichever takes the waiter out of the queue completes it, once.
    template<typename Value>
    struct Waiter : WaiterBase {
        // Built in place: Asio 1.81's any_completion_handler move assignment recurses forever.
        template<typename Handler>
        Waiter(Handler&& h, asio::any_io_executor e) : handler(std::forward<Handler>(h)), executor(std::move(e)) { }

        void discard() override
        {
            if (finished.exchange(true))
                return;
            // Moved out first: destroying the frame may release the last reference to this waiter.
            auto dropped = std::move(handler);
            auto work = std::move(executor);
        }

        asio::any_completion_handler<void(boost::system::error_code, Value)> handler;
        // The waiter's executor, counted as outstanding work so that its io_context keeps running
        // while the grant may still come from a thread outside it.
        asio::any_io_executor executor;
        // Set before the cancellation takes the primitive's mutex, read under it, so a cancellation
        // that arrives before the waiter is queued is not lost.
        std::atomic<bool> cancel_requested { false };
        // Who settled a timed wait (park_for) first: the waiting coroutine or its timer.
        std::atomic<TimedWait> timed { TimedWait::Waiting };
    };

    template<typename Value>
    using WaiterPtr = std::shared_ptr<Waiter<Value>>;

    // Completes a waiter that has left its queue. The completion is queued on the waiter's own
    // executor, never run inline, so a release on any thread never re-enters a waiting coroutine.
    // Deferred rather than posted: from a thread of the waiter's context it runs there once the
    // current handler returns, instead of waking another thread of the context for it.
    // If that executor is shut down before the completion runs, `value` is destroyed with it: a
    // guard or permit in flight is then released instead of lost.
    // A waiter its context's shutdown discarded is not completed: its handler is gone.
    template<typename Value>
    void complete(WaiterPtr<Value> const& waiter, boost::system::error_code ec, Value value)
    {
        if (waiter->finished.exchange(true))
            return;
        auto executor = std::move(waiter->executor);
        asio::defer(executor, [handler = std::move(waiter->handler), ec, value = std::move(value)]() mutable {
            std::move(handler)(ec, std::move(value));
        });
    }

    template<typename Value>
    void abort(WaiterPtr<Value> const& waiter)
    {
        complete(waiter, asio::error::operation_aborted, Value {});
    }

    // Removes `waiter` from a queue of waiters or of records holding one in `.waiter`.
    template<typename Queue, typename Value>
    bool erase_waiter(Queue& queue, WaiterPtr<Value> const& waiter)
    {
        for (auto it = queue.begin(); it != queue.end(); ++it) {
            if constexpr (requires { it->waiter; }) {
                if (it->waiter == waiter) {
                    queue.erase(it);
                    return true;
                }
            } else if (*it == waiter) {
                queue.erase(it);
                return true;
            }
        }
        return false;
    }

    // Installed in the waiting coroutine's cancellation slot; asks the owner to drop the waiter.
    template<typename Owner, typename Value>
    class CancelWaiter {
    public:
        CancelWaiter(Owner& owner, WaiterPtr<Value> waiter) : m_owner(&owner), m_waiter(std::move(waiter)) { }

        void operator()(asio::cancellation_type type)
        {
            if (type == asio::cancellation_type::none || m_waiter->finished.load())
                return;
            m_waiter->cancel_requested.store(true);
            m_owner->cancel_waiter(m_waiter);
        }

    private:
        Owner* m_owner;
        WaiterPtr<Value> m_waiter;
    };

    // Wraps the handler of a new request. The cancellation handler is installed before the waiter
    // is queued: once queued, a grant may resume the coroutine on another thread at any moment.
    template<typename Value, typename Owner, typename Handler>
    WaiterPtr<Value> make_waiter(Owner& owner, Handler handler)
    {
        auto slot = asio::get_associated_cancellation_slot(handler);
        asio::any_io_executor executor =
            asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        auto& context = asio::query(executor, asio::execution::context);
        auto waiter = std::make_shared<Waiter<Value>>(std::move(handler), std::move(executor));
        asio::use_service<ParkedWaiters>(context).add(waiter);
        if (slot.is_connected())
            slot.template emplace<CancelWaiter<Owner, Value>>(owner, waiter);
        return waiter;
    }

    // Starts an operation that parks the calling coroutine as a waiter of `owner`;
    // `enqueue(WaiterPtr<Value>)` grants it at once or queues it.
    template<typename Value, typename Owner, typename Enqueue>
    auto park(Owner& owner, Enqueue enqueue)
    {
        return asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code, Value)>(
            [&owner, enqueue = std::move(enqueue)](auto handler) mutable {
                enqueue(make_waiter<Value>(owner, std::move(handler)));
            },
            asio::use_awaitable);
    }

    // park() with a time limit, without a second coroutine or a strand: when the time is up the
    // timer withdraws the waiter exactly as a cancellation would, under the owner's mutex, so a
    // grant and the time-out never both win. nullopt on time-out; a grant that came first is
    // returned. Cancelling the waiting coroutine throws operation_aborted, as with park().
    template<typename Value, typename Owner, typename Enqueue>
    asio::awaitable<std::optional<Value>> park_for(Owner& owner, Enqueue enqueue,
                                                   std::chrono::steady_clock::duration timeout)
    {
        std::optional<asio::steady_timer> timer;
        WaiterPtr<Value> parked;
        // Plain pointers into this frame only: g++ 12 may destroy the temporaries of a co_await
        // operand twice, which a captured shared_ptr does not survive.
        auto* owner_ptr = &owner;
        auto* timer_ptr = &timer;
        auto* parked_ptr = &parked;
        auto* enqueue_ptr = &enqueue;
        auto [ec, value] = co_await asio::async_initiate<decltype(use_tuple), void(boost::system::error_code, Value)>(
            [owner_ptr, timer_ptr, parked_ptr, enqueue_ptr, timeout](auto handler) {
                timer_ptr->emplace(asio::get_associated_executor(handler), timeout);
                auto waiter = make_waiter<Value>(*owner_ptr, std::move(handler));
                *parked_ptr = waiter;
                (*timer_ptr)->async_wait([owner_ptr, waiter](boost::system::error_code expired) {
                    auto expected = TimedWait::Waiting;
                    if (expired || !waiter->timed.compare_exchange_strong(expected, TimedWait::TimerFiring))
                        return;
                    // The waiting coroutine cannot settle (and let the owner go) until TimerDone.
                    CancelWaiter<Owner, Value> withdraw(*owner_ptr, waiter);
                    withdraw(asio::cancellation_type::terminal);
                    waiter->timed.store(TimedWait::TimerDone);
                });
                (*enqueue_ptr)(std::move(waiter));
            },
            use_tuple);
        auto expected = TimedWait::Waiting;
        bool const timer_fired = !parked->timed.compare_exchange_strong(expected, TimedWait::Settled);
        if (timer_fired) {
            // The timer's handler is withdrawing the waiter: a few instructions under a mutex.
            while (parked->timed.load() != TimedWait::TimerDone)
                std::this_thread::yield();
        } else {
            timer->cancel();
        }
        if (!ec)
            co_return std::optional<Value>(std::move(value));
        if (ec == asio::error::operation_aborted && timer_fired)
            co_return std::nullopt;
        throw boost::system::system_error(ec);
    }

} // namespace detail

} // namespace vk::core
