#pragma once

// The automation bridge: a loopback TCP server that pairs each browser session's automation
// extension (reached through the native messaging host) with its session by a one-shot nonce, and
// carries one JSON object per line in both directions.

#include <vk/bridge/wire.hpp>
#include <vk/core/async_one_shot.hpp>
#include <vk/core/json.hpp>
#include <vk/core/loopback_admission.hpp>
#include <vk/core/result.hpp>
#include <vk/core/secret.hpp>
#include <vk/core/text_map.hpp>

#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vk::bridge {

namespace asio = boost::asio;
using core::json;

namespace defaults {
inline constexpr std::chrono::milliseconds hello_timeout { 10'000 };
inline constexpr std::chrono::milliseconds write_timeout { 30'000 };
inline constexpr std::size_t max_unpaired_connections = 64;
inline constexpr std::size_t outbound_capacity = 16;
// Automation commands: the wait for a "result", and the checks for a pairing.
inline constexpr std::chrono::milliseconds result_timeout { 35'000 };
inline constexpr std::chrono::milliseconds pairing_poll_interval { 200 };
inline constexpr unsigned pairing_polls = 100;
// One media request to the platform, from connecting to the last byte of the reply.
inline constexpr std::chrono::milliseconds media_timeout { 20'000 };
inline constexpr std::size_t max_media_tasks = 32;
// A connection that has not paired yet may not make the bridge hold more than this for its first
// line; the full limit applies only once a nonce has proved who it is.
inline constexpr std::size_t max_first_line = 64 * 1024;
inline constexpr std::chrono::milliseconds refusal_report_interval { 10'000 };
} // namespace defaults

// The extension id the bridge and the native host accept, fixed when the program is built.
[[nodiscard]] std::string_view default_extension_id();

struct BridgeOptions {
    // Empty: the instance's port file in the per-user private folder (wire::port_file_path).
    std::filesystem::path port_file_path;
    std::string extension_id { default_extension_id() };
    std::chrono::milliseconds hello_timeout = defaults::hello_timeout;
    std::chrono::milliseconds write_timeout = defaults::write_timeout;
    // At the cap the connection that has waited longest for its "hello" is closed to make room.
    std::size_t max_unpaired_connections = defaults::max_unpaired_connections;
    std::size_t max_first_line = defaults::max_first_line;
    std::size_t max_line = wire::limits::max_extension_line;
    // Refused connections (other users, failed pairings) are reported at most a few lines per
    // interval; zero reports each one.
    std::chrono::milliseconds refusal_report_interval = defaults::refusal_report_interval;
    // Receives each diagnostic line without its line feed; empty: written to standard error.
    std::function<void(std::string_view)> report;

    // Automation commands and the media relay; tests shorten them.
    std::chrono::milliseconds result_timeout = defaults::result_timeout;
    std::chrono::milliseconds pairing_poll_interval = defaults::pairing_poll_interval;
    unsigned pairing_polls = defaults::pairing_polls;
    std::chrono::milliseconds media_timeout = defaults::media_timeout;
    // The blocking pool for recording saves and platform requests; empty: they run in place.
    asio::any_io_executor blocking;
};

// Per-session access to the platform media library, handed over once per browser session.
struct MediaSession {
    std::string api_base_url;
    core::Secret bearer_token;
};

namespace detail {
class RecordingRegistry;
class SenderRef;
class Connection;
} // namespace detail

// The sending end of one connection's outbound queue. Copies share it; once the last copy of every
// sender is gone the connection ends cleanly after writing what was queued.
class BridgeSender {
public:
    explicit BridgeSender(std::shared_ptr<detail::SenderRef> ref)
        : m_ref(std::move(ref))
    {
    }

    // Queues one message as one line; waits while 16 are queued; fails with "automation extension
    // disconnected" once the connection no longer reads its queue.
    [[nodiscard]] asio::awaitable<core::Result<void>> send(json message) const;
    // The same for a message already written as JSON text (without its line feed), so a caller
    // that measured the text does not write it twice.
    [[nodiscard]] asio::awaitable<core::Result<void>> send_text(std::string text) const;

private:
    std::shared_ptr<detail::SenderRef> m_ref;
};

struct BridgeConnection {
    std::string connection_id;
    BridgeSender sender;
};

class AutomationBridge;

// A command registered in pendingCommands. Destroying it removes the registration, so a command
// that gave up never leaves an entry behind.
class PendingCommand {
public:
    PendingCommand(std::shared_ptr<AutomationBridge> bridge, std::string command_id, std::uint64_t registration,
        core::OneShotReceiver<core::Result<json>> reply);
    PendingCommand(PendingCommand&&) noexcept = default;
    PendingCommand& operator=(PendingCommand&&) noexcept = default;
    ~PendingCommand();

    [[nodiscard]] std::string const& command_id() const { return m_command_id; }

    // The whole "result" message, or a Timeout error after `timeout`.
    [[nodiscard]] asio::awaitable<core::Result<json>> wait(std::chrono::steady_clock::duration timeout);

private:
    std::shared_ptr<AutomationBridge> m_bridge;
    std::string m_command_id;
    std::uint64_t m_registration = 0;
    core::OneShotReceiver<core::Result<json>> m_reply;
    bool m_settled = false; // the wait has ended, so the entry is gone
};

class AutomationBridge : public std::enable_shared_from_this<AutomationBridge> {
public:
    AutomationBridge(BridgeOptions options, std::filesystem::path port_file_path, std::uint16_t port);

    [[nodiscard]] std::uint16_t port() const { return m_port; }
    [[nodiscard]] std::filesystem::path const& port_file_path() const { return m_port_file_path; }
    [[nodiscard]] BridgeOptions const& options() const { return m_options; }

    // Writes {"port":N} to the port file again (a session is about to start its host).
    [[nodiscard]] core::Result<void> write_port_file() const;

    // A fresh one-shot nonce for `session_id`, consumed by the first "hello" that carries it.
    [[nodiscard]] core::Result<core::Secret> prepare_pairing(std::string session_id);

    [[nodiscard]] bool is_paired(std::string_view session_id) const;
    // A copy of the session's sender, while the session is paired.
    [[nodiscard]] std::optional<BridgeSender> sender(std::string_view session_id) const;

    void set_media_session(std::string session_id, MediaSession session);
    // Returns whether there was one.
    bool remove_media_session(std::string_view session_id);
    [[nodiscard]] std::optional<MediaSession> media_session(std::string_view session_id) const;

    // Registers a waiter for the "result" whose "commandId" is `command_id`. A waiter already
    // registered under that id is closed and so gives up at once.
    [[nodiscard]] core::Result<PendingCommand> expect_result(std::string command_id);

    // Queues `message` on the session's paired connection.
    [[nodiscard]] asio::awaitable<core::Result<void>> send_to_session(std::string session_id, json message);

    // Queues `message` (which carries a text "commandId") on the session's connection and waits up
    // to `timeout`, counted from the moment it was queued, for the extension's "result".
    [[nodiscard]] asio::awaitable<core::Result<json>> send_and_await_result(
        std::string session_id, json message, std::chrono::steady_clock::duration timeout);

    // activeRecordings: the recording being filled for each session.
    [[nodiscard]] detail::RecordingRegistry& recordings() const { return *m_recordings; }

private:
    friend class PendingCommand;
    friend class ConnectionServer;
    friend class detail::Connection;
    friend asio::awaitable<void> accept_bridge_connections(asio::ip::tcp::acceptor, std::shared_ptr<AutomationBridge>);
    friend core::Result<std::shared_ptr<AutomationBridge>> start_automation_bridge(
        asio::any_io_executor, BridgeOptions);

    void report(std::string_view error) const;
    // A connection refused before it paired: reported through the refusal log.
    void report_refusal(std::string_view error) const;
    [[nodiscard]] std::optional<std::string> take_pairing(std::string const& nonce);
    void register_connection(std::string const& session_id, BridgeConnection connection);
    // Removes the session's entry and media session only while the entry is still this connection's.
    void unregister_connection(std::string const& session_id, std::string const& connection_id);
    // A "result" message, to the command waiting under its "commandId" (a text), if any.
    void deliver_result(json message);
    void forget_command(std::string const& command_id, std::uint64_t registration);
    // The waiter of the command's `registration` counts the time up to `deadline`; then a watcher
    // started on `executor` when none wakes earlier sends it a Timeout error.
    void watch_deadline(asio::any_io_executor const& executor, std::string const& command_id,
        std::uint64_t registration, std::chrono::steady_clock::time_point deadline);
    static asio::awaitable<void> watch_deadlines(
        std::weak_ptr<AutomationBridge> bridge, std::chrono::steady_clock::time_point due);

    BridgeOptions m_options;
    std::filesystem::path m_port_file_path;
    std::uint16_t m_port;

    // Each map has its own lock, held only for one look-up or update and never across a wait.
    // The only nesting is connections before media sessions.
    mutable std::mutex m_media_mutex;
    core::TextMap<MediaSession> m_media_sessions;
    mutable std::mutex m_pairing_mutex;
    core::TextMap<std::string> m_pending_pairings;
    mutable std::mutex m_connections_mutex;
    core::TextMap<BridgeConnection> m_connections;
    struct Waiting {
        std::uint64_t registration;
        // The result, or the Timeout error the deadline watcher sends.
        core::OneShotSender<core::Result<json>> reply;
        // Set once its waiter counts the time.
        std::optional<std::chrono::steady_clock::time_point> deadline;
    };
    mutable std::mutex m_commands_mutex;
    core::TextMap<Waiting> m_pending_commands;
    std::uint64_t m_registrations = 0;
    // When each deadline watcher wakes. While any waiting command counts its time a watcher sleeps
    // until its deadline or earlier, so a wait arms no timer of its own (arming and cancelling one
    // for every command cost a timer update and a wake-up of another io thread on every answer),
    // and no index of deadlines is kept up for every command: a waking watcher looks through the
    // waiting commands once.
    std::multiset<std::chrono::steady_clock::time_point> m_watches;

    std::shared_ptr<detail::RecordingRegistry> m_recordings;

    // Connections that have not paired yet.
    core::ConnectionCap m_unpaired;
    // Set by start_automation_bridge; a bridge built without it reports every refusal.
    std::shared_ptr<core::RefusalLog> m_refusals;
};

// Binds 127.0.0.1 on a port the system chooses, publishes it in the port file and starts accepting
// on `executor`. The bridge then lives as long as any handle to it or any of its connections.
[[nodiscard]] core::Result<std::shared_ptr<AutomationBridge>> start_automation_bridge(
    asio::any_io_executor executor, BridgeOptions options = {});

// Writes {"port":N} to `path` through a sibling temporary file renamed over it, 0600, so that a
// host starting meanwhile reads either the old or the new file, never part of one.
[[nodiscard]] core::Result<void> write_port_file(std::filesystem::path const& path, std::uint16_t port);

} // namespace vk::bridge
