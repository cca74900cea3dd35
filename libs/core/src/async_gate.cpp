/*
 * Admits coroutines as one exclusive holder or up to m_max_shared shared ones, strictly in order
 * of arrival. An acquire parks its coroutine and queues a request. Arrivals, releases and
 * withdrawals then run take_grantable(), which counts places under m_mutex, and requests are
 * completed or aborted only after the lock is dropped. The resulting GateGrant gives its place
 * back through release(), which lets the next requests in.
 */
#include <vk/core/async_gate.hpp>

namespace vk::core {

namespace detail {

    GateGrant& GateGrant::operator=(GateGrant&& other) noexcept
    {
        if (this != &other) {
            release();
            m_gate = std::exchange(other.m_gate, nullptr);
            m_mode = other.m_mode;
        }
        return *this;
    }

    void GateGrant::release()
    {
        // Clearing m_gate first makes a second call do nothing, so one grant cannot decrement
        // m_shared twice.
        if (auto* gate = std::exchange(m_gate, nullptr))
            gate->release(m_mode);
    }

} // namespace detail

// With a maximum of 0 no shared request could be granted, and one at the head would block the
// queue.
OperationGate::OperationGate(std::uint32_t max_shared) : m_max_shared(max_shared == 0 ? 1 : max_shared) { }

OperationGate::~OperationGate()
{
    std::deque<Request> waiting;
    {
        std::lock_guard lock(m_mutex);
        waiting.swap(m_waiting);
    }
    for (auto& request : waiting)
        detail::abort(request.waiter);
}

asio::awaitable<OperationGate::SharedGuard> OperationGate::acquire_shared()
{
    co_return SharedGuard(co_await detail::park<detail::GateGrant>(
        *this, [this](detail::WaiterPtr<detail::GateGrant> waiter) { enqueue(GateMode::Shared, std::move(waiter)); }));
}

asio::awaitable<OperationGate::ExclusiveGuard> OperationGate::acquire_exclusive()
{
    co_return ExclusiveGuard(co_await detail::park<detail::GateGrant>(
        *this, [this](detail::WaiterPtr<detail::GateGrant> waiter) { enqueue(GateMode::Exclusive, std::move(waiter)); }));
}

void OperationGate::enqueue(GateMode mode, detail::WaiterPtr<detail::GateGrant> waiter)
{
    std::deque<Request> granted;
    bool cancelled = false;
    {
        std::lock_guard lock(m_mutex);
        // A cancellation that ran before the request was queued found nothing to remove in
        // cancel_waiter(), so its flag is checked here under the same mutex.
        if (waiter->cancel_requested.load()) {
            cancelled = true;
        } else {
            m_waiting.push_back({ mode, std::move(waiter) });
            take_grantable(granted);
        }
    }
    if (cancelled)
        detail::abort(waiter);
    complete_granted(granted);
}

void OperationGate::release(GateMode mode)
{
    std::deque<Request> granted;
    {
        std::lock_guard lock(m_mutex);
        if (mode == GateMode::Exclusive)
            m_exclusive = false;
        else
            --m_shared;
        take_grantable(granted);
    }
    complete_granted(granted);
}

void OperationGate::cancel_waiter(detail::WaiterPtr<detail::GateGrant> const& waiter)
{
    std::deque<Request> granted;
    bool removed = false;
    {
        std::lock_guard lock(m_mutex);
        // False when the request was already granted or never queued; it is then not aborted here.
        removed = detail::erase_waiter(m_waiting, waiter);
        // A withdrawn exclusive request at the head may have held back shared ones behind it.
        if (removed)
            take_grantable(granted);
    }
    if (removed)
        detail::abort(waiter);
    complete_granted(granted);
}

// The caller holds m_mutex. Stops at the first request that does not fit: with a maximum of 2 and
// shared, exclusive, shared waiting, only the first enters, so later shared requests cannot starve
// the exclusive one.
void OperationGate::take_grantable(std::deque<Request>& granted)
{
    while (!m_waiting.empty()) {
        auto const mode = m_waiting.front().mode;
        if (mode == GateMode::Exclusive) {
            if (m_exclusive || m_shared != 0)
                return;
            m_exclusive = true;
        } else {
            if (m_exclusive || m_shared >= m_max_shared)
                return;
            ++m_shared;
        }
        granted.push_back(std::move(m_waiting.front()));
        m_waiting.pop_front();
    }
}

void OperationGate::complete_granted(std::deque<Request>& granted)
{
    for (auto& request : granted)
        detail::complete(request.waiter, {}, detail::GateGrant(*this, request.mode));
}

} // namespace vk::core
