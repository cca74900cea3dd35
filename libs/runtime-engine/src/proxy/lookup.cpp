#include <vk/engine/proxy/lookup.hpp>

#include <vk/core/async_runtime.hpp>
#include <vk/core/http_client.hpp>

#include <algorithm>

// g++ 12 mistakes the sized operator delete of Asio's coroutine frames for a mismatch when a
// coroutine has many co_return paths (a false positive; the frame's new and delete are a pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vk::engine {

namespace {

// The gateway of a proxy command, or its failure; mode "direct" is one.
asio::awaitable<Result<LocalProxyGateway>> start_command_gateway(ProxyConfig config, ConnectionConfig connection)
{
    auto started = co_await start_local_proxy_gateway(std::move(config), std::move(connection));
    if (!started)
        co_return std::unexpected(started.error());
    if (!*started)
        co_return fail(ErrorKind::ProxyUnavailable, "account is not using a proxy");
    co_return std::move(**started);
}

std::string status_text(int status)
{
    std::string text = "HTTP status ";
    text += status < 500 ? "client" : "server";
    text += " error (";
    text += std::to_string(status);
    if (auto reason = core::http::reason_phrase(status); !reason.empty()) {
        text += ' ';
        text += reason;
    }
    text += ')';
    return text;
}

} // namespace

asio::awaitable<Result<void>> test_local_proxy(ProxyConfig config, ConnectionConfig connection)
{
    auto gateway = co_await start_command_gateway(std::move(config), std::move(connection));
    if (!gateway)
        co_return std::unexpected(gateway.error());
    // The gateway has done its job by starting; it carries no traffic and ends here.
    co_return Result<void> {};
}

asio::awaitable<Result<core::ordered_json>> lookup_proxy_exit(
    ProxyConfig config, ConnectionConfig connection, std::string provider)
{
    // Before any network use: the UI cannot send the account's proxy traffic anywhere else.
    if (std::ranges::find(config.lookup_providers, provider) == config.lookup_providers.end())
        co_return fail(ErrorKind::ProxyUnavailable, "unsupported IP lookup provider");
    auto blocking = config.blocking;
    auto extra_ca = config.extra_ca_pem;
    auto gateway = co_await start_command_gateway(std::move(config), std::move(connection));
    if (!gateway)
        co_return std::unexpected(gateway.error());

    core::http::Request request;
    request.url = std::move(provider);
    // The gateway is the only route: the client never reads proxy settings from the environment.
    request.proxy = gateway->url();
    request.headers.push_back({ "User-Agent", std::string(lookup_defaults::user_agent) });
    request.timeout = lookup_defaults::timeout;
    request.connect_timeout = lookup_defaults::timeout;
    request.max_redirects = lookup_defaults::max_redirects;
    request.max_response_bytes = lookup_defaults::max_reply_bytes;
    request.extra_ca_pem = std::move(extra_ca);
    // Named, not temporaries of the co_await operand: g++ 12 may destroy those twice.
    auto send = [request = std::move(request)] { return core::http::send(request); };
    auto pending = core::run_blocking_cancellable(blocking, std::move(send));
    auto reply = co_await std::move(pending);
    if (!reply)
        co_return fail(ErrorKind::ProxyUnavailable, reply.error().message);
    if (reply->status >= 400 && reply->status <= 599)
        co_return fail(ErrorKind::ProxyUnavailable, status_text(reply->status));
    auto value = core::parse_ordered_json(reply->body, lookup_defaults::max_reply_bytes);
    if (!value)
        co_return fail(ErrorKind::ProxyUnavailable, "error decoding response body: " + value.error().message);
    co_return std::move(*value);
}

} // namespace vk::engine
