#pragma once

// BoundedQueue: a first-in, first-out queue of at most `capacity` items. Producers either never
// wait (try_push: a full queue refuses) or wait for room (push: back-pressure); consumers wait,
// with or without a time-out.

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

    // Waits while the queue is full; producers get room in arrival order. False (and `value` is
    // dropped) once the queue is closed, also when it closes during the wait. Cancelling the
    // waiting coroutine withdraws the item (the co_await throws operation_aborted).
    asio::awaitable<bool> push(T value);

    // The oldest item when one is queued, without waiting (consumers wait only while none is, so
    // this overtakes nobody).
    [[nodiscard]] std::optional<T> try_pop();

    // The oldest item; an ErrorKind::Timeout error when none came in time, ErrorKind::Closed once
    // the queue is closed and drained. Consumers are served in arrival order; an item handed to a
    // consumer just as its time-out fires is still returned.
    asio::awaitable<Result<T>> pop(std::chrono::steady_clock::duration timeout);
    // The same without a time-out: ErrorKind::Closed once the queue is closed and drained.
    asio::awaitable<Result<T>> pop();

    // Refuses further pushes, wakes every waiting consumer with Closed and every waiting producer
    // with false; items already queued can still be popped.
    void close();

    [[nodiscard]] std::size_t size() const;

private:
    friend class detail::CancelWaiter<BoundedQueue, std::optional<T>>;
    friend class detail::CancelWaiter<BoundedQueue, bool>;
    using WaiterPtr = detail::WaiterPtr<std::optional<T>>;
    using ProducerPtr = detail::WaiterPtr<bool>;

    struct Producer {
        T value;
        ProducerPtr waiter;
    };

    asio::awaitable<std::optional<T>> park_consumer();
    void enqueue(WaiterPtr waiter);
    void enqueue_producer(ProducerPtr waiter, T value);
    void cancel_waiter(WaiterPtr const& waiter);
    void cancel_waiter(ProducerPtr const& waiter);
    // Under m_mutex, after an item left: the first waiting producer's item takes its place.
    [[nodiscard]] ProducerPtr admit_producer();

    std::size_t const m_capacity;
    mutable std::mutex m_mutex;
    std::deque<T> m_items;
    // Consumers wait only while m_items is empty, producers only while it is full.
    std::deque<WaiterPtr> m_waiting;
    std::deque<Producer> m_producers;
    bool m_closed = false;
};

template<typename T>
BoundedQueue<T>::~BoundedQueue()
{
    std::deque<WaiterPtr> waiting;
    std::deque<Producer> producers;
    {
        std::lock_guard lock(m_mutex);
        waiting.swap(m_waiting);
        producers.swap(m_producers);
    }
    for (auto& waiter : waiting)
        detail::abort(waiter);
    for (auto& producer : producers)
        detail::abort(producer.waiter);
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
asio::awaitable<bool> BoundedQueue<T>::push(T value)
{
    {
        WaiterPtr consumer;
        {
            std::lock_guard lock(m_mutex);
            if (m_closed)
                co_return false;
            if (m_waiting.empty() && m_items.size() < m_capacity) {
                m_items.push_back(std::move(value));
                co_return true;
            }
            if (!m_waiting.empty()) {
                consumer = std::move(m_waiting.front());
                m_waiting.pop_front();
            }
        }
        if (consumer) {
            detail::complete(consumer, {}, std::optional<T>(std::move(value)));
            co_return true;
        }
    }
    // A plain pointer into this frame: g++ 12 may destroy the temporaries of a co_await operand
    // twice, which a captured value does not survive.
    auto* item = &value;
    co_return co_await detail::park<bool>(
        *this, [this, item](ProducerPtr waiter) { enqueue_producer(std::move(waiter), std::move(*item)); });
}

template<typename T>
asio::awaitable<std::optional<T>> BoundedQueue<T>::park_consumer()
{
    return detail::park<std::optional<T>>(*this, [this](WaiterPtr waiter) { enqueue(std::move(waiter)); });
}

template<typename T>
std::optional<T> BoundedQueue<T>::try_pop()
{
    std::optional<T> item;
    ProducerPtr admitted;
    {
        std::lock_guard lock(m_mutex);
        if (m_items.empty())
            return std::nullopt;
        item.emplace(std::move(m_items.front()));
        m_items.pop_front();
        admitted = admit_producer();
    }
    if (admitted)
        detail::complete(admitted, {}, true);
    return item;
}

template<typename T>
asio::awaitable<Result<T>> BoundedQueue<T>::pop(std::chrono::steady_clock::duration timeout)
{
    // A queued item needs no timer.
    if (auto ready = try_pop())
        co_return std::move(*ready);
    auto item = co_await detail::park_for<std::optional<T>>(
        *this, [this](WaiterPtr waiter) { enqueue(std::move(waiter)); }, timeout);
    if (!item)
        co_return std::unexpected(detail::timeout_error(timeout));
    if (!*item)
        co_return fail(ErrorKind::Closed, "the queue is closed");
    co_return std::move(**item);
}

template<typename T>
asio::awaitable<Result<T>> BoundedQueue<T>::pop()
{
    if (auto ready = try_pop())
        co_return std::move(*ready);
    auto item = co_await park_consumer();
    if (!item)
        co_return fail(ErrorKind::Closed, "the queue is closed");
    co_return std::move(*item);
}

template<typename T>
void BoundedQueue<T>::close()
{
    std::deque<WaiterPtr> waiting;
    std::deque<Producer> producers;
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        waiting.swap(m_waiting);
        producers.swap(m_producers);
    }
    for (auto& waiter : waiting)
        detail::complete(waiter, {}, std::optional<T> {});
    for (auto& producer : producers)
        detail::complete(producer.waiter, {}, false);
}

template<typename T>
std::size_t BoundedQueue<T>::size() const
{
    std::lock_guard lock(m_mutex);
    return m_items.size();
}

template<typename T>
typename BoundedQueue<T>::ProducerPtr BoundedQueue<T>::admit_producer()
{
    if (m_producers.empty())
        return nullptr;
    auto producer = std::move(m_producers.front());
    m_producers.pop_front();
    m_items.push_back(std::move(producer.value));
    return std::move(producer.waiter);
}

template<typename T>
void BoundedQueue<T>::enqueue(WaiterPtr waiter)
{
    std::optional<T> item;
    boost::system::error_code error;
    ProducerPtr admitted;
    {
        std::lock_guard lock(m_mutex);
        if (waiter->cancel_requested.load()) {
            error = asio::error::operation_aborted;
        } else if (!m_items.empty()) {
            item.emplace(std::move(m_items.front()));
            m_items.pop_front();
            admitted = admit_producer();
        } else if (!m_closed) {
            m_waiting.push_back(std::move(waiter));
            return;
        }
    }
    detail::complete(waiter, error, std::move(item));
    if (admitted)
        detail::complete(admitted, {}, true);
}

template<typename T>
void BoundedQueue<T>::enqueue_producer(ProducerPtr waiter, T value)
{
    boost::system::error_code error;
    bool accepted = false;
    WaiterPtr consumer;
    {
        std::lock_guard lock(m_mutex);
        if (waiter->cancel_requested.load()) {
            error = asio::error::operation_aborted;
        } else if (m_closed) {
            accepted = false;
        } else if (!m_waiting.empty()) {
            consumer = std::move(m_waiting.front());
            m_waiting.pop_front();
            accepted = true;
        } else if (m_items.size() < m_capacity && m_producers.empty()) {
            m_items.push_back(std::move(value));
            accepted = true;
        } else {
            m_producers.push_back(Producer { std::move(value), std::move(waiter) });
            return;
        }
    }
    if (consumer)
        detail::complete(consumer, {}, std::optional<T>(std::move(value)));
    detail::complete(waiter, error, accepted);
}

template<typename T>
void BoundedQueue<T>::cancel_waiter(ProducerPtr const& waiter)
{
    bool removed = false;
    {
        std::lock_guard lock(m_mutex);
        removed = detail::erase_waiter(m_producers, waiter);
    }
    if (removed)
        detail::abort(waiter);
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
