#include <vk/core/secret.hpp>
#include <vk/mcp/gateway_state.hpp>


namespace vk::mcp {

ReplySender& ReplySender::operator=(ReplySender&& other) noexcept
{
    if (this != &other) {
        if (m_channel)
            m_channel->close();
        m_channel = std::move(other.m_channel);
    }
    return *this;
}

ReplySender::~ReplySender()
{
    if (m_channel)
        m_channel->close();
}

void ReplySender::send(core::ordered_json value)
{
    if (!m_channel)
        return;
    // Capacity one and a single send: it lands with the waiting call, or is freed with the channel
    // when the call is already gone.
    (void)m_channel->try_send(boost::system::error_code {}, std::move(value));
    m_channel.reset();
}

AsyncSlot::AsyncSlot(asio::any_io_executor executor) : m_executor(std::move(executor)) { }

AsyncSlot::Permit& AsyncSlot::Permit::operator=(Permit&& other) noexcept
{
    if (this != &other) {
        release();
        m_slot = std::exchange(other.m_slot, nullptr);
    }
    return *this;
}

void AsyncSlot::Permit::release()
{
    if (auto* slot = std::exchange(m_slot, nullptr))
        slot->release();
}

void AsyncSlot::release()
{
    std::lock_guard lock(m_mutex);
    Grant grant;
    // Handed straight to the first waiter, so a later arrival cannot overtake it.
    if (!m_waiters.deliver(grant))
        m_free = true;
}

asio::awaitable<AsyncSlot::Permit> AsyncSlot::acquire_within(std::optional<std::chrono::milliseconds> limit)
{
    std::shared_ptr<WaitList<Grant>::Waiter> waiter;
    {
        std::lock_guard lock(m_mutex);
        if (m_free && m_waiters.empty()) {
            m_free = false;
            co_return Permit(this);
        }
        waiter = m_waiters.enqueue(m_executor, m_mutex, limit);
    }
    auto const granted = co_await m_waiters.wait(std::move(waiter), m_mutex);
    co_return granted ? Permit(this) : Permit();
}

asio::awaitable<AsyncSlot::Permit> AsyncSlot::acquire() { return acquire_within(std::nullopt); }

asio::awaitable<AsyncSlot::Permit> AsyncSlot::acquire_for(std::chrono::milliseconds limit)
{
    return acquire_within(limit);
}

RequestQueue::RequestQueue(asio::any_io_executor executor, std::size_t capacity)
    : m_executor(std::move(executor)), m_capacity(capacity)
{
}

bool RequestQueue::try_push(McpRequest& record)
{
    std::lock_guard lock(m_mutex);
    if (m_waiters.deliver(record))
        return true;
    if (m_records.size() >= m_capacity)
        return false;
    m_records.push_back(std::move(record));
    return true;
}

asio::awaitable<std::optional<McpRequest>> RequestQueue::pop_for(std::chrono::milliseconds limit)
{
    std::shared_ptr<WaitList<McpRequest>::Waiter> waiter;
    {
        std::lock_guard lock(m_mutex);
        if (!m_records.empty()) {
            std::optional<McpRequest> record(std::move(m_records.front()));
            m_records.pop_front();
            co_return record;
        }
        waiter = m_waiters.enqueue(m_executor, m_mutex, limit);
    }
    co_return co_await m_waiters.wait(std::move(waiter), m_mutex);
}

std::size_t RequestQueue::size()
{
    std::lock_guard lock(m_mutex);
    return m_records.size();
}

GatewayState::GatewayState(asio::any_io_executor executor_, std::filesystem::path config_path, Config config_,
                           RelayTimings timings_, MonotonicClock monotonic, WallClock wall)
    : executor(executor_)
    , configPath(std::move(config_path))
    , config(std::move(config_))
    , queue(executor_, request_queue_capacity)
    , queueReceiver(executor_)
    , operationSlot(executor_)
    , changeLock(executor_)
    , timings(timings_)
    , monotonic_now(monotonic ? std::move(monotonic) : MonotonicClock([] { return std::chrono::steady_clock::now(); }))
    , wall_now(wall ? std::move(wall) : WallClock([] { return std::chrono::system_clock::now(); }))
{
}

std::uint16_t GatewayState::port() const
{
    std::shared_lock lock(configLock);
    return config.port;
}

void GatewayState::drop_all_pending()
{
    std::unordered_map<std::string, PendingRequest> dropped;
    {
        std::lock_guard lock(pendingLock);
        dropped.swap(pending);
    }
    // The reply channels close here, outside the lock.
}

std::expected<Identity, std::string> current_identity(GatewayState const& state)
{
    std::shared_lock lock(state.heartbeatLock);
    auto const& heartbeat = state.heartbeat;
    if (!heartbeat.identity)
        return std::unexpected(std::string(texts::sign_in_required));
    auto const elapsed = std::chrono::duration_cast<std::chrono::seconds>(state.monotonic_now() - heartbeat.receivedAt);
    if (elapsed > heartbeat_freshness)
        return std::unexpected(std::string(texts::sign_in_required));
    return *heartbeat.identity;
}

bool check_link_token(GatewayState const& state, std::string_view token)
{
    if (token.empty())
        return false;
    auto const identity = current_identity(state);
    if (!identity)
        return false;
    std::shared_lock lock(state.configLock);
    bool found = false;
    // Every link is compared, in constant time each, so timing does not tell how close a guess was.
    for (auto const& [name, link] : state.config.links) {
        bool const same_token = !link.token.empty() && core::constant_time_equal(link.token.expose(), token);
        found |= same_token && link.identity == *identity;
    }
    return found;
}

} // namespace vk::mcp
