#pragma once

// The local proxy gateway: a small HTTP proxy on 127.0.0.1 in front of one account's upstream proxy
// (HTTP, HTTPS or SOCKS5). The browser is pointed at the gateway's url; the gateway adds the
// upstream credentials on the way out, so they never reach the browser. Before it listens, the
// upstream is proven to work: a tunnel to a fixed outside host on port 443 must open within 8 s.
//
// Only processes of our own user may use a gateway: a connection from another user's socket is
// closed at accept, before it counts against the gateway's connection cap.

#include <vk/engine/error.hpp>
#include <vk/engine/local_proxy_gateway.hpp>
#include <vk/engine/types.hpp>

#include <vk/core/async_common.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk::engine {

namespace proxy_defaults {
// The upstream check opens a tunnel to this host (never a TLS session with it).
inline constexpr std::string_view check_host = "www.cloudflare.com";
inline constexpr std::uint16_t check_port = 443;
// The whole check, name resolution and connecting included.
inline constexpr std::chrono::seconds check_timeout { 8 };
// From accept until the browser's request head is read and its upstream tunnel is set up; a
// browser keeps an unused proxy connection about 10 s before it closes it itself.
inline constexpr std::chrono::seconds setup_timeout { 60 };
// Open browser connections per gateway; at the cap the longest-idle connection makes room.
inline constexpr std::size_t max_connections = 1024;
} // namespace proxy_defaults

// What the gateway and the proxy commands need besides a connection. The program builds it once with
// default_proxy_config; tests build their own to point the check and the lookups at loopback peers.
struct ProxyConfig {
    // Name lookups and the lookups' HTTP requests block; they run here (the blocking pool), so a
    // slow or hung resolver never stalls an io thread or another gateway.
    asio::any_io_executor blocking;
    std::string check_host { proxy_defaults::check_host };
    std::uint16_t check_port = proxy_defaults::check_port;
    // The exact provider URLs lookup_proxy_exit accepts.
    std::vector<std::string> lookup_providers;
    // PEM certificates trusted beside the system's roots, for upstream HTTPS proxies and lookups.
    std::optional<std::string> extra_ca_pem;
    std::chrono::steady_clock::duration setup_timeout = proxy_defaults::setup_timeout;
    std::size_t max_connections = proxy_defaults::max_connections;
};

// The four IP-lookup services the UI may name, compared by the whole URL's exact text.
[[nodiscard]] std::vector<std::string> default_lookup_providers();
[[nodiscard]] ProxyConfig default_proxy_config(asio::any_io_executor blocking);

// Validates a proxy connection, checks its upstream within 8 s and starts a gateway on
// 127.0.0.1:0. Mode "direct": nothing (no gateway, no network activity). Every failure is
// ProxyUnavailable with a detail such as "unsupported proxy type", "proxy authentication check
// timed out" or the upstream's own complaint; no detail ever holds the credentials.
[[nodiscard]] asio::awaitable<Result<std::optional<LocalProxyGateway>>> start_local_proxy_gateway(
    ProxyConfig config, ConnectionConfig connection);

} // namespace vk::engine
