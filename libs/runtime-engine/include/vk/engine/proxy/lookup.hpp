#pragma once

// The two proxy commands of the web UI: prove that an account's upstream proxy works before a start
// (test_local_proxy), and learn where it leads (lookup_proxy_exit). Each starts a gateway of its own
// for the connection and drops it when it returns; neither touches any runtime state. Every failure
// is ProxyUnavailable.

#include <vk/engine/error.hpp>
#include <vk/engine/proxy/gateway.hpp>
#include <vk/engine/types.hpp>

#include <vk/core/async_common.hpp>
#include <vk/core/json.hpp>

#include <chrono>
#include <string>
#include <string_view>

namespace vk::engine {

namespace lookup_defaults {
inline constexpr std::string_view user_agent = "VellumKite-IP-Detection/1.0";
// From connecting until the reply body has been read.
inline constexpr std::chrono::seconds timeout { 10 };
inline constexpr unsigned max_redirects = 10;
inline constexpr std::size_t max_reply_bytes = 1024 * 1024;
} // namespace lookup_defaults

// Starts a gateway for `connection` (its upstream check included) and drops it at once. Mode
// "direct" fails with "account is not using a proxy".
[[nodiscard]] asio::awaitable<Result<void>> test_local_proxy(ProxyConfig config, ConnectionConfig connection);

// `provider` must be one of config.lookup_providers exactly, checked before any network use. The
// provider's JSON reply is fetched through a temporary gateway, its only route (environment proxy
// settings never apply), and returned unchanged.
[[nodiscard]] asio::awaitable<Result<core::ordered_json>> lookup_proxy_exit(
    ProxyConfig config, ConnectionConfig connection, std::string provider);

} // namespace vk::engine
