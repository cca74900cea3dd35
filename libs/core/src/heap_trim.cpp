#include <vk/core/heap_trim.hpp>

#include <boost/asio/ip/tcp.hpp>

#include <malloc.h>

#include <algorithm>
#include <array>
#include <optional>

namespace vk::core {

namespace {

std::atomic<bool> trimming { false };
std::atomic<std::size_t> trims_run { 0 };

std::atomic<std::size_t> sockets_reserved_in_all { 0 };

} // namespace

// Sockets held by the counted connections of one io context and the sockets reserved for them:
// each context's reactor keeps the states of its own sockets. Lives as long as its context.
class SocketReserve : public asio::execution_context::service {
public:
    using key_type = SocketReserve;
    static inline asio::execution_context::id id;

    explicit SocketReserve(asio::execution_context& context)
        : asio::execution_context::service(context)
    {
    }

    std::atomic<std::size_t> counted { 0 };
    std::atomic<std::size_t> reserved { 0 };
    std::atomic<bool> reserving { false };

private:
    void shutdown() override { }
};

namespace {

// Opens a block of sockets on `connections` and closes them again, all at once (see the header).
// Stops early when the process is out of descriptors.
void reserve_sockets(asio::any_io_executor const& connections, SocketReserve& reserve)
{
    using asio::ip::tcp;
    // In place, not in a growing container: nothing else is allocated between their states.
    std::array<std::optional<tcp::socket>, HeapTrimAfterBursts::reserve_block> block;
    std::size_t opened = 0;
    for (auto& socket : block) {
        boost::system::error_code ec;
        socket.emplace(connections);
        socket->open(tcp::v4(), ec);
        if (ec)
            break;
        ++opened;
    }
    // Each closes with its object; the reactor keeps its state for the next socket.
    for (auto& socket : block)
        socket.reset();
    reserve.reserved.fetch_add(opened);
    sockets_reserved_in_all.fetch_add(opened);
    reserve.reserving.store(false);
}

} // namespace

HeapTrimAfterBursts::HeapTrimAfterBursts(asio::any_io_executor executor, asio::any_io_executor connections,
    std::size_t sockets_per_connection, std::size_t burst)
    : m_executor(std::move(executor))
    , m_connections(std::move(connections))
    , m_sockets_per_connection(m_connections ? sockets_per_connection : 0)
    , m_burst(burst == 0 ? 1 : burst)
    , m_reserve(m_connections ? &asio::use_service<SocketReserve>(asio::query(m_connections, asio::execution::context))
                              : nullptr)
{
}

void HeapTrimAfterBursts::opened()
{
    m_open.fetch_add(1, std::memory_order_relaxed);
    if (m_sockets_per_connection == 0)
        return;
    auto const counted = m_reserve->counted.fetch_add(m_sockets_per_connection) + m_sockets_per_connection;
    if (counted + reserve_margin <= m_reserve->reserved.load() || m_reserve->reserving.exchange(true))
        return;
    // On the connections' own context: a block still pending when it ends is dropped with it.
    asio::post(
        m_connections, [connections = m_connections, reserve = m_reserve] { reserve_sockets(connections, *reserve); });
}

void HeapTrimAfterBursts::closed()
{
    if (m_reserve)
        m_reserve->counted.fetch_sub(m_sockets_per_connection);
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

std::size_t HeapTrimAfterBursts::reserved_sockets()
{
    return sockets_reserved_in_all.load();
}

} // namespace vk::core
