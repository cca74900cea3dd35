#pragma once

// First-in, first-out waiters for the gateway's slot and request queue, with optional time limits.
//
// A waiter is settled exactly once, under its owner's mutex: by a delivery or by its timer. The
// waiting coroutine then receives from a single-use channel that is never cancelled while in use;
// per-operation cancellation of a channel receive leaves Asio 1.81's channel unable to take
// further sends, which would stall a long-lived queue.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace vk::mcp {

namespace asio = boost::asio;

template<typename T>
class WaitList {
public:
    struct Waiter {
        explicit Waiter(asio::any_io_executor const& executor) : delivery(executor, 1), timer(executor) { }
        asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<T>)> delivery;
        asio::steady_timer timer;
        bool settled = false;
    };

    // Under `mutex`: adds a waiter at the back. With a limit, the waiter settles empty when it runs out.
    std::shared_ptr<Waiter> enqueue(asio::any_io_executor const& executor, std::mutex& mutex,
                                    std::optional<std::chrono::milliseconds> limit)
    {
        auto waiter = std::make_shared<Waiter>(executor);
        m_waiters.push_back(waiter);
        if (limit) {
            waiter->timer.expires_after(*limit);
            waiter->timer.async_wait([this, &mutex, waiter](boost::system::error_code ec) {
                if (ec)
                    return;
                std::lock_guard lock(mutex);
                if (waiter->settled)
                    return;
                settle(waiter, std::nullopt);
            });
        }
        return waiter;
    }

    // Under the owner's mutex: hands the value to the first waiter; false when nobody waits.
    bool deliver(T& value)
    {
        if (m_waiters.empty())
            return false;
        auto waiter = m_waiters.front();
        settle(waiter, std::move(value));
        return true;
    }

    [[nodiscard]] bool empty() const { return m_waiters.empty(); }

    // Not under the mutex: the settled value, or nothing when the time ran out.
    asio::awaitable<std::optional<T>> wait(std::shared_ptr<Waiter> waiter, std::mutex& mutex)
    {
        auto [ec, value] = co_await waiter->delivery.async_receive(asio::as_tuple(asio::use_awaitable));
        waiter->timer.cancel();
        if (!ec)
            co_return std::move(value);
        // The caller gave up waiting; a value already handed over is still returned so that a
        // permit or a record is never lost.
        std::optional<T> recovered;
        std::lock_guard lock(mutex);
        if (!waiter->settled) {
            waiter->settled = true;
            m_waiters.erase(std::remove(m_waiters.begin(), m_waiters.end(), waiter), m_waiters.end());
            co_return std::nullopt;
        }
        (void)waiter->delivery.try_receive([&](boost::system::error_code, std::optional<T> given) {
            recovered = std::move(given);
        });
        co_return recovered;
    }

private:
    void settle(std::shared_ptr<Waiter> const& waiter, std::optional<T> value)
    {
        waiter->settled = true;
        m_waiters.erase(std::remove(m_waiters.begin(), m_waiters.end(), waiter), m_waiters.end());
        (void)waiter->delivery.try_send(boost::system::error_code {}, std::move(value));
    }

    std::deque<std::shared_ptr<Waiter>> m_waiters;
};

} // namespace vk::mcp
