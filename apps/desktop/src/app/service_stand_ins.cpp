/*
 * Starts two loopback listeners and hands each back as a shared handle. Each start binds a socket,
 * reads back the port it got, writes that port to a file and only then spawns the accept loop, so
 * a failure on the way returns an error with no loop running. The loop passes each socket to a
 * callback: the bridge closes it at once, while the gateway spawns a coroutine that sends a fixed
 * 503. Loop and handle share ownership of the acceptor.
 */
#include "app/service_stand_ins.hpp"

#include <vk/core/files.hpp>
#include <vk/core/folders.hpp>
#include <vk/core/json.hpp>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <cstdio>

namespace vk::desktop {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t max_connections_file_bytes = 4 * 1024 * 1024;
constexpr std::size_t max_request_head_bytes = 16 * 1024;
constexpr auto request_read_timeout = std::chrono::seconds(10);

core::Result<tcp::acceptor> bind_loopback(asio::any_io_executor executor, std::uint16_t port)
{
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    tcp::endpoint const endpoint(asio::ip::address_v4::loopback(), port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec)
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    // Lets a restart bind the saved gateway port again while connections of the previous run are
    // still in TIME_WAIT.
    if (!ec)
        acceptor.bind(endpoint, ec);
    if (!ec)
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return std::unexpected(core::from_error_code("bind 127.0.0.1:" + std::to_string(port), ec));
    return acceptor;
}

asio::awaitable<void> pause(std::chrono::milliseconds delay)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(use_tuple);
}

asio::awaitable<void> answer_unavailable(tcp::socket socket)
{
    // Read the request head first: closing with unread bytes would reset the connection and lose
    // the answer.
    std::string head;
    auto buffer = asio::dynamic_buffer(head, max_request_head_bytes);
    // Whichever finishes first cancels the other, so a silent client is waited for 10 seconds at
    // most. The outcome is ignored: after a timeout or a head over 16 KiB the answer is still
    // sent.
    asio::steady_timer timer(socket.get_executor(), request_read_timeout);
    (void)co_await (asio::async_read_until(socket, buffer, "\r\n\r\n", use_tuple) || timer.async_wait(use_tuple));
    // Content-Length has to match the body, {"error":"desktop_unavailable"}, which is 31 bytes;
    // change both together.
    static constexpr std::string_view response = "HTTP/1.1 503 Service Unavailable\r\n"
                                                 "Content-Type: application/json\r\n"
                                                 "Content-Length: 31\r\n"
                                                 "Connection: close\r\n\r\n"
                                                 "{\"error\":\"desktop_unavailable\"}";
    (void)co_await asio::async_write(socket, asio::buffer(response), use_tuple);
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
}

// Ends only when the pending accept is cancelled, as closing the acceptor does; other errors are
// retried. The next accept waits for serve to return, so serve must not block.
template<typename Serve>
asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, Serve serve)
{
    for (;;) {
        auto [ec, socket] = co_await acceptor->async_accept(use_tuple);
        if (ec == asio::error::operation_aborted)
            co_return;
        if (ec) {
            co_await pause(std::chrono::milliseconds(100)); // out of descriptors: back off
            continue;
        }
        serve(std::move(socket));
    }
}

// The state a stand-in keeps alive beside the handle it returns.
template<typename State>
struct Listening {
    State state;
    std::shared_ptr<tcp::acceptor> acceptor;
};

} // namespace

asio::awaitable<core::Result<std::shared_ptr<bridge::AutomationBridge>>> start_automation_bridge()
{
    auto executor = co_await asio::this_coro::executor;
    auto folder = core::private_runtime_dir();
    if (!folder)
        co_return std::unexpected(folder.error());
    auto acceptor = bind_loopback(executor, 0);
    if (!acceptor)
        co_return std::unexpected(acceptor.error());
    // Port 0 let the system choose, so the real number exists only after the bind and is read
    // before the acceptor is moved away.
    auto const port = acceptor->local_endpoint().port();
    auto written = core::replace_file_atomically(*folder / "vellumkite-automation-bridge.json",
                                                 core::to_text(core::json { { "port", port } }));
    if (!written)
        co_return std::unexpected(written.error()); // the acceptor closes with this frame
    auto listening = std::make_shared<Listening<bridge::AutomationBridge>>();
    listening->acceptor = std::make_shared<tcp::acceptor>(std::move(*acceptor));
    asio::co_spawn(executor, accept_loop(listening->acceptor, [](tcp::socket socket) {
        boost::system::error_code ec;
        socket.close(ec);
    }), asio::detached);
    // The aliasing constructor gives a pointer to state that owns the whole Listening, so the
    // acceptor lives at least as long as the caller's handle.
    co_return std::shared_ptr<bridge::AutomationBridge>(listening, &listening->state);
}

asio::awaitable<core::Result<std::shared_ptr<mcp::GatewayState>>> start_gateway_server(std::filesystem::path connections_file)
{
    auto executor = co_await asio::this_coro::executor;
    core::json config = { { "port", 0 }, { "links", core::json::array() } };
    if (auto text = core::read_file(connections_file, max_connections_file_bytes); text) {
        auto parsed = core::parse_json(*text, max_connections_file_bytes);
        if (!parsed)
            co_return std::unexpected(parsed.error());
        auto const port = parsed->is_object() && parsed->contains("port") ? core::json_to_u64((*parsed)["port"])
                                                                           : std::optional<std::uint64_t>();
        // The upper bound protects the cast below: 65536 would wrap to 0 and ask for an arbitrary
        // port instead of failing.
        if (!port || *port > 65535 || !parsed->contains("links") || !(*parsed)["links"].is_array())
            co_return core::fail(core::ErrorKind::InvalidInput,
                                 "invalid agent connection file: expected {\"port\", \"links\"}");
        config = std::move(*parsed);
    } else if (text.error().kind != core::ErrorKind::NotFound) {
        // Only a missing file falls back to the defaults. Going on after another read error would
        // overwrite a file whose links were never loaded.
        co_return std::unexpected(text.error());
    }
    auto acceptor = bind_loopback(executor, static_cast<std::uint16_t>(*core::json_to_u64(config["port"])));
    if (!acceptor)
        co_return std::unexpected(acceptor.error());
    // Keeps the port stable between runs: with no file, port 0 might become 40123, which is saved,
    // and the next start binds 40123 again. The links are written back unchanged.
    config["port"] = acceptor->local_endpoint().port();
    if (auto written = core::replace_file_atomically(connections_file, core::to_pretty_text(config)); !written)
        co_return std::unexpected(written.error());
    auto listening = std::make_shared<Listening<mcp::GatewayState>>();
    listening->acceptor = std::make_shared<tcp::acceptor>(std::move(*acceptor));
    // Each connection gets its own coroutine, so a slow client does not hold up the next accept.
    asio::co_spawn(executor, accept_loop(listening->acceptor, [executor](tcp::socket socket) {
        asio::co_spawn(executor, answer_unavailable(std::move(socket)), asio::detached);
    }), asio::detached);
    co_return std::shared_ptr<mcp::GatewayState>(listening, &listening->state);
}

} // namespace vk::desktop
