#include <vk/core/secret.hpp>
#include <vk/mcp/gateway_state.hpp>

#include "timed_receive.hpp"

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

AsyncSlot::AsyncSlot(asio::any_io_executor executor) : m_tokens(std::move(executor), 1)
{
    (void)m_tokens.try_send(boost::system::error_code {});
}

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
        (void)slot->m_tokens.try_send(boost::system::error_code {});
}

asio::awaitable<AsyncSlot::Permit> AsyncSlot::acquire()
{
    for (;;) {
        auto [ec] = co_await m_tokens.async_receive(asio::as_tuple(asio::use_awaitable));
        if (!ec)
            co_return Permit(this);
        if (ec != asio::experimental::error::channel_cancelled)
            co_return Permit();
    }
}

asio::awaitable<AsyncSlot::Permit> AsyncSlot::acquire_for(std::chrono::milliseconds limit)
{
    auto const end = co_await detail::receive_signal_for(m_tokens, limit);
    co_return end == detail::ReceiveEnd::Received ? Permit(this) : Permit();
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
