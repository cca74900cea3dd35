#pragma once

// Closing a connection after an answer that went out before the peer's request was read to its
// end (a refused head, a body never read). Closing a socket that still holds unread bytes makes
// the kernel reset the connection, and a reset can reach the peer before it has read the answer,
// which it then never sees. So the sending side is shut down first (the peer reads the answer and
// then its end), and what the peer still sends is read and thrown away until it closes its side,
// within a bound of time and bytes, before the socket closes.

#include <vk/core/async_common.hpp>

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>

namespace vk::core {

namespace limits {
inline constexpr std::chrono::seconds linger_time { 2 };
inline constexpr std::size_t linger_bytes = 4 * 1024 * 1024;
} // namespace limits

// Shuts down `socket`'s sending side, reads and discards until the peer's end, an error, 2 seconds
// or 4 MiB, whichever comes first, then closes `socket`. Closing `socket` from its own strand
// meanwhile (a service that stops) ends the wait at once. Run it on the socket's strand.
asio::awaitable<void> linger_close(asio::ip::tcp::socket& socket);

} // namespace vk::core
