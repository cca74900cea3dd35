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
// method "Method not found". The body is read a second time apart from the product
// (fuzz/strict_json.hpp), and so is the reply; the web UI is played whatever the request, so that
// which calls reach it is seen, not assumed: a call reaches it exactly when the reply is not the
// validation's refusal, and a call naming no tool of the catalogue, or with arguments that are not
// an object, never does. Every tools/call is also tried again with its "arguments" made null, an
// array, a text, a number or a boolean, and left out: only a left-out one stands for {}.
// Input layout: byte 0 picks the head: bit 0 a wrong Host, bit 1 an Origin, bits 2-3 the token
// (alice's, bob's of another identity, none, a lower-case scheme), bit 4 a GET, bit 5 a text/plain
// body, bits 6-7 the protocol version header (none, current, previous, unknown). The rest is the body.

#include "../fuzz_target.hpp"
#include "../strict_json.hpp"

#include <vk/core/json.hpp>
#include <vk/mcp/commands.hpp>
#include <vk/mcp/mcp_endpoint.hpp>
#include <vk/mcp/tool_catalogue.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <string>
#include <vector>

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

using fuzz::strict::member;
using fuzz::strict::to_json;
using fuzz::strict::Value;

json rpc_error(json id, int code, std::string_view message)
{
    return json { { "error", { { "code", code }, { "message", message } } }, { "id", std::move(id) },
        { "jsonrpc", "2.0" } };
}

json rpc_result(json id, json result)
{
    return json { { "id", std::move(id) }, { "jsonrpc", "2.0" }, { "result", std::move(result) } };
}

// The web UI's pull loop until the endpoint has answered: a call it receives must be the agent's,
// with the arguments as the second reading has them, and is answered as finished with those
// arguments as its output.
asio::awaitable<void> play_web_ui(mcp::McpServiceSlot slot, std::optional<mcp::HttpResponse> const& response,
    std::string const& tool, Value const& arguments, bool& received)
{
    while (!response) {
        auto next = co_await mcp::mcp_next_request(slot);
        VK_FUZZ_CHECK(next);
        if (next->is_null())
            continue;
        VK_FUZZ_CHECK(!received);
        received = true;
        VK_FUZZ_CHECK((*next)["tool"] == tool && fuzz::strict::equals(arguments, (*next)["arguments"]));
        VK_FUZZ_CHECK((*next)["identity"]["userId"] == alice.userId);
        auto const id = (*next)["requestId"].get<std::string>();
        core::ordered_json outcome { { "state", "finished" }, { "output", core::ordered_json(to_json(arguments)) } };
        VK_FUZZ_CHECK(co_await mcp::mcp_complete(slot, id, std::move(outcome)));
    }
}

// The catalogue's tool names, as the second reading finds them.
bool in_catalogue(std::string const& tool)
{
    static auto const catalogue = fuzz::strict::read(mcp::tool_catalogue_text());
    VK_FUZZ_CHECK(catalogue && catalogue->kind == Value::Kind::Array);
    for (auto const& entry : catalogue->items)
        if (fuzz::strict::as_text(member(entry, "name")) == tool)
            return true;
    return false;
}

// What a tools/call names: its tool, its arguments, and whether it must be refused whatever the
// tool's own rules say.
struct ToolCall {
    std::string tool;
    Value arguments;
    bool must_refuse = false;
};

// The reply the envelope calls for; nothing when it is a 202.
std::optional<json> expected_reply(std::string_view body, std::optional<ToolCall>& tool_call)
{
    auto const parsed = fuzz::strict::read(body);
    if (!parsed)
        return rpc_error(nullptr, -32700, "Parse error");
    auto const* jsonrpc = member(*parsed, "jsonrpc");
    auto const method = fuzz::strict::as_text(member(*parsed, "method"));
    if (fuzz::strict::as_text(jsonrpc) != "2.0" || !method)
        return rpc_error(nullptr, -32600, "Invalid request");
    auto const* id = member(*parsed, "id");
    if (!id)
        return std::nullopt;
    if (id->kind == Value::Kind::Boolean || id->kind == Value::Kind::Array || id->kind == Value::Kind::Object)
        return rpc_error(nullptr, -32600, "Invalid id");
    auto const* params = member(*parsed, "params");
    if (*method == "ping")
        return rpc_result(to_json(*id), json::object());
    if (*method == "initialize") {
        auto const* asked = params ? member(*params, "protocolVersion") : nullptr;
        bool const previous = asked && fuzz::strict::as_text(asked) == "2025-03-26";
        json out { { "capabilities", { { "tools", json::object() } } },
            { "protocolVersion", previous ? "2025-03-26" : "2025-06-18" } };
        return rpc_result(to_json(*id), std::move(out));
    }
    if (*method == "tools/list") {
        auto const tools = fuzz::strict::read(mcp::tool_catalogue_text());
        VK_FUZZ_CHECK(tools);
        return rpc_result(to_json(*id), json { { "tools", to_json(*tools) } });
    }
    if (*method == "tools/call") {
        auto const* name = params ? member(*params, "name") : nullptr;
        auto const* arguments = params ? member(*params, "arguments") : nullptr;
        ToolCall call { fuzz::strict::as_text(name).value_or(""), arguments ? *arguments : Value {}, false };
        if (!arguments)
            call.arguments.kind = Value::Kind::Object;
        call.must_refuse = !in_catalogue(call.tool) || call.arguments.kind != Value::Kind::Object;
        tool_call = std::move(call);
        return rpc_result(to_json(*id), nullptr); // the result is checked by the caller
    }
    return rpc_error(to_json(*id), -32601, "Method not found");
}

// The tool result an accepted call's outcome (finished, with the arguments as output) renders to.
void check_tool_result(ToolCall const& call, json const& result)
{
    auto const* content = result.is_object() && result.contains("content") ? &result["content"] : nullptr;
    VK_FUZZ_CHECK(content && content->is_array() && !content->empty());
    auto const text_of = [](json const& item) {
        VK_FUZZ_CHECK(item.is_object() && item.size() == 2 && item["type"] == "text" && item["text"].is_string());
        auto const read = fuzz::strict::read(item["text"].get<std::string>());
        VK_FUZZ_CHECK(read);
        return *read;
    };
    if (call.tool == "browser_screenshot") {
        // The arguments carry no image: unless they report a dialog, the screenshot is invalid.
        auto const* dialog = member(call.arguments, "dialog");
        if (dialog && dialog->kind == Value::Kind::Object) {
            VK_FUZZ_CHECK(result.size() == 1 && content->size() == 1);
            VK_FUZZ_CHECK(fuzz::strict::equals(text_of((*content)[0]), to_json(call.arguments)));
            return;
        }
        VK_FUZZ_CHECK(result.size() == 2 && result["isError"] == true && content->size() == 1);
        auto const failure = text_of((*content)[0]);
        VK_FUZZ_CHECK(fuzz::strict::as_text(member(failure, "errorCode")) == "invalid_screenshot");
        return;
    }
    VK_FUZZ_CHECK(result.size() == 1 && content->size() == 1);
    VK_FUZZ_CHECK(fuzz::strict::equals(text_of((*content)[0]), to_json(call.arguments)));
}

// Sends one request through the endpoint and checks its answer; true when it was a tools/call the
// model read.
bool check_exchange(std::uint8_t const head, std::string_view const body)
{

    asio::io_context io;
    mcp::Config config;
    config.port = port;
    config.links["codex"] = mcp::Link { core::Secret(std::string("tok-alice")), alice, std::nullopt };
    config.links["claude"] = mcp::Link { core::Secret(std::string("tok-bob")), bob, std::nullopt };
    // The web UI polls in short waits, so that a request that never reaches it ends the run at once.
    mcp::RelayTimings timings;
    timings.pull_wait = std::chrono::milliseconds(1);
    auto state = std::make_shared<mcp::GatewayState>(
        io.get_executor(), config_path(), std::move(config), timings, nullptr, nullptr);
    mcp::McpServiceSlot const slot = state;

    std::optional<ToolCall> tool_call;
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
    bool received = false;
    if (tool_call) {
        asio::co_spawn(io, play_web_ui(slot, response, tool_call->tool, tool_call->arguments, received),
            [](std::exception_ptr failure) { VK_FUZZ_CHECK(!failure); });
    }
    io.run();
    VK_FUZZ_CHECK(response);
    VK_FUZZ_CHECK(response->result_int() == expected_status);
    if (expected_status == 405)
        VK_FUZZ_CHECK((*response)[http::field::allow] == "POST");
    if (expected_status != 200) {
        VK_FUZZ_CHECK(response->body().empty());
        return false;
    }
    VK_FUZZ_CHECK((*response)[http::field::content_type] == "application/json");
    auto const read = fuzz::strict::read(response->body());
    VK_FUZZ_CHECK(read);
    auto reply = to_json(*read);
    if (expected->contains("result") && reply.contains("result") && reply["result"].is_object()) {
        // Fixed texts the model leaves out.
        reply["result"].erase("instructions");
        reply["result"].erase("serverInfo");
    }
    if (tool_call) {
        bool const refused = reply.contains("error") && reply["error"].is_object() && reply["error"]["code"] == -32602;
        VK_FUZZ_CHECK(refused != received);
        VK_FUZZ_CHECK(!received || !tool_call->must_refuse);
        if (refused) {
            auto const& message = reply["error"]["message"];
            VK_FUZZ_CHECK(message.is_string() && !message.get<std::string>().empty());
            (*expected).erase("result");
            (*expected)["error"] = { { "code", -32602 }, { "message", message } };
        } else {
            VK_FUZZ_CHECK(reply.contains("result"));
            check_tool_result(*tool_call, reply["result"]);
            (*expected)["result"] = reply["result"];
        }
    }
    VK_FUZZ_CHECK(reply == *expected);
    return tool_call.has_value();
}

// The body with the call's "arguments" replaced by each kind of value that is not an object, and
// left out.
std::vector<std::string> with_other_arguments(std::string_view body)
{
    auto const parsed = fuzz::strict::read(body);
    if (!parsed || parsed->kind != Value::Kind::Object)
        return {};
    auto request = to_json(*parsed);
    if (!request["params"].is_object())
        return {};
    std::vector<std::string> out;
    for (json const& arguments : { json(nullptr), json::array(), json("{}"), json(0), json(false) }) {
        request["params"]["arguments"] = arguments;
        out.push_back(request.dump(-1, ' ', false, json::error_handler_t::replace));
    }
    request["params"].erase("arguments");
    out.push_back(request.dump(-1, ' ', false, json::error_handler_t::replace));
    return out;
}

} // namespace

VK_FUZZ_TARGET(mcp_envelope)
{
    if (size == 0)
        return 0;
    auto const head = data[0];
    auto const body = fuzz::as_text(data + 1, size - 1);
    if (check_exchange(head, body))
        for (auto const& variant : with_other_arguments(body))
            (void)check_exchange(head, variant);
    return 0;
}
