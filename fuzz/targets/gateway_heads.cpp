// The agent gateway's server over a real loopback connection: the input is sent as it is, the
// sending side closed, and everything the server writes read to its end. Route handlers stand in
// for the endpoints and run the endpoints' access check (check_agent_access) on what reaches them.
// - What comes back is a sequence of whole HTTP/1.x responses: interim 100s, then per request a
//   handler's answer, in order, or a 404; a refusal (400, 413, 431) is the last thing written.
// - A handler only ever sees a request whose path is "/mcp" or lies below "/api/v1/" (and gets
//   that rest of the path), whose body is within the limit (a Content-Length body exactly as it
//   was sent), whose framing is Content-Length or a lone "chunked" coding, and which follows no
//   request that asked to close; its answer goes back in the request's HTTP version.
// - The access check accepts exactly: the first Host header "127.0.0.1:<port>", no Origin at all,
//   and the first Authorization header "Bearer " and a link's token of the signed-in identity.
// Input layout: what the client sends, with each "@PORT" replaced by the gateway's port.

#include "../fuzz_target.hpp"

#include <vk/mcp/agent_access.hpp>
#include <vk/mcp/commands.hpp>
#include <vk/mcp/server.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>

#include <mutex>
#include <thread>
#include <vector>

using namespace vk;
namespace http = boost::beast::http;

namespace {

struct Handled {
    bool mcp = false;
    std::string api_path;
    std::string target;
    std::string body;
    unsigned version = 0;
    bool keep_alive = false;
    bool chunked = false;
    bool bad_framing = false;
    bool accepted = false;
    bool model_accepts = false;
};

std::mutex handled_lock;
std::vector<Handled> handled;

std::optional<std::string_view> first_field(mcp::HttpRequest const& request, std::string_view name)
{
    for (auto const& field : request)
        if (boost::beast::iequals(field.name_string(), name))
            return std::string_view(field.value());
    return std::nullopt;
}

class Recording final : public mcp::RouteHandlers {
public:
    asio::awaitable<mcp::HttpResponse> handle_mcp(
        std::shared_ptr<mcp::GatewayState> state, mcp::HttpRequest request) override
    {
        co_return record(*state, request, true, {});
    }
    asio::awaitable<mcp::HttpResponse> handle_api(
        std::shared_ptr<mcp::GatewayState> state, mcp::HttpRequest request, std::string path) override
    {
        co_return record(*state, request, false, std::move(path));
    }

private:
    static mcp::HttpResponse record(
        mcp::GatewayState const& state, mcp::HttpRequest const& request, bool mcp, std::string path)
    {
        Handled entry { mcp, std::move(path), std::string(request.target()), request.body(), request.version(),
            request.keep_alive() };
        std::size_t codings = 0;
        for (auto const& field : request) {
            if (field.name() != http::field::transfer_encoding)
                continue;
            ++codings;
            entry.chunked = boost::beast::iequals(field.value(), "chunked");
        }
        entry.bad_framing = codings > 1 || (codings == 1 && !entry.chunked);
        entry.accepted = mcp::check_agent_access(state, request).has_value();
        auto const host = first_field(request, "host");
        auto const authorization = first_field(request, "authorization");
        entry.model_accepts = host == "127.0.0.1:" + std::to_string(state.port()) && !first_field(request, "origin")
            && authorization == "Bearer tok-alice";
        std::lock_guard lock(handled_lock);
        handled.push_back(std::move(entry));
        mcp::HttpResponse response { http::status::ok, 11 };
        response.body() = "handled " + std::to_string(handled.size());
        return response;
    }
};

struct Gateway {
    fuzz::ScratchFolder folder { "vk-fuzz-gateway-heads" };
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work { io.get_executor() };
    std::thread thread;
    std::shared_ptr<mcp::GatewayState> state;

    Gateway()
    {
        mcp::Config config;
        config.links["codex"]
            = mcp::Link { core::Secret(std::string("tok-alice")), mcp::Identity { "alice", "org" }, std::nullopt };
        auto const path = folder.path() / "mcp-connections.json";
        VK_FUZZ_CHECK(mcp::write_connection_file(config, path));
        mcp::GatewayOptions options;
        options.handlers = std::make_shared<Recording>();
        // A clock that stands still keeps the one heartbeat below fresh for the whole run.
        options.monotonic_now = [] { return mcp::SteadyTime {}; };
        auto started = mcp::start_gateway_server(io.get_executor(), path, options);
        VK_FUZZ_CHECK(started);
        state = *started;
        thread = std::thread([this] { io.run(); });
        mcp::McpServiceSlot const slot = state;
        auto beat = asio::co_spawn(io, mcp::mcp_heartbeat(slot, mcp::Identity { "alice", "org" }), asio::use_future);
        VK_FUZZ_CHECK(beat.get());
    }
    ~Gateway()
    {
        work.reset();
        io.stop();
        thread.join();
    }
};

Gateway& gateway()
{
    static Gateway instance;
    return instance;
}

bool routed(Handled const& entry)
{
    auto const path = std::string_view(entry.target).substr(0, entry.target.find('?'));
    if (entry.mcp)
        return path == "/mcp" && entry.api_path.empty();
    return path.starts_with("/api/v1/") && path.size() > 8 && path.substr(8) == entry.api_path;
}

} // namespace

VK_FUZZ_TARGET(gateway_heads)
{
    auto& server = gateway();
    std::string input(fuzz::as_text(data, size));
    auto const port = std::to_string(server.state->port());
    for (auto at = input.find("@PORT"); at != std::string::npos; at = input.find("@PORT", at + port.size()))
        input.replace(at, 5, port);
    {
        std::lock_guard lock(handled_lock);
        handled.clear();
    }
    auto output = fuzz::loopback_exchange(server.state->port(), input);
    std::vector<Handled> calls;
    {
        std::lock_guard lock(handled_lock);
        calls.swap(handled);
    }

    std::size_t answered = 0;
    bool refused = false;
    std::string_view rest = output;
    while (!rest.empty()) {
        VK_FUZZ_CHECK(!refused);
        http::response_parser<http::string_body> parser;
        parser.eager(true);
        parser.body_limit(1 << 20);
        boost::system::error_code ec;
        auto const used = parser.put(asio::buffer(rest.data(), rest.size()), ec);
        VK_FUZZ_CHECK(!ec && parser.is_done());
        rest.remove_prefix(used);
        auto const& response = parser.get();
        auto const status = response.result_int();
        if (status == 100)
            continue;
        if (status == 200) {
            VK_FUZZ_CHECK(answered < calls.size());
            VK_FUZZ_CHECK(response.body() == "handled " + std::to_string(answered + 1));
            VK_FUZZ_CHECK(response.version() == calls[answered].version);
            ++answered;
            continue;
        }
        VK_FUZZ_CHECK(status == 404 || status == 400 || status == 413 || status == 431);
        refused = status != 404;
    }
    VK_FUZZ_CHECK(answered == calls.size());

    auto const limit = mcp::ServerLimits {}.body_bytes;
    for (std::size_t at = 0; at < calls.size(); ++at) {
        auto const& call = calls[at];
        VK_FUZZ_CHECK(routed(call));
        VK_FUZZ_CHECK(!call.bad_framing);
        VK_FUZZ_CHECK(call.body.size() <= limit);
        if (!call.chunked && !call.body.empty())
            VK_FUZZ_CHECK(input.find(call.body) != std::string::npos);
        VK_FUZZ_CHECK(call.accepted == call.model_accepts);
        if (at + 1 < calls.size())
            VK_FUZZ_CHECK(call.keep_alive);
    }
    return 0;
}
