#pragma once

// Uploads a local image or video to the platform's media library for an agent's `upload_media`
// call, which the web UI carries out. The file must be a regular file of a recognised type; the
// upload streams it and is abandoned as soon as the agent's call is no longer wanted.

#include <vk/core/async_runtime.hpp>
#include <vk/core/json.hpp>
#include <vk/mcp/commands.hpp>
#include <vk/mcp/gateway_state.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vk::mcp {

namespace upload_limits {
inline constexpr std::uint64_t any_file_bytes = 104'857'600; // 100 MiB
inline constexpr std::uint64_t image_bytes = 20'971'520; // 20 MiB
inline constexpr std::size_t name_characters = 200;
inline constexpr std::size_t sniffed_bytes = 512;
inline constexpr std::size_t chunk_bytes = 4096;
} // namespace upload_limits

enum class MediaKind : std::uint8_t { Image, Video };

struct MediaType {
    std::string_view type; // "image/jpeg", "video/mp4", ...
    MediaKind kind;
    friend bool operator==(MediaType const&, MediaType const&) = default;
};

// The type by the file's first bytes alone (the name plays no part); nothing when unsupported.
[[nodiscard]] std::optional<MediaType> sniff_media_type(std::span<std::uint8_t const> head);

// The waits of one upload; tests shorten them.
struct UploadTimings {
    std::chrono::milliseconds request_limit { 170'000 }; // connecting, sending and the whole reply
    std::chrono::milliseconds activity_poll { 250 }; // how often the agent's call is checked
};

// The body of `mcp_upload_media` after the slot check. Accepted only while `requestId` is the
// active `upload_media` call that named this same `filePath`: another call's id, or a path the
// agent did not name, cannot make the desktop upload a file. Result: the platform's reply. The
// timings have no default (a coroutine takes no defaulted parameter of a non-trivial type): pass a
// named value.
[[nodiscard]] asio::awaitable<CommandReply> upload_local_media(GatewayState& state, core::Runtime& runtime,
    std::string requestId, std::string filePath, std::string apiBaseUrl, std::string token, UploadTimings timings);

// The command: the slot's failure text when the gateway did not start, else upload_local_media.
[[nodiscard]] asio::awaitable<CommandReply> mcp_upload_media(McpServiceSlot const& slot, core::Runtime& runtime,
    std::string requestId, std::string filePath, std::string apiBaseUrl, std::string token);

} // namespace vk::mcp
