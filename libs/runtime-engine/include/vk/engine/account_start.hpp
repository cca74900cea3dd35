#pragma once

// start_account: starts the browser of one account and registers it as the account's runtime.
//
// Order: operation gate (shared, whole run) → exit check → lease and profile-path checks (a
// persistent profile must be <app data>/accounts/<lower-case id>/user-data) → proxy gateway → account
// map (already-running rules, profile mark) → the account's profile lock (restore, commit and
// this profile phase never overlap on one profile) → session folder, or for a persistent profile
// the check that no browser holds it (one that outlived an earlier run counts as running) and the
// dirty mark → cookie import → launch → 350 ms survival check → registration with its lease
// watcher. Every failure drops the gateway and releases the mark; the account can be started
// again at once.

#include <vk/engine/error.hpp>
#include <vk/engine/local_proxy_gateway.hpp>
#include <vk/engine/runtime_manager.hpp>
#include <vk/engine/types.hpp>

#include <vk/core/async_common.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <variant>

namespace vk::engine {

namespace start_defaults {
// A browser that has not survived this long counts as a failed start.
inline constexpr std::chrono::milliseconds survival_check { 350 };
} // namespace start_defaults

namespace start_messages {
inline constexpr std::string_view lease_required = "valid account lease is required";
inline constexpr std::string_view no_process_id = "browser process id is unavailable";
inline constexpr std::string_view exited_immediately = "browser exited immediately with ";
inline constexpr std::string_view profile_path_invalid = "user data path is not the account's profile folder";
} // namespace start_messages

// The program is exiting: the command layer answers with its own code and text.
struct ExitRefusal {
    friend bool operator==(ExitRefusal, ExitRefusal) = default;
};

using StartFailure = std::variant<ExitRefusal, Error>;

// Brings up the local proxy gateway a connection needs: none for a direct connection.
using ProxyGatewayStart
    = std::function<asio::awaitable<Result<std::optional<LocalProxyGateway>>>(ConnectionConfig const& connection)>;

struct StartAccountOptions {
    // Asked once, after the gate is held: true while the program exits.
    std::function<bool()> exiting;
    // Tests put their own here; by default start_local_proxy_gateway with the manager's proxy
    // settings.
    ProxyGatewayStart start_gateway;
};

[[nodiscard]] asio::awaitable<std::expected<AccountRuntimeRecord, StartFailure>> start_account(
    RuntimeManager& manager, StartAccountRequest request, StartAccountOptions options);

} // namespace vk::engine
