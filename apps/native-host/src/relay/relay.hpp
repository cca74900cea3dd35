#pragma once

// The native host's two relay directions between the browser's native-messaging stream
// (little-endian 32-bit length, then that many bytes of JSON) and the automation bridge's
// connection (one JSON text per line).

#include <vk/core/result.hpp>

#include <string_view>

namespace vk::native_host {

// Frames from the browser on `input_fd` become lines on the bridge socket `socket_fd`, with the
// "origin" of every hello replaced by `origin`, until the browser closes its side. A frame that is
// empty, too large, cut short or not JSON ends the relay with an error; nothing after it is sent.
[[nodiscard]] core::Result<void> relay_browser_to_bridge(int input_fd, int socket_fd, std::string_view origin);

// Lines from the bridge on `socket_fd` become frames on `output_fd`, unparsed, until the bridge
// closes the connection. A line that is too long or not UTF-8 ends the relay with an error.
[[nodiscard]] core::Result<void> relay_bridge_to_browser(int socket_fd, int output_fd);

} // namespace vk::native_host
