/*
 * Hands out a limited number of permits and parks coroutines that find none in a first-in,
 * first-out queue. A returned permit goes straight to the oldest waiter, or is counted as free if
 * nobody waits. One mutex guards the count and the queue, and waiters are completed or aborted
 * only after it is unlocked.
 */
#include <vk/core/async_semaphore.hpp>

namespace vk::core {

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept
{
    // Without this test, self-assignment would give the permit back and leave the object empty.
    if (this != &other) {
        release();
        m_semaphore = std::exchange(other.m_semaphore, nullptr);
    }
    return *this;
}

void Semaphore::Permit::release()
{
    // The pointer is cleared first, so a second release() does nothing and the permit is not
    // returned twice.
    if (auto* semaphore = std::exchange(m_semaphore, nullptr))
        semaphore->release();
}

Semaphore::Semaphore(std::size_t permits) : m_available(permits) { }

Semaphore::~Semaphore()
{
    std::deque<detail::WaiterPtr<Permit>> waiting;
    {
        std::lock_guard lock(m_mutex);
        waiting.swap(m_waiting);
    }
    for (auto& waiter : waiting)
        detail::abort(waiter);
}

asio::awaitable<Semaphore::Permit> Semaphore::acquire()
{
    // A free permit is taken without suspending: no trip through the executor.
    if (auto free = try_acquire())
        co_return std::move(*free);
    co_return co_await detail::park<Permit>(
        *this, [this](detail::WaiterPtr<Permit> waiter) { enqueue(std::move(waiter)); });
}

std::optional<Semaphore::Permit> Semaphore::try_acquire()
{
    std::lock_guard lock(m_mutex);
    // A newcomer is refused while others wait, even if a permit is free, so it cannot overtake the
    // queue.
    if (m_available == 0 || !m_waiting.empty())
        return std::nullopt;
    --m_available;
    return Permit(*this);
}

asio::awaitable<std::optional<Semaphore::Permit>> Semaphore::acquire_for(std::chrono::steady_clock::duration timeout)
{
    // A free permit needs no timer.
    if (auto free = try_acquire())
        co_return free;
    co_return co_await detail::park_for<Permit>(
        *this, [this](detail::WaiterPtr<Permit> waiter) { enqueue(std::move(waiter)); }, timeout);
}

std::size_t Semaphore::available() const
{
    std::lock_guard lock(m_mutex);
    return m_available;
}

void Semaphore::enqueue(detail::WaiterPtr<Permit> waiter)
{
    enum class Outcome { Granted, Queued, Cancelled } outcome;
    {
        std::lock_guard lock(m_mutex);
        // cancel_waiter() finds nothing to remove if it runs before the waiter is queued; this
        // flag, read under the lock, catches that case.
        if (waiter->cancel_requested.load()) {
            outcome = Outcome::Cancelled;
        } else if (m_available > 0 && m_waiting.empty()) {
            // A permit may have come back since try_acquire() failed; queuing now would leave the
            // waiter parked beside a free permit.
            --m_available;
            outcome = Outcome::Granted;
        } else {
            m_waiting.push_back(waiter);
            outcome = Outcome::Queued;
        }
    }
    if (outcome == Outcome::Granted)
        detail::complete(waiter, {}, Permit(*this));
    else if (outcome == Outcome::Cancelled)
        detail::abort(waiter);
}

void Semaphore::release()
{
    detail::WaiterPtr<Permit> next;
    {
        std::lock_guard lock(m_mutex);
        if (m_waiting.empty()) {
            ++m_available;
            return;
        }
        next = std::move(m_waiting.front());
        m_waiting.pop_front();
    }
    // The permit passes to the waiter without ever being counted as free.
    detail::complete(next, {}, Permit(*this));
}

void Semaphore::cancel_waiter(detail::WaiterPtr<Permit> const& waiter)
{
    bool removed = false;
    {
        std::lock_guard lock(m_mutex);
        // Whoever takes the waiter out of the queue finishes it. If release() popped it first, it
        // is getting a permit and must not be aborted as well.
        removed = detail::erase_waiter(m_waiting, waiter);
    }
    if (removed)
        detail::abort(waiter);
}

} // namespace vk::core
