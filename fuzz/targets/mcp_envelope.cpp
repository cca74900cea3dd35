// The "/mcp" endpoint (handle_mcp_request) with a signed-in gateway, and the fuzz target playing
// the web UI: whatever the request, the answer is the one its checks call for, in their order:
// Host and Origin (403), the bearer token (401), POST (405 with "allow: POST"), a known
// "mcp-protocol-version" when one is sent (400), "application/json" (415), all with empty bodies;
// then the JSON-RPC envelope, every reply a 200 JSON body: "Parse error", "Invalid request" (not an
// object, "jsonrpc" not "2.0", "method" not a text), an empty 202 for a notification, "Invalid id"
// (a boolean, array or object), else the id is echoed: "ping" answers {}, "initialize" the
// protocol version asked when it is the previous one and the current one otherwise, "tools/list"
// the catalogue, "tools/call" the validation's refusal (-32602) or, for an accepted call, the
// outcome of exactly that tool and those arguments as the web UI received them, and any other
// method "Method not found".
// Input layout: byte 0 picks the head: bit 0 a wrong Host, bit 1 an Origin, bits 2-3 the token
// (alice's, bob's of another identity, none, a lower-case scheme), bit 4 a GET, bit 5 a text/plain
// body, bits 6-7 the protocol version header (none, current, previous, unknown). The rest is the body.

#include "../fuzz_target.hpp"

#include <vk/core/json.hpp>
#include <vk/mcp/commands.hpp>
#include <vk/mcp/mcp_endpoint.hpp>
#include <vk/mcp/tool_catalogue.hpp>
#include <vk/mcp/tool_validation.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <string>

using namespace vk;
using core::json;
namespace http = boost::beast::http;

namespace {

constexpr std::uint16_t port = 4321;
mcp::Identity const alice { "alice", "org-1" };
mcp::Identity const bob { "bob", "org-2" };

std::filesystem::path const& config_path()
{
    static fuzz::ScratchFolder const folder("vk-fuzz-mcp-envelope");
    static std::filesystem::path const path = folder.path() / "mcp-connections.json";
    return path;
}

mcp::HttpRequest make_request(std::uint8_t head, std::string_view body)
{
    mcp::HttpRequest request { (head & 0x10) != 0 ? http::verb::get : http::verb::post, "/mcp", 11 };
    request.set(http::field::host, (head & 1) != 0 ? "127.0.0.1:4322" : "127.0.0.1:4321");
    if ((head & 2) != 0)
        request.set(http::field::origin, "http://127.0.0.1:4321");
    switch ((head >> 2) & 3) {
    case 0:
        request.set(http::field::authorization, "Bearer tok-alice");
        break;
    case 1:
        request.set(http::field::authorization, "Bearer tok-bob");
        break;
    case 3:
        request.set(http::field::authorization, "bearer tok-alice");
        break;
    default:
        break;
    }
    request.set(http::field::content_type, (head & 0x20) != 0 ? "text/plain" : "application/json; charset=utf-8");
    std::array<char const*, 4> const versions { nullptr, "2025-06-18", "2025-03-26", "2024-11-05" };
    if (auto const* version = versions[head >> 6])
        request.set("mcp-protocol-version", version);
    request.body() = body;
    request.prepare_payload();
    return request;
}

json const* member(json const& object, char const* key)
{
    if (!object.is_object())
        return nullptr;
    auto const found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

json rpc_error(json id, int code, std::string_view message)
{
    return json { { "error", { { "code", code }, { "message", message } } }, { "id", std::move(id) },
        { "jsonrpc", "2.0" } };
}

json rpc_result(json id, json result)
{
    return json { { "id", std::move(id) }, { "jsonrpc", "2.0" }, { "result", std::move(result) } };
}

// What the web UI does with the call it receives: checks it is the agent's call, then answers that
// it finished with the arguments as its output.
asio::awaitable<void> play_web_ui(mcp::McpServiceSlot slot, std::string tool, json arguments)
{
    auto next = co_await mcp::mcp_next_request(slot);
    VK_FUZZ_CHECK(next && next->is_object());
    VK_FUZZ_CHECK((*next)["tool"] == tool && json((*next)["arguments"]) == arguments);
    VK_FUZZ_CHECK((*next)["identity"]["userId"] == alice.userId);
    auto const id = (*next)["requestId"].get<std::string>();
    core::ordered_json outcome { { "state", "finished" }, { "output", core::ordered_json(arguments) } };
    VK_FUZZ_CHECK(co_await mcp::mcp_complete(slot, id, std::move(outcome)));
}

// The reply the envelope calls for; nothing when it is a 202.
std::optional<json> expected_reply(std::string_view body, bool& tool_call)
{
    auto const parsed = core::parse_json(body, body.size());
    if (!parsed)
        return rpc_error(nullptr, -32700, "Parse error");
    auto const* jsonrpc = member(*parsed, "jsonrpc");
    auto const* method = member(*parsed, "method");
    if (!jsonrpc || *jsonrpc != "2.0" || !method || !method->is_string())
        return rpc_error(nullptr, -32600, "Invalid request");
    auto const* id = member(*parsed, "id");
    if (!id)
        return std::nullopt;
    if (id->is_boolean() || id->is_structured())
        return rpc_error(nullptr, -32600, "Invalid id");
    auto const* params = member(*parsed, "params");
    if (*method == "ping")
        return rpc_result(*id, json::object());
    if (*method == "initialize") {
        auto const* asked = params ? member(*params, "protocolVersion") : nullptr;
        bool const previous = asked && *asked == "2025-03-26";
        auto result = core::parse_json(R"({"tools":{}})", 100);
        json out { { "capabilities", *result }, { "protocolVersion", previous ? "2025-03-26" : "2025-06-18" } };
        return rpc_result(*id, std::move(out));
    }
    if (*method == "tools/list") {
        auto tools = core::parse_json(mcp::tool_catalogue_text(), 1 << 24);
        return rpc_result(*id, json { { "tools", std::move(*tools) } });
    }
    if (*method == "tools/call") {
        auto const* name = params ? member(*params, "name") : nullptr;
        auto const* arguments = params ? member(*params, "arguments") : nullptr;
        std::string const tool = name && name->is_string() ? name->get<std::string>() : std::string();
        json const given = arguments ? *arguments : json::object();
        if (auto const refusal = mcp::validate_tool_call(tool, given))
            return rpc_error(*id, -32602, *refusal);
        tool_call = true;
        return rpc_result(*id, nullptr); // the result is checked by the caller
    }
    return rpc_error(*id, -32601, "Method not found");
}

} // namespace

VK_FUZZ_TARGET(mcp_envelope)
{
    if (size == 0)
        return 0;
    auto const head = data[0];
    auto const body = fuzz::as_text(data + 1, size - 1);

    asio::io_context io;
    mcp::Config config;
    config.port = port;
    config.links["codex"] = mcp::Link { core::Secret(std::string("tok-alice")), alice, std::nullopt };
    config.links["claude"] = mcp::Link { core::Secret(std::string("tok-bob")), bob, std::nullopt };
    auto state = std::make_shared<mcp::GatewayState>(
        io.get_executor(), config_path(), std::move(config), mcp::RelayTimings {}, nullptr, nullptr);
    mcp::McpServiceSlot const slot = state;

    bool tool_call = false;
    std::optional<json> expected;
    unsigned expected_status = 200;
    if ((head & 3) != 0)
        expected_status = 403;
    else if (((head >> 2) & 3) != 0)
        expected_status = 401;
    else if ((head & 0x10) != 0)
        expected_status = 405;
    else if ((head >> 6) == 3)
        expected_status = 400;
    else if ((head & 0x20) != 0)
        expected_status = 415;
    else {
        expected = expected_reply(body, tool_call);
        if (!expected)
            expected_status = 202;
    }

    std::optional<mcp::HttpResponse> response;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            VK_FUZZ_CHECK(co_await mcp::mcp_heartbeat(slot, alice));
            response = co_await mcp::handle_mcp_request(state, make_request(head, body));
        },
        [](std::exception_ptr failure) { VK_FUZZ_CHECK(!failure); });
    core::json arguments;
    std::string tool;
    if (tool_call) {
        auto const parsed = core::parse_json(body, body.size());
        auto const& params = (*parsed)["params"];
        tool = params["name"].get<std::string>();
        arguments = params.contains("arguments") ? params["arguments"] : json::object();
        asio::co_spawn(
            io, play_web_ui(slot, tool, arguments), [](std::exception_ptr failure) { VK_FUZZ_CHECK(!failure); });
    }
    io.run();
    VK_FUZZ_CHECK(response);
    VK_FUZZ_CHECK(response->result_int() == expected_status);
    if (expected_status == 405)
        VK_FUZZ_CHECK((*response)[http::field::allow] == "POST");
    if (expected_status != 200) {
        VK_FUZZ_CHECK(response->body().empty());
        return 0;
    }
    VK_FUZZ_CHECK((*response)[http::field::content_type] == "application/json");
    auto reply = core::parse_json(response->body(), 1 << 24);
    VK_FUZZ_CHECK(reply);
    if (member(*expected, "result") && (*reply)["result"].is_object()) {
        // Fixed texts the model leaves out.
        (*reply)["result"].erase("instructions");
        (*reply)["result"].erase("serverInfo");
    }
    if (tool_call) {
        VK_FUZZ_CHECK(reply->contains("result"));
        core::ordered_json outcome { { "state", "finished" }, { "output", core::ordered_json(arguments) } };
        (*expected)["result"] = mcp::render_tool_result(tool, std::move(outcome));
    }
    VK_FUZZ_CHECK(*reply == *expected);
    return 0;
}
