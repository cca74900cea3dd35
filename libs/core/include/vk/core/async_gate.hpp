#pragma once

// OperationGate: a FIFO-fair asynchronous reader-writer lock that guards no data itself; it orders
// operations that may run side by side (shared) against those that need everything to
// themselves (exclusive).

#include <vk/core/async_common.hpp>

#include <cstdint>
#include <deque>
#include <mutex>

namespace vk::core {

namespace limits {
    inline constexpr std::uint32_t max_shared_holders = 536'870'911; // 2^29 - 1
}

class OperationGate;

enum class GateMode : std::uint8_t { Shared, Exclusive };

namespace detail {

    // A held mode of a gate; released on destruction, from any thread.
    class GateGrant {
    public:
        GateGrant() = default;
        GateGrant(OperationGate& gate, GateMode mode) : m_gate(&gate), m_mode(mode) { }
        GateGrant(GateGrant&& other) noexcept : m_gate(std::exchange(other.m_gate, nullptr)), m_mode(other.m_mode) { }
        GateGrant& operator=(GateGrant&& other) noexcept;
        ~GateGrant() { release(); }

        [[nodiscard]] bool holds() const { return m_gate != nullptr; }

    private:
        void release();

        OperationGate* m_gate = nullptr;
        GateMode m_mode = GateMode::Shared;
    };

} // namespace detail

class OperationGate {
public:
    // Movable; an empty (default or moved-from) guard holds nothing.
    class SharedGuard {
    public:
        SharedGuard() = default;
        explicit SharedGuard(detail::GateGrant grant) : m_grant(std::move(grant)) { }
        [[nodiscard]] explicit operator bool() const { return m_grant.holds(); }

    private:
        detail::GateGrant m_grant;
    };

    class ExclusiveGuard {
    public:
        ExclusiveGuard() = default;
        explicit ExclusiveGuard(detail::GateGrant grant) : m_grant(std::move(grant)) { }
        [[nodiscard]] explicit operator bool() const { return m_grant.holds(); }

    private:
        detail::GateGrant m_grant;
    };

    // max_shared is lowered only by tests; requests beyond it wait like any other.
    explicit OperationGate(std::uint32_t max_shared = limits::max_shared_holders);
    // Waiters still queued are completed with operation_aborted. Every guard must be gone.
    ~OperationGate();
    OperationGate(OperationGate const&) = delete;
    OperationGate& operator=(OperationGate const&) = delete;

    // Requests are granted in arrival order: a shared request made while an exclusive one waits
    // queues behind it, so a stream of shared holders cannot starve an exclusive request.
    // Acquisition does not fail; cancelling the waiting coroutine withdraws the request (the
    // co_await then throws operation_aborted) and lets the requests behind it move up.
    asio::awaitable<SharedGuard> acquire_shared();
    asio::awaitable<ExclusiveGuard> acquire_exclusive();

private:
    friend class detail::GateGrant;
    friend class detail::CancelWaiter<OperationGate, detail::GateGrant>;

    struct Request {
        GateMode mode;
        detail::WaiterPtr<detail::GateGrant> waiter;
    };

    void enqueue(GateMode mode, detail::WaiterPtr<detail::GateGrant> waiter);
    void release(GateMode mode);
    void cancel_waiter(detail::WaiterPtr<detail::GateGrant> const& waiter);
    // Under m_mutex: moves every request that can be granted now, in order, into `granted`.
    void take_grantable(std::deque<Request>& granted);
    void complete_granted(std::deque<Request>& granted);

    std::uint32_t const m_max_shared;
    std::mutex m_mutex;
    std::uint32_t m_shared = 0;
    bool m_exclusive = false;
    std::deque<Request> m_waiting;
};

} // namespace vk::core
