#pragma once

// Sockets that no child process inherits. Asio creates and accepts sockets without SOCK_CLOEXEC,
// so these open and accept them with the flag set atomically and hand them to Asio.

#include <vk/core/async_common.hpp>
#include <vk/core/result.hpp>

#include <boost/asio/ip/tcp.hpp>

namespace vk::engine::proxy {

// A new, unconnected TCP socket of the endpoint's family.
[[nodiscard]] core::Result<asio::ip::tcp::socket> open_cloexec_socket(
    asio::any_io_executor executor, asio::ip::tcp protocol);

// A listener bound to `endpoint`.
[[nodiscard]] core::Result<asio::ip::tcp::acceptor> listen_cloexec(
    asio::any_io_executor executor, asio::ip::tcp::endpoint endpoint);

// The next connection of `acceptor`, on `executor`. Errors are the accept's own codes.
asio::awaitable<std::tuple<boost::system::error_code, asio::ip::tcp::socket>> accept_cloexec(
    asio::ip::tcp::acceptor& acceptor, asio::any_io_executor executor);

} // namespace vk::engine::proxy
