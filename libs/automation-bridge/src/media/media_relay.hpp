#pragma once

// One "mediaRequest" from the extension answered against the platform's media library with the
// session's base URL and token.

#include <vk/bridge/automation_bridge.hpp>

#include <atomic>
#include <expected>
#include <memory>
#include <optional>

namespace vk::bridge::detail {

struct MediaRequestContext {
    std::chrono::milliseconds timeout = defaults::media_timeout;
    asio::any_io_executor blocking;
    // Set when the connection has ended: a request still in flight stops at its next piece.
    std::shared_ptr<std::atomic<bool>> abandoned;
};

inline constexpr std::size_t max_media_body = 800'000;

// The platform URL a "mediaRequest" asks for (under the session's "content-media", a "list" query
// form-encoded), or the error text that answers it.
[[nodiscard]] std::expected<std::string, std::string> media_url(
    std::optional<MediaSession> const& session, json const& request);

// The "mediaResponse" for `request`, never an error: every failure becomes its "error" text.
[[nodiscard]] asio::awaitable<json> serve_media_request(
    std::optional<MediaSession> session, json request, MediaRequestContext context);

// The answer given at once while the connection has as many requests in flight as it may.
[[nodiscard]] json media_busy_response(json const& request);

} // namespace vk::bridge::detail
