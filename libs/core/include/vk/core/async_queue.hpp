#pragma once

// BoundedQueue: hands items from producers that must never wait to consumers that wait with a
// time-out.

#include <vk/core/async_common.hpp>
#include <vk/core/async_timeout.hpp>
#include <vk/core/result.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace vk::core {

template<typename T>
class BoundedQueue {
public:
    explicit BoundedQueue(std::size_t capacity) : m_capacity(capacity) { }
    // Consumers still waiting are completed with operation_aborted.
    ~BoundedQueue();
    BoundedQueue(BoundedQueue const&) = delete;
    BoundedQueue& operator=(BoundedQueue const&) = delete;

    // Never waits: false (and `value` is dropped) when the queue is full or closed.
    [[nodiscard]] bool try_push(T value);

    // The oldest item; an ErrorKind::Timeout error when none came in time, ErrorKind::Closed once
    // the queue is closed and drained. Consumers are served in arrival order; an item handed to a
    // consumer just as its time-out fires is still returned.
    asio::awaitable<Result<T>> pop(std::chrono::steady_clock::duration timeout);

    // Refuses further pushes and wakes every waiting consumer with Closed; items already queued
    // can still be popped.
    void close();

    [[nodiscard]] std::size_t size() const;

private:
    friend class detail::CancelWaiter<BoundedQueue, std::optional<T>>;
    using WaiterPtr = detail::WaiterPtr<std::optional<T>>;

    void enqueue(WaiterPtr waiter);
    void cancel_waiter(WaiterPtr const& waiter);

    std::size_t const m_capacity;
    mutable std::mutex m_mutex;
    std::deque<T> m_items;
    // Consumers wait only while m_items is empty.
    std::deque<WaiterPtr> m_waiting;
    bool m_closed = false;
};

template<typename T>
BoundedQueue<T>::~BoundedQueue()
{
    std::deque<WaiterPtr> waiting;
    {
        std::lock_guard lock(m_mutex);
        waiting.swap(m_waiting);
    }
    for (auto& waiter : waiting)
        detail::abort(waiter);
}

template<typename T>
bool BoundedQueue<T>::try_push(T value)
{
    WaiterPtr consumer;
    {
        std::lock_guard lock(m_mutex);
        if (m_closed)
            return false;
        if (m_waiting.empty()) {
            if (m_items.size() >= m_capacity)
                return false;
            m_items.push_back(std::move(value));
            return true;
        }
        consumer = std::move(m_waiting.front());
        m_waiting.pop_front();
    }
    detail::complete(consumer, {}, std::optional<T>(std::move(value)));
    return true;
}

template<typename T>
asio::awaitable<Result<T>> BoundedQueue<T>::pop(std::chrono::steady_clock::duration timeout)
{
    auto item = co_await with_timeout(
        detail::park<std::optional<T>>(*this, [this](WaiterPtr waiter) { enqueue(std::move(waiter)); }), timeout);
    if (!item)
        co_return std::unexpected(std::move(item.error()));
    if (!*item)
        co_return fail(ErrorKind::Closed, "the queue is closed");
    co_return std::move(**item);
}

template<typename T>
void BoundedQueue<T>::close()
{
    std::deque<WaiterPtr> waiting;
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        waiting.swap(m_waiting);
    }
    for (auto& waiter : waiting)
        detail::complete(waiter, {}, std::optional<T> {});
}

template<typename T>
std::size_t BoundedQueue<T>::size() const
{
    std::lock_guard lock(m_mutex);
    return m_items.size();
}

template<typename T>
void BoundedQueue<T>::enqueue(WaiterPtr waiter)
{
    std::optional<T> item;
    boost::system::error_code error;
    {
        std::lock_guard lock(m_mutex);
        if (waiter->cancel_requested.load()) {
            error = asio::error::operation_aborted;
        } else if (!m_items.empty()) {
            item.emplace(std::move(m_items.front()));
            m_items.pop_front();
        } else if (!m_closed) {
            m_waiting.push_back(std::move(waiter));
            return;
        }
    }
    detail::complete(waiter, error, std::move(item));
}

template<typename T>
void BoundedQueue<T>::cancel_waiter(WaiterPtr const& waiter)
{
    bool removed = false;
    {
        std::lock_guard lock(m_mutex);
        removed = detail::erase_waiter(m_waiting, waiter);
    }
    if (removed)
        detail::abort(waiter);
}

} // namespace vk::core
