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
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <deque>
#include <memory>
#include <utility>

namespace vk {
namespace asio = boost::asio;
} // namespace vk

namespace vk::core {

// The default token: `auto [ec, n] = co_await socket.async_read_some(buffer, use_tuple);` turns I/O
// errors into values instead of exceptions.
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace detail {

    // One coroutine parked on a primitive. The primitive's own mutex decides the race between a
    // grant and a cancellation: whichever takes the waiter out of the queue completes it, once.
    template<typename Value>
    struct Waiter {
        // Built in place: Asio 1.81's any_completion_handler move assignment recurses forever.
        template<typename Handler>
        Waiter(Handler&& h, asio::any_io_executor e) : handler(std::forward<Handler>(h)), executor(std::move(e)) { }

        asio::any_completion_handler<void(boost::system::error_code, Value)> handler;
        // The waiter's executor, counted as outstanding work so that its io_context keeps running
        // while the grant may still come from a thread outside it.
        asio::any_io_executor executor;
        // Set before the cancellation takes the primitive's mutex, read under it, so a cancellation
        // that arrives before the waiter is queued is not lost.
        std::atomic<bool> cancel_requested { false };
        // Completed: a late cancellation signal must not touch the primitive any more.
        std::atomic<bool> finished { false };
    };

    template<typename Value>
    using WaiterPtr = std::shared_ptr<Waiter<Value>>;

    // Completes a waiter that has left its queue. The completion is posted to the waiter's own
    // executor, never run inline, so a release on any thread never re-enters a waiting coroutine.
    // If that executor is shut down before the completion runs, `value` is destroyed with it: a
    // guard or permit in flight is then released instead of lost.
    template<typename Value>
    void complete(WaiterPtr<Value> const& waiter, boost::system::error_code ec, Value value)
    {
        waiter->finished.store(true);
        auto executor = std::move(waiter->executor);
        asio::post(executor, [handler = std::move(waiter->handler), ec, value = std::move(value)]() mutable {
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
        auto waiter = std::make_shared<Waiter<Value>>(std::move(handler), std::move(executor));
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

} // namespace detail

} // namespace vk::core
