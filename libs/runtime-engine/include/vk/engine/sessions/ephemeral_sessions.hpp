#pragma once

// Disposable sessions: fingerprint browsers on fresh isolated profiles under no account lease,
// keyed by session id, ended (browser, gateway and folder) when stopped, when their browser exits,
// when nothing has used them for their idle time-out, or when the program exits.

#include <vk/engine/account_start.hpp>
#include <vk/engine/error.hpp>
#include <vk/engine/local_proxy_gateway.hpp>
#include <vk/engine/runtime_manager.hpp>
#include <vk/engine/types.hpp>

#include <vk/core/async_common.hpp>
#include <vk/core/async_runtime.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vk::engine {

namespace session_defaults {
inline constexpr std::uint64_t idle_timeout_secs = 300;
inline constexpr std::uint64_t min_idle_timeout_secs = 30;
inline constexpr std::uint64_t max_idle_timeout_secs = 3600;
// Sessions starting and registered together.
inline constexpr std::size_t max_sessions = 16;
// A browser still up this long after its start counts as started.
inline constexpr std::chrono::milliseconds exit_check { 350 };
} // namespace session_defaults

namespace session_messages {
inline constexpr std::string_view not_isolated
    = "ephemeral session requires an isolated session id and fresh fingerprint seed";
inline constexpr std::string_view no_pid = "browser process id is unavailable";
inline constexpr std::string_view exited_immediately = "browser exited immediately with ";
} // namespace session_messages

// "已达到本机临时浏览器最大并发上限（16），请先停止不再使用的会话".
[[nodiscard]] std::string session_cap_text(std::size_t cap);

// Milliseconds since the Unix epoch of now + `after` on the system clock; a clock before the epoch
// counts as the epoch.
[[nodiscard]] std::uint64_t epoch_millis_after(std::chrono::steady_clock::duration after);

// What the session commands need beyond the manager; the desktop fills it once.
struct SessionServices {
    // Read after the operation gate is held: a start that waited for it must see the exit.
    std::function<bool()> exiting;
    // For proxy connections; without one a proxy session is refused as its gateway would be.
    ProxyGatewayStart start_gateway;
    // Folder removal runs on its blocking pool; inline without one.
    core::Runtime* runtime = nullptr;
    // Under test, shorter than the defaults.
    std::uint64_t min_idle_timeout_secs = session_defaults::min_idle_timeout_secs;
    std::chrono::steady_clock::duration exit_check = session_defaults::exit_check;
};

// The idle time-out a start uses: 300 when not given, else clamped to floor..3600.
[[nodiscard]] std::uint64_t effective_idle_timeout(
    std::optional<std::uint64_t> requested, std::uint64_t floor = session_defaults::min_idle_timeout_secs);

// Command start_ephemeral_session. The exit refusal is StartFailure's ExitRefusal.
[[nodiscard]] asio::awaitable<std::expected<EphemeralSessionRecord, StartFailure>> start_ephemeral_session(
    RuntimeManager& manager, StartAccountRequest request, std::optional<std::uint64_t> idle_timeout_secs,
    SessionServices services);

// Command list_ephemeral_sessions: the running sessions in map order, after ending those whose
// browser has exited. Takes no gate, as a status read must answer while the exit sequence waits.
[[nodiscard]] asio::awaitable<std::vector<EphemeralSessionRecord>> list_ephemeral_sessions(
    RuntimeManager& manager, SessionServices services);

// Command stop_ephemeral_session. `remove_media_session` runs first, under the operation gate,
// whether or not the session exists.
[[nodiscard]] asio::awaitable<Result<>> stop_ephemeral_session(RuntimeManager& manager, std::string session_id,
    std::function<void(std::string_view)> remove_media_session, SessionServices services);

enum class SessionUse : std::uint8_t {
    Extended, // running; its idle deadline and expiresAtMs moved forward
    Ended, // its browser had exited: the session is gone now
    Unknown, // no such session
};

// For users of a running session (automation): moves its idle deadline one idle time-out ahead.
[[nodiscard]] asio::awaitable<SessionUse> extend_ephemeral_session(
    RuntimeManager& manager, std::string session_id, SessionServices services);

} // namespace vk::engine
