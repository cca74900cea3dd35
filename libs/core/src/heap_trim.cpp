#include <vk/core/heap_trim.hpp>

#include <malloc.h>

#include <algorithm>

namespace vk::core {

namespace {

std::atomic<bool> trimming { false };
std::atomic<std::size_t> trims_run { 0 };

} // namespace

HeapTrimAfterBursts::HeapTrimAfterBursts(
    asio::any_io_executor executor, asio::any_io_executor connections, std::size_t burst)
    : m_executor(std::move(executor))
    , m_connections(std::move(connections))
    , m_burst(burst == 0 ? 1 : burst)
{
}

void HeapTrimAfterBursts::opened()
{
    m_open.fetch_add(1, std::memory_order_relaxed);
}

void HeapTrimAfterBursts::closed()
{
    auto const open = m_open.fetch_sub(1, std::memory_order_relaxed) - 1;
    auto const ended = m_closed_since_trim.fetch_add(1, std::memory_order_relaxed) + 1;
    // A single connection that comes and goes costs no trim; the end of a real burst does.
    if (ended >= m_burst || (open == 0 && ended >= std::max<std::size_t>(m_burst / 16, 1)))
        trim();
}

void HeapTrimAfterBursts::trim()
{
    m_closed_since_trim.store(0, std::memory_order_relaxed);
    if (trimming.exchange(true))
        return;
    auto run = [] {
        ::malloc_trim(0);
        trims_run.fetch_add(1);
        trimming.store(false);
    };
    if (!m_executor)
        return run();
    if (!m_connections)
        return asio::post(m_executor, run);
    // The last connections may end while their context destroys its pending handlers, after the
    // blocking pool is gone: the trim is handed over from a handler of that context, which runs
    // only while the pool still does.
    asio::post(m_connections, [executor = m_executor, run] { asio::post(executor, run); });
}

std::size_t HeapTrimAfterBursts::trims()
{
    return trims_run.load();
}

} // namespace vk::core
