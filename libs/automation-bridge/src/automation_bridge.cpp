#include <vk/bridge/automation_bridge.hpp>

#include "connection.hpp"
#include "outbound.hpp"
#include "recordings/recording_store.hpp"

#include <vk/core/files.hpp>
#include <vk/core/uuid.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cerrno>
#include <unistd.h>

namespace vk::bridge {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using detail::use_tuple;

namespace {

core::Error disconnected() { return { core::ErrorKind::Closed, "automation extension disconnected" }; }

// Writes all of `text` to `fd`, retrying short writes and interruptions.
bool write_all(int fd, std::string_view text)
{
    while (!text.empty()) {
        ssize_t const n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Accept failures that pass: the process or the system ran out of descriptors or memory (back off
// so the loop does not spin), or the peer gave up before we took its connection.
enum class AcceptFailure : std::uint8_t { Transient, Exhausted, Fatal };

AcceptFailure classify(boost::system::error_code ec)
{
    switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return AcceptFailure::Exhausted;
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EINTR:
        return AcceptFailure::Transient;
    default:
        return AcceptFailure::Fatal;
    }
}

} // namespace

asio::awaitable<core::Result<void>> BridgeSender::send(json message) const
{
    auto line = core::to_text(message);
    // The native host ends the whole relay on a longer line, so it never leaves here.
    if (line.size() > wire::limits::max_bridge_line)
        co_return core::fail(core::ErrorKind::TooLarge, "bridge message is larger than the native host accepts");
    line.push_back('\n');
    auto [ec] = co_await m_ref->outbound().channel().async_send(boost::system::error_code {}, std::move(line), use_tuple);
    if (ec)
        co_return std::unexpected(disconnected());
    co_return core::Result<void> {};
}

PendingCommand::PendingCommand(std::shared_ptr<AutomationBridge> bridge, std::string command_id,
                               std::shared_ptr<detail::ReplySlot> slot)
    : m_bridge(std::move(bridge))
    , m_command_id(std::move(command_id))
    , m_slot(std::move(slot))
{
}

PendingCommand::~PendingCommand()
{
    if (m_bridge)
        m_bridge->forget_command(m_command_id, m_slot.get());
}

asio::awaitable<core::Result<json>> PendingCommand::wait(std::chrono::steady_clock::duration timeout)
{
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(timeout);
    auto outcome = co_await (m_slot->channel.async_receive(use_tuple) || timer.async_wait(use_tuple));
    if (outcome.index() == 1)
        co_return core::fail(core::ErrorKind::Timeout, "automation extension did not answer in time");
    auto [ec, message] = std::get<0>(std::move(outcome));
    if (ec)
        co_return std::unexpected(disconnected());
    co_return std::move(message);
}

AutomationBridge::AutomationBridge(BridgeOptions options, std::filesystem::path port_file_path, std::uint16_t port)
    : m_options(std::move(options))
    , m_port_file_path(std::move(port_file_path))
    , m_port(port)
    , m_recordings(detail::make_recording_registry())
{
}

core::Result<void> AutomationBridge::write_port_file() const { return bridge::write_port_file(m_port_file_path, m_port); }

void AutomationBridge::report(std::string_view error) const
{
    std::string line = "automation bridge connection: ";
    line += error;
    if (m_options.report) {
        m_options.report(line);
        return;
    }
    // One write per line, so lines of connections ending at once never mix.
    line.push_back('\n');
    (void)write_all(STDERR_FILENO, line);
}

core::Result<core::Secret> AutomationBridge::prepare_pairing(std::string session_id)
{
    auto nonce = core::new_uuid_v4();
    if (!nonce)
        return std::unexpected(nonce.error());
    auto text = nonce->to_string();
    std::lock_guard lock(m_pairing_mutex);
    m_pending_pairings.insert_or_assign(text, std::move(session_id));
    return core::Secret(std::move(text));
}

std::optional<std::string> AutomationBridge::take_pairing(std::string const& nonce)
{
    std::lock_guard lock(m_pairing_mutex);
    auto it = m_pending_pairings.find(nonce);
    if (it == m_pending_pairings.end())
        return std::nullopt;
    auto session_id = std::move(it->second);
    m_pending_pairings.erase(it);
    return session_id;
}

bool AutomationBridge::is_paired(std::string_view session_id) const
{
    std::lock_guard lock(m_connections_mutex);
    return m_connections.contains(std::string(session_id));
}

std::optional<BridgeConnection> AutomationBridge::connection(std::string_view session_id) const
{
    std::lock_guard lock(m_connections_mutex);
    auto it = m_connections.find(std::string(session_id));
    if (it == m_connections.end())
        return std::nullopt;
    return it->second;
}

void AutomationBridge::register_connection(std::string const& session_id, BridgeConnection connection)
{
    // The replaced entry (an older connection of the same session) is destroyed outside the lock:
    // dropping its sender may end that connection.
    std::optional<BridgeConnection> replaced;
    {
        std::lock_guard lock(m_connections_mutex);
        auto [it, inserted] = m_connections.try_emplace(session_id, connection);
        if (!inserted) {
            replaced.emplace(std::move(it->second));
            it->second = std::move(connection);
        }
    }
}

void AutomationBridge::unregister_connection(std::string const& session_id, std::string const& connection_id)
{
    std::optional<BridgeConnection> removed;
    std::lock_guard lock(m_connections_mutex);
    auto it = m_connections.find(session_id);
    if (it == m_connections.end() || it->second.connection_id != connection_id)
        return;
    removed.emplace(std::move(it->second));
    m_connections.erase(it);
    std::lock_guard media_lock(m_media_mutex);
    m_media_sessions.erase(session_id);
}

void AutomationBridge::set_media_session(std::string session_id, MediaSession session)
{
    std::lock_guard lock(m_media_mutex);
    m_media_sessions.insert_or_assign(std::move(session_id), std::move(session));
}

bool AutomationBridge::remove_media_session(std::string_view session_id)
{
    std::lock_guard lock(m_media_mutex);
    return m_media_sessions.erase(std::string(session_id)) > 0;
}

std::optional<MediaSession> AutomationBridge::media_session(std::string_view session_id) const
{
    std::lock_guard lock(m_media_mutex);
    auto it = m_media_sessions.find(std::string(session_id));
    if (it == m_media_sessions.end())
        return std::nullopt;
    return it->second;
}

core::Result<PendingCommand> AutomationBridge::expect_result(std::string command_id)
{
    // The slot's channel only needs an executor for its own bookkeeping; completions run on the
    // waiter's executor.
    auto slot = std::make_shared<detail::ReplySlot>(asio::system_executor());
    std::shared_ptr<detail::ReplySlot> replaced;
    {
        std::lock_guard lock(m_commands_mutex);
        auto [it, inserted] = m_pending_commands.try_emplace(command_id, slot);
        if (!inserted)
            replaced = std::exchange(it->second, slot);
    }
    // The earlier waiter under a reused id can no longer get its result: it gives up now.
    if (replaced)
        replaced->channel.close();
    return PendingCommand(shared_from_this(), std::move(command_id), std::move(slot));
}

void AutomationBridge::deliver_result(std::string const& command_id, json message)
{
    std::shared_ptr<detail::ReplySlot> slot;
    {
        std::lock_guard lock(m_commands_mutex);
        auto it = m_pending_commands.find(command_id);
        if (it == m_pending_commands.end())
            return;
        slot = std::move(it->second);
        m_pending_commands.erase(it);
    }
    // Capacity 1 and removed from the map above, so this is the only send; a waiter that has gone
    // meanwhile simply never receives it.
    (void)slot->channel.try_send(boost::system::error_code {}, std::move(message));
}

void AutomationBridge::forget_command(std::string const& command_id, detail::ReplySlot const* slot)
{
    std::lock_guard lock(m_commands_mutex);
    auto it = m_pending_commands.find(command_id);
    if (it != m_pending_commands.end() && it->second.get() == slot)
        m_pending_commands.erase(it);
}

asio::awaitable<core::Result<void>> AutomationBridge::send_to_session(std::string session_id, json message)
{
    auto paired = connection(session_id);
    if (!paired)
        co_return core::fail(core::ErrorKind::NotFound, "automation session is not paired");
    co_return co_await paired->sender.send(std::move(message));
}

asio::awaitable<core::Result<json>>
AutomationBridge::send_and_await_result(std::string session_id, json message, std::chrono::steady_clock::duration timeout)
{
    auto const* command_id = message.is_object() ? &message["commandId"] : nullptr;
    if (!command_id || !command_id->is_string())
        co_return core::fail(core::ErrorKind::InvalidInput, "bridge command has no \"commandId\"");
    // Registered before the line leaves, so a fast answer cannot arrive before anyone waits.
    auto pending = expect_result(command_id->get<std::string>());
    if (!pending)
        co_return std::unexpected(pending.error());
    auto sent = co_await send_to_session(std::move(session_id), std::move(message));
    if (!sent)
        co_return std::unexpected(sent.error());
    co_return co_await pending->wait(timeout);
}

asio::awaitable<void> accept_bridge_connections(asio::ip::tcp::acceptor acceptor, std::shared_ptr<AutomationBridge> bridge)
{
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer backoff(executor);
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
        if (ec == asio::error::operation_aborted)
            co_return;
        if (ec) {
            auto const failure = classify(ec);
            if (failure == AcceptFailure::Fatal)
                co_return; // The listener closes with the loop; paired connections go on.
            if (failure == AcceptFailure::Exhausted) {
                backoff.expires_after(100ms);
                co_await backoff.async_wait(use_tuple);
            }
            continue;
        }
        // A flood of connections that never say "hello" would otherwise hold descriptors forever.
        if (bridge->m_unpaired.load() >= bridge->m_options.max_unpaired_connections) {
            bridge->report("too many unpaired connections");
            boost::system::error_code ignored;
            socket.close(ignored);
            continue;
        }
        ++bridge->m_unpaired;
        ConnectionServer::spawn(std::move(socket), bridge);
    }
}

core::Result<void> write_port_file(std::filesystem::path const& path, std::uint16_t port)
{
    return core::replace_file_atomically(path, core::to_text(json { { "port", port } }));
}

core::Result<std::shared_ptr<AutomationBridge>> start_automation_bridge(asio::any_io_executor executor, BridgeOptions options)
{
    auto path = options.port_file_path;
    if (path.empty()) {
        auto resolved = wire::port_file_path();
        if (!resolved)
            return std::unexpected(resolved.error());
        path = std::move(*resolved);
    }

    asio::ip::tcp::acceptor acceptor(executor);
    asio::ip::tcp::endpoint const endpoint(asio::ip::address_v4::loopback(), 0);
    boost::system::error_code ec;
    if (acceptor.open(endpoint.protocol(), ec); ec)
        return std::unexpected(core::from_error_code("bridge listener", ec));
    if (acceptor.bind(endpoint, ec); ec)
        return std::unexpected(core::from_error_code("bridge listener", ec));
    if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec)
        return std::unexpected(core::from_error_code("bridge listener", ec));
    auto const bound = acceptor.local_endpoint(ec);
    if (ec)
        return std::unexpected(core::from_error_code("bridge listener", ec));

    // The acceptor closes with this scope when the port cannot be published.
    if (auto written = write_port_file(path, bound.port()); !written)
        return std::unexpected(written.error());

    auto bridge = std::make_shared<AutomationBridge>(std::move(options), std::move(path), bound.port());
    asio::co_spawn(executor, accept_bridge_connections(std::move(acceptor), bridge),
                   [bridge](std::exception_ptr error) {
                       if (!error)
                           return;
                       try {
                           std::rethrow_exception(error);
                       } catch (std::exception const& e) {
                           bridge->report(std::string("accept loop failed: ") + e.what());
                       }
                   });
    return bridge;
}

} // namespace vk::bridge
