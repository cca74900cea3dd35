/*
 * Lets coroutines take a shared or exclusive turn and gives it back when the returned Hold dies. A
 * request either enters at once or is queued with its completion handler; the last step of a
 * release admits waiters from the front and posts their handlers. One mutex guards the counters
 * and the queue, and no handler runs under it.
 */
#pragma once

// Stand-in for the async primitives of vk::core until they land; replaced by the core gate.

#include <boost/asio.hpp>
#include <boost/asio/any_completion_handler.hpp>

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace vk::engine {

namespace asio = boost::asio;

// An async reader-writer lock that guards no data. Requests are served first come, first served:
// a shared request made after a waiting exclusive one waits behind it. Acquisition only waits.
class OperationGate {
public:
    enum class Mode : std::uint8_t { Shared, Exclusive };

    // Move-only ownership of one entry. It keeps a bare pointer, so the gate must outlive it; an
    // empty or moved-from Hold has a null pointer and releases nothing.
    class Hold {
    public:
        Hold() = default;
        Hold(OperationGate* gate, Mode mode) : m_gate(gate), m_mode(mode) { }
        Hold(Hold&& other) noexcept : m_gate(std::exchange(other.m_gate, nullptr)), m_mode(other.m_mode) { }
        Hold& operator=(Hold&& other) noexcept
        {
            if (this != &other) {
                // The entry already held is given back first, or overwriting the pointer would
                // leave the gate occupied for good.
                release();
                m_gate = std::exchange(other.m_gate, nullptr);
                m_mode = other.m_mode;
            }
            return *this;
        }
        ~Hold() { release(); }
        void release()
        {
            if (auto* gate = std::exchange(m_gate, nullptr))
                gate->leave(m_mode);
        }

    private:
        OperationGate* m_gate = nullptr;
        Mode m_mode = Mode::Shared;
    };

    asio::awaitable<Hold> shared() { return acquire(Mode::Shared); }
    asio::awaitable<Hold> exclusive() { return acquire(Mode::Exclusive); }

private:
    struct Waiter {
        Mode mode;
        asio::any_io_executor executor; // where the waiting coroutine resumes
        asio::any_completion_handler<void()> handler;
    };

    asio::awaitable<Hold> acquire(Mode mode)
    {
        co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
            [this, mode](auto handler) {
                std::unique_lock lock(m_mutex);
                // Checking the queue as well as the state stops a shared request from overtaking a
                // waiting exclusive one. A coroutine that holds a shared entry and awaits a second
                // can therefore block itself.
                if (m_waiters.empty() && can_enter(mode)) {
                    enter(mode);
                    lock.unlock();
                    auto executor = asio::get_associated_executor(handler);
                    // Posted, not called, so the coroutine never resumes inside its own
                    // initiation.
                    asio::post(executor, std::move(handler));
                    return;
                }
                asio::any_io_executor executor = asio::get_associated_executor(handler);
                m_waiters.push_back(
                    Waiter { mode, std::move(executor), asio::any_completion_handler<void()>(std::move(handler)) });
            },
            asio::use_awaitable);
        // The entry was counted before the handler was posted, so the Hold only takes it over.
        co_return Hold(this, mode);
    }

    bool can_enter(Mode mode) const { return mode == Mode::Shared ? !m_exclusive : !m_exclusive && m_shared == 0; }
    void enter(Mode mode)
    {
        if (mode == Mode::Shared)
            ++m_shared;
        else
            m_exclusive = true;
    }

    void leave(Mode mode)
    {
        std::vector<Waiter> ready;
        {
            std::lock_guard lock(m_mutex);
            if (mode == Mode::Shared)
                --m_shared;
            else
                m_exclusive = false;
            // Admits from the front until one does not fit: after an exclusive leaves, a queue of
            // shared, shared, exclusive, shared lets in the first two and keeps the rest.
            while (!m_waiters.empty() && can_enter(m_waiters.front().mode)) {
                enter(m_waiters.front().mode);
                ready.push_back(std::move(m_waiters.front()));
                m_waiters.pop_front();
            }
        }
        for (auto& waiter : ready)
            asio::post(waiter.executor, [handler = std::move(waiter.handler)]() mutable { std::move(handler)(); });
    }

    std::mutex m_mutex;
    std::size_t m_shared = 0;
    bool m_exclusive = false;
    std::deque<Waiter> m_waiters;
};

} // namespace vk::engine
