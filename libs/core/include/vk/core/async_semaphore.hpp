#pragma once

// A FIFO-fair counting semaphore, and the asynchronous mutex built on it.

#include <vk/core/async_common.hpp>
#include <vk/core/async_timeout.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace vk::core {

class Semaphore {
public:
    // One permit; given back on destruction, from any thread. Movable; empty when moved from.
    class Permit {
    public:
        Permit() = default;
        Permit(Permit&& other) noexcept : m_semaphore(std::exchange(other.m_semaphore, nullptr)) { }
        Permit& operator=(Permit&& other) noexcept;
        ~Permit() { release(); }

        [[nodiscard]] explicit operator bool() const { return m_semaphore != nullptr; }

    private:
        friend class Semaphore;
        explicit Permit(Semaphore& semaphore) : m_semaphore(&semaphore) { }
        void release();

        Semaphore* m_semaphore = nullptr;
    };

    explicit Semaphore(std::size_t permits);
    // Waiters still queued are completed with operation_aborted. Every permit must be gone.
    ~Semaphore();
    Semaphore(Semaphore const&) = delete;
    Semaphore& operator=(Semaphore const&) = delete;

    // Waiters are served in arrival order; a returned permit goes straight to the first of them.
    // Cancelling the waiting coroutine withdraws the request (the co_await throws
    // operation_aborted).
    asio::awaitable<Permit> acquire();
    // Succeeds only when a permit is free and nobody is waiting for one.
    [[nodiscard]] std::optional<Permit> try_acquire();
    // nullopt on time-out. A permit granted just as the time-out fires is returned, never dropped.
    asio::awaitable<std::optional<Permit>> acquire_for(std::chrono::steady_clock::duration timeout);

    // Free permits, for tests and diagnostics.
    [[nodiscard]] std::size_t available() const;

private:
    friend class detail::CancelWaiter<Semaphore, Permit>;

    void enqueue(detail::WaiterPtr<Permit> waiter);
    void release();
    void cancel_waiter(detail::WaiterPtr<Permit> const& waiter);

    mutable std::mutex m_mutex;
    std::size_t m_available;
    std::deque<detail::WaiterPtr<Permit>> m_waiting;
};

// An asynchronous mutex: a semaphore of one permit, so waiters are served in arrival order.
class AsyncMutex {
public:
    using Guard = Semaphore::Permit;

    asio::awaitable<Guard> lock() { return m_permit.acquire(); }
    [[nodiscard]] std::optional<Guard> try_lock() { return m_permit.try_acquire(); }

private:
    Semaphore m_permit { 1 };
};

} // namespace vk::core
