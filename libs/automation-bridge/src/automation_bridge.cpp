#include <vk/bridge/automation_bridge.hpp>

#include "connection.hpp"
#include "outbound.hpp"
#include "recordings/recording_store.hpp"

#include <vk/core/close_on_exec.hpp>
#include <vk/core/files.hpp>
#include <vk/core/socket_peer.hpp>
#include <vk/core/uuid.hpp>

#include <boost/asio/co_spawn.hpp>

#include <cerrno>
#include <vector>

#include <unistd.h>

namespace vk::bridge {

using namespace std::chrono_literals;
using core::use_tuple;

namespace {

core::Error disconnected()
{
    return { core::ErrorKind::Closed, "automation extension disconnected" };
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
    // Named before the co_await: g++ 12 may destroy temporaries of a co_await operand twice.
    auto sending = send_text(core::to_text(message));
    co_return co_await std::move(sending);
}

asio::awaitable<core::Result<void>> BridgeSender::send_text(std::string text) const
{
    // A local, not the parameter, goes into the co_await operand: g++ 12 hands such an operand the
    // caller's parameter object instead of the coroutine's copy.
    auto line = std::move(text);
    // The native host ends the whole relay on a longer line, so it never leaves here.
    if (line.size() > wire::limits::max_bridge_line)
        co_return core::fail(core::ErrorKind::TooLarge, "bridge message is larger than the native host accepts");
    line.push_back('\n');
    if (!co_await m_ref->queue().push(std::move(line)))
        co_return std::unexpected(disconnected());
    co_return core::Result<void> {};
}

PendingCommand::PendingCommand(std::shared_ptr<AutomationBridge> bridge, std::string command_id,
    std::uint64_t registration, core::OneShotReceiver<core::Result<json>> reply)
    : m_bridge(std::move(bridge))
    , m_command_id(std::move(command_id))
    , m_registration(registration)
    , m_reply(std::move(reply))
{
}

PendingCommand::~PendingCommand()
{
    if (m_bridge && !m_settled)
        m_bridge->forget_command(m_command_id, m_registration);
}

asio::awaitable<core::Result<json>> PendingCommand::wait(std::chrono::steady_clock::duration timeout)
{
    m_bridge->watch_deadline(
        co_await asio::this_coro::executor, m_command_id, m_registration, std::chrono::steady_clock::now() + timeout);
    auto message = co_await m_reply.receive();
    // Whatever woke the wait (the result, the watcher, a newer command under the same id) took this
    // command's entry out of the map first: there is nothing left to forget.
    m_settled = true;
    if (!message)
        co_return std::unexpected(disconnected());
    co_return std::move(*message); // the result, or the watcher's Timeout
}

AutomationBridge::AutomationBridge(BridgeOptions options, std::filesystem::path port_file_path, std::uint16_t port)
    : m_options(std::move(options))
    , m_port_file_path(std::move(port_file_path))
    , m_port(port)
    , m_recordings(detail::make_recording_registry())
    , m_unpaired(m_options.max_unpaired_connections)
{
}

core::Result<void> AutomationBridge::write_port_file() const
{
    return bridge::write_port_file(m_port_file_path, m_port);
}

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
    (void)core::write_all(STDERR_FILENO, line);
}

void AutomationBridge::report_refusal(std::string_view error) const
{
    if (m_refusals)
        m_refusals->refused(error);
    else
        report(error);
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
    return m_connections.contains(session_id);
}

std::optional<BridgeSender> AutomationBridge::sender(std::string_view session_id) const
{
    std::lock_guard lock(m_connections_mutex);
    auto it = m_connections.find(session_id);
    if (it == m_connections.end())
        return std::nullopt;
    return it->second.sender;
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
    auto it = m_media_sessions.find(session_id);
    if (it == m_media_sessions.end())
        return std::nullopt;
    return it->second;
}

core::Result<PendingCommand> AutomationBridge::expect_result(std::string command_id)
{
    auto [sender, receiver] = core::make_one_shot<core::Result<json>>();
    std::uint64_t registration = 0;
    std::optional<Waiting> replaced;
    {
        std::lock_guard lock(m_commands_mutex);
        registration = ++m_registrations;
        if (auto it = m_pending_commands.find(command_id); it != m_pending_commands.end()) {
            replaced.emplace(std::move(it->second));
            it->second = Waiting { registration, std::move(sender), std::nullopt };
        } else {
            m_pending_commands.emplace(command_id, Waiting { registration, std::move(sender), std::nullopt });
        }
    }
    // The earlier waiter under a reused id can no longer get its result: dropping its sender wakes
    // it now.
    replaced.reset();
    return PendingCommand(shared_from_this(), std::move(command_id), registration, std::move(receiver));
}

void AutomationBridge::deliver_result(json message)
{
    auto const id = message.find("commandId");
    if (id == message.end() || !id->is_string())
        return;
    std::optional<Waiting> waiting;
    {
        std::lock_guard lock(m_commands_mutex);
        if (auto it = m_pending_commands.find(id->get_ref<std::string const&>()); it != m_pending_commands.end())
            waiting.emplace(std::move(m_pending_commands.extract(it).mapped()));
    }
    // Removed from the map above, so this is the only send; a waiter that has gone meanwhile
    // simply never receives it.
    if (waiting)
        waiting->reply.send(std::move(message));
}

void AutomationBridge::forget_command(std::string const& command_id, std::uint64_t registration)
{
    std::optional<Waiting> forgotten;
    std::lock_guard lock(m_commands_mutex);
    auto it = m_pending_commands.find(command_id);
    // Only its own registration: a later command may have taken the id once this one's was used.
    if (it != m_pending_commands.end() && it->second.registration == registration) {
        forgotten.emplace(std::move(it->second));
        m_pending_commands.erase(it);
    }
}

void AutomationBridge::watch_deadline(asio::any_io_executor const& executor, std::string const& command_id,
    std::uint64_t registration, std::chrono::steady_clock::time_point deadline)
{
    {
        std::lock_guard lock(m_commands_mutex);
        auto it = m_pending_commands.find(command_id);
        // Answered already (the result waits in the one-shot), replaced, or counted before.
        if (it == m_pending_commands.end() || it->second.registration != registration || it->second.deadline)
            return;
        it->second.deadline = deadline;
        if (!m_watches.empty() && *m_watches.begin() <= deadline)
            return;
        m_watches.insert(deadline);
    }
    asio::co_spawn(executor, watch_deadlines(weak_from_this(), deadline),
        [weak = weak_from_this()](std::exception_ptr error) {
            auto bridge = weak.lock();
            if (!error || !bridge)
                return;
            try {
                std::rethrow_exception(error);
            } catch (std::exception const& e) {
                bridge->report(std::string("internal error: command deadlines are no longer watched: ") + e.what());
            }
        });
}

asio::awaitable<void> AutomationBridge::watch_deadlines(
    std::weak_ptr<AutomationBridge> weak, std::chrono::steady_clock::time_point due)
{
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_at(due);
        (void)co_await timer.async_wait(use_tuple);
        // Not kept while sleeping: a bridge nobody uses any more is not held for its deadlines.
        auto bridge = weak.lock();
        if (!bridge)
            co_return;
        std::vector<core::OneShotSender<core::Result<json>>> expired;
        std::optional<std::chrono::steady_clock::time_point> next;
        {
            std::lock_guard lock(bridge->m_commands_mutex);
            if (auto mine = bridge->m_watches.find(due); mine != bridge->m_watches.end())
                bridge->m_watches.erase(mine);
            // One pass over the waiting commands: the ones whose time is up go, and the earliest of
            // the others is the next wake.
            auto const now = std::chrono::steady_clock::now();
            std::optional<std::chrono::steady_clock::time_point> earliest;
            auto& pending = bridge->m_pending_commands;
            for (auto it = pending.begin(); it != pending.end();) {
                auto const& deadline = it->second.deadline;
                if (deadline && *deadline <= now) {
                    expired.push_back(std::move(it->second.reply));
                    it = pending.erase(it);
                    continue;
                }
                if (deadline && (!earliest || *deadline < *earliest))
                    earliest = deadline;
                ++it;
            }
            // The next deadline is this watcher's unless another wakes for it already.
            if (earliest && (bridge->m_watches.empty() || *earliest < *bridge->m_watches.begin())) {
                bridge->m_watches.insert(*earliest);
                next = earliest;
            }
        }
        for (auto& reply : expired)
            reply.send(core::fail(core::ErrorKind::Timeout, "automation extension did not answer in time"));
        if (!next)
            co_return;
        due = *next;
    }
}

asio::awaitable<core::Result<void>> AutomationBridge::send_to_session(std::string session_id, json message)
{
    auto paired = sender(session_id);
    if (!paired)
        co_return core::fail(core::ErrorKind::NotFound, "automation session is not paired");
    co_return co_await paired->send(std::move(message));
}

asio::awaitable<core::Result<json>> AutomationBridge::send_and_await_result(
    std::string session_id, json message, std::chrono::steady_clock::duration timeout)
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

asio::awaitable<void> accept_bridge_connections(
    asio::ip::tcp::acceptor acceptor, std::shared_ptr<AutomationBridge> bridge)
{
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer backoff(executor);
    for (;;) {
        auto [ec, socket] = co_await core::accept_close_on_exec(acceptor);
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
        // Another user's connection goes before it counts against any cap or holds any memory.
        if (!core::tcp_peer_is_own_user(socket.native_handle())) {
            boost::system::error_code ignored;
            socket.close(ignored);
            bridge->report_refusal("connection from another user refused");
            continue;
        }
        ConnectionServer::spawn(std::move(socket), bridge);
    }
}

core::Result<void> write_port_file(std::filesystem::path const& path, std::uint16_t port)
{
    return core::replace_file_atomically(path, core::to_text(json { { "port", port } }));
}

core::Result<std::shared_ptr<AutomationBridge>> start_automation_bridge(
    asio::any_io_executor executor, BridgeOptions options)
{
    auto path = options.port_file_path;
    if (path.empty()) {
        auto resolved = wire::port_file_path();
        if (!resolved)
            return std::unexpected(resolved.error());
        path = std::move(*resolved);
    }

    auto acceptor = core::listen_on_loopback(executor, 0, core::ReuseAddress::No, "bridge listener");
    if (!acceptor)
        return std::unexpected(acceptor.error());
    boost::system::error_code ec;
    auto const bound = acceptor->local_endpoint(ec);
    if (ec)
        return std::unexpected(core::from_error_code("bridge listener", ec));

    // The acceptor closes with this scope when the port cannot be published.
    if (auto written = write_port_file(path, bound.port()); !written)
        return std::unexpected(written.error());

    auto bridge = std::make_shared<AutomationBridge>(std::move(options), std::move(path), bound.port());
    bridge->m_refusals = std::make_shared<core::RefusalLog>(executor, bridge->m_options.refusal_report_interval, "",
        [weak = std::weak_ptr<AutomationBridge>(bridge)](std::string_view line) {
            if (auto alive = weak.lock())
                alive->report(line);
        });
    asio::co_spawn(
        executor, accept_bridge_connections(std::move(*acceptor), bridge), [bridge](std::exception_ptr error) {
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
