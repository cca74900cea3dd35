/*
 * Tests the `/mcp` endpoint from raw HTTP bytes to the rendered tool result. Most tests start a
 * gateway fixture and send it hand-written requests over a socket, which shows the order of the
 * access checks, the JSON-RPC envelope rules and the built-in methods. Tool calls go further: the
 * test also plays the web UI, fetching the relayed record and completing it while the agent's
 * request waits in another thread. Two tests call functions directly, one to inspect the reply's
 * buffer and one to render outcomes without a server.
 */
#include <vk/mcp/agent_routes.hpp>
#include <vk/mcp/mcp_endpoint.hpp>
#include <vk/mcp/relay.hpp>
#include <vk/mcp/server.hpp>
#include <vk/mcp/tool_catalogue.hpp>

#include "agent_gateway_fixture.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include <sys/socket.h>

namespace core = vk::core;
using namespace vk::mcp;
using namespace std::chrono_literals;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

using test::Gateway;
using test::other_identity_token;
using test::raw_exchange;
using test::valid_token;

using Headers = std::vector<std::pair<std::string, std::string>>;

// The request is assembled by hand so that odd header sets reach the server as given: a missing
// Host, an empty Origin, a stray byte. Content-Length is added to whatever the caller passes, for
// GET as well, so callers must not supply their own.
std::string request_text(std::string const& method, Headers const& headers, std::string const& body)
{
    std::string text = method + " /mcp HTTP/1.1\r\n";
    for (auto const& [name, value] : headers)
        text += name + ": " + value + "\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return text;
}

// These headers pass the access checks, so a test using them sees the behaviour behind those
// checks.
Headers standard_headers(Gateway const& gateway)
{
    return { { "Host", gateway.host() }, { "Authorization", "Bearer " + valid_token },
        { "Content-Type", "application/json" } };
}

// A JSON-RPC message posted with the headers an SDK client sends.
HttpResponse post(Gateway const& gateway, std::string const& body)
{
    return raw_exchange(gateway.port, request_text("POST", standard_headers(gateway), body));
}

// A body that doesn't parse is recorded as a failure with its first 200 bytes, and the test goes
// on with a null value.
core::json body_json(HttpResponse const& response)
{
    auto parsed = core::parse_json(response.body(), 64 * 1024 * 1024);
    EXPECT_TRUE(parsed) << response.body().substr(0, 200);
    return parsed ? *parsed : core::json();
}

// The smallest request with an answer of its own. It is 40 bytes long, which the chunked test
// below needs in hexadecimal.
std::string const ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

TEST(McpEndpoint, AccessChecksRunInOrderAndAnswerWithEmptyBodies)
{
    Gateway gateway;
    auto const host = gateway.host();
    auto const bearer = "Bearer " + valid_token;
    // `method` is free text and not an enum value, since one row sends `post` in lower case.
    struct Case {
        char const* name;
        std::string method;
        Headers headers;
        http::status status;
    };
    // Rows with two defects show which check comes first. A foreign Origin without a token gives
    // 403, so Origin precedes the token; GET without a token gives 401, so the token precedes the
    // method; GET with a token but no content type gives 405, so the method precedes the media
    // type. The media type is matched more strictly than in `is_json_content_type`: capitals or a
    // blank before the semicolon are refused here with 415.
    Case const cases[] = {
        { "all checks pass", "POST",
            { { "Host", host }, { "Authorization", bearer }, { "Content-Type", "application/json" } },
            http::status::ok },
        { "host name instead of the address", "POST",
            { { "Host", "localhost:" + std::to_string(gateway.port) }, { "Authorization", bearer } },
            http::status::forbidden },
        { "host without port", "POST", { { "Host", "127.0.0.1" }, { "Authorization", bearer } },
            http::status::forbidden },
        { "another port", "POST", { { "Host", "127.0.0.1:1" }, { "Authorization", bearer } }, http::status::forbidden },
        { "no host", "POST", { { "Authorization", bearer } }, http::status::forbidden },
        { "host with a byte outside visible ASCII", "POST", { { "Host", host + "\x80" }, { "Authorization", bearer } },
            http::status::forbidden },
        { "origin with a valid token", "POST",
            { { "Host", host }, { "Origin", "http://127.0.0.1" }, { "Authorization", bearer } },
            http::status::forbidden },
        { "empty origin", "POST", { { "Host", host }, { "Origin", "" }, { "Authorization", bearer } },
            http::status::forbidden },
        { "origin is checked before the token", "POST", { { "Host", host }, { "Origin", "null" } },
            http::status::forbidden },
        { "no authorization", "POST", { { "Host", host }, { "Content-Type", "application/json" } },
            http::status::unauthorized },
        { "scheme word in lower case", "POST",
            { { "Host", host }, { "Authorization", "bearer " + valid_token }, { "Content-Type", "application/json" } },
            http::status::unauthorized },
        { "scheme word alone", "POST", { { "Host", host }, { "Authorization", "Bearer" } },
            http::status::unauthorized },
        { "token is not trimmed", "POST", { { "Host", host }, { "Authorization", "Bearer  " + valid_token } },
            http::status::unauthorized },
        { "unknown token", "POST", { { "Host", host }, { "Authorization", "Bearer tok-x" } },
            http::status::unauthorized },
        { "a link of another identity", "POST",
            { { "Host", host }, { "Authorization", "Bearer " + other_identity_token } }, http::status::unauthorized },
        { "GET without a token is refused for the token first", "GET", { { "Host", host } },
            http::status::unauthorized },
        { "GET", "GET", { { "Host", host }, { "Authorization", bearer } }, http::status::method_not_allowed },
        { "DELETE", "DELETE", { { "Host", host }, { "Authorization", bearer } }, http::status::method_not_allowed },
        { "method names are case-sensitive", "post",
            { { "Host", host }, { "Authorization", bearer }, { "Content-Type", "application/json" } },
            http::status::method_not_allowed },
        { "current protocol version", "POST",
            { { "Host", host }, { "Authorization", bearer }, { "MCP-Protocol-Version", "2025-06-18" },
                { "Content-Type", "application/json" } },
            http::status::ok },
        { "previous protocol version", "POST",
            { { "Host", host }, { "Authorization", bearer }, { "mcp-protocol-version", "2025-03-26" },
                { "Content-Type", "application/json" } },
            http::status::ok },
        { "an older protocol version", "POST",
            { { "Host", host }, { "Authorization", bearer }, { "MCP-Protocol-Version", "2024-11-05" },
                { "Content-Type", "application/json" } },
            http::status::bad_request },
        { "empty protocol version", "POST",
            { { "Host", host }, { "Authorization", bearer }, { "MCP-Protocol-Version", "" },
                { "Content-Type", "application/json" } },
            http::status::bad_request },
        { "charset parameter", "POST",
            { { "Host", host }, { "Authorization", bearer }, { "Content-Type", "application/json; charset=utf-8" } },
            http::status::ok },
        { "blank before the parameter", "POST",
            { { "Host", host }, { "Authorization", bearer }, { "Content-Type", "application/json ; charset=utf-8" } },
            http::status::unsupported_media_type },
        { "media type in capitals", "POST",
            { { "Host", host }, { "Authorization", bearer }, { "Content-Type", "Application/JSON" } },
            http::status::unsupported_media_type },
        { "another media type", "POST",
            { { "Host", host }, { "Authorization", bearer }, { "Content-Type", "application/json-seq" } },
            http::status::unsupported_media_type },
        { "no content type", "POST", { { "Host", host }, { "Authorization", bearer } },
            http::status::unsupported_media_type },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The body is the same valid ping for every row, so the head alone decides the status.
        auto const response = raw_exchange(gateway.port, request_text(c.method, c.headers, ping));
        EXPECT_EQ(response.result(), c.status);
        if (c.status == http::status::ok) {
            EXPECT_EQ(response.body(), R"({"id":1,"jsonrpc":"2.0","result":{}})");
            EXPECT_EQ(response[http::field::content_type], "application/json");
            continue;
        }
        EXPECT_EQ(response.body(), "");
        // Reading an absent field yields an empty text, so this one line demands `Allow: POST` on
        // a 405 and no value on other refusals.
        EXPECT_EQ(response[http::field::allow], c.status == http::status::method_not_allowed ? "POST" : "");
        // Not even a 401 names an authentication scheme.
        EXPECT_EQ(response.find(http::field::www_authenticate), response.end());
    }
}

TEST(McpEndpoint, TrailerFieldsTakeNoPartInTheChecks)
{
    Gateway gateway;
    auto const bearer = "Authorization: Bearer " + valid_token + "\r\n";
    std::string const json_type = "Content-Type: application/json\r\n";
    struct Case {
        char const* name;
        std::string head_fields;
        std::string trailer;
        http::status status;
    };
    // A required field that arrives only in the trailer counts as missing, and a differing Host
    // there doesn't disturb the valid one in the head.
    Case const cases[] = {
        { "authorization only in the trailer", json_type, bearer, http::status::unauthorized },
        { "content type only in the trailer", bearer, json_type, http::status::unsupported_media_type },
        { "another host in the trailer", bearer + json_type, "Host: evil.example\r\n", http::status::ok },
    };
    // Chunk sizes are hexadecimal: the 40 bytes of the ping are announced as "28". A decimal "40"
    // would make the server expect 64 bytes.
    std::ostringstream size;
    size << std::hex << ping.size();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // After the data comes the zero-size chunk, then the trailer fields, which bring their own
        // line ends, and a blank line that ends the message.
        auto const response = raw_exchange(gateway.port,
            "POST /mcp HTTP/1.1\r\nHost: " + gateway.host() + "\r\n" + c.head_fields
                + "Transfer-Encoding: chunked\r\n\r\n" + size.str() + "\r\n" + ping + "\r\n0\r\n" + c.trailer + "\r\n");
        EXPECT_EQ(response.result(), c.status);
    }
}

TEST(McpEndpoint, HeadsWithoutATokenAreRefusedBeforeTheirBodiesAndHoldNoPlace)
{
    // The count is taken from the server's default limits, so the test still fills every place
    // when that limit changes.
    Gateway gateway;
    // As many heads as the server has places, each promising a body it never finishes sending.
    std::size_t const places = ServerLimits {}.max_connections;
    // The head promises 40 bytes but just one follows, and Authorization is absent. A server that
    // read the body before checking the token would wait for the other 39.
    std::string const head = "POST /mcp HTTP/1.1\r\nHost: " + gateway.host()
        + "\r\nContent-Type: application/json\r\nContent-Length: 40\r\n\r\n{";
    asio::io_context context;
    std::vector<tcp::socket> heads;
    std::vector<boost::beast::flat_buffer> buffers(places);
    std::vector<HttpResponse> answers(places);
    std::size_t ended = 0;
    std::size_t refused = 0;
    for (std::size_t i = 0; i < places; ++i) {
        auto& socket = heads.emplace_back(context);
        socket.connect({ asio::ip::address_v4::loopback(), gateway.port });
        asio::write(socket, asio::buffer(head));
        http::async_read(socket, buffers[i], answers[i], [&, i](boost::beast::error_code ec, std::size_t) {
            ++ended;
            // Counted as refused only if the answer was read without error, is a 401 and announces
            // that the connection will close. The rest of the body is still outstanding, so the
            // connection can't serve another request.
            refused += !ec && answers[i].result() == http::status::unauthorized && !answers[i].keep_alive();
        });
    }
    // Each is refused without waiting for its body, whose deadline is 30 s.
    auto const deadline = std::chrono::steady_clock::now() + 10s;
    // Handlers run one at a time on this thread. `run_one_until` returns 0 at the deadline or when
    // no work is left, so a server that stays silent makes the count below fail and doesn't hang
    // the test.
    while (ended < places && context.run_one_until(deadline) > 0) { }
    EXPECT_EQ(refused, places);

    // With those connections still open, an agent with its token is served. A refused connection
    // lingers up to 2 s to drain what its peer still sends; an answer within a second shows the
    // agent took the place of one instead of waiting for it to end.
    tcp::socket agent { context };
    agent.connect({ asio::ip::address_v4::loopback(), gateway.port });
    asio::write(agent, asio::buffer(request_text("POST", standard_headers(gateway), ping)));
    boost::beast::flat_buffer buffer;
    HttpResponse response;
    bool answered = false;
    http::async_read(agent, buffer, response, [&](boost::beast::error_code ec, std::size_t) { answered = !ec; });
    auto const agent_deadline = std::chrono::steady_clock::now() + 1s;
    // The context stops once it runs out of handlers, as it does when all the reads above have
    // ended. Without `restart`, `run_one_until` would return 0 at once and the answer would never
    // be seen.
    context.restart();
    while (!answered && context.run_one_until(agent_deadline) > 0) { }
    // Without an answer the status below would be that of a default-made response, so the test
    // stops here.
    ASSERT_TRUE(answered);
    EXPECT_EQ(response.result(), http::status::ok);
}

TEST(McpEndpoint, StaleIdentityRefusesEveryTokenUntilTheHeartbeatReturns)
{
    Gateway gateway;
    // The identity counts as stale from 30 s on, so this step lands exactly on the limit.
    gateway.clock.advance(30s);
    // `initialize` is refused like any other message: the token check comes before the method is
    // looked at.
    EXPECT_EQ(post(gateway, R"({"jsonrpc":"2.0","id":1,"method":"initialize"})").result(), http::status::unauthorized);
    // A heartbeat with the same identity is enough; the token works again without a new link.
    test::expect_value(gateway.backend.run(mcp_heartbeat(gateway.slot, test::alice)));
    EXPECT_EQ(post(gateway, ping).result(), http::status::ok);
}

TEST(McpEndpoint, JsonRpcEnvelopeIdsAndMethods)
{
    Gateway gateway;
    // `id` is inserted as finished JSON, so a text id has to bring its own quotes, as in
    // `"\"x\""`, while `7` and `null` go in bare. The keys are in sorted order, as the server
    // writes them.
    auto const error = [](char const* id, int code, char const* message) {
        return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":")" + message + R"("},"id":)" + id
            + R"(,"jsonrpc":"2.0"})";
    };
    // 200 nested arrays form valid JSON, so the parse error expected for them can come only from
    // the depth limit.
    std::string const nested = std::string(200, '[') + std::string(200, ']');
    struct Case {
        char const* name;
        std::string body;
        http::status status;
        std::string reply;
    };
    // JSON-RPC errors travel with HTTP status 200; 202 with an empty body is for messages without
    // an id. The envelope is checked before that: `"jsonrpc":2` without an id gets an error and
    // isn't taken for a notification. An explicit null id does ask for an answer. Errors in the
    // envelope reply with a null id even where the request had a usable one, while unknown methods
    // and bad tool arguments echo it.
    Case const cases[] = {
        { "empty body", "", http::status::ok, error("null", -32700, "Parse error") },
        { "not JSON", "{", http::status::ok, error("null", -32700, "Parse error") },
        { "nesting beyond the limit", nested, http::status::ok, error("null", -32700, "Parse error") },
        { "empty batch", "[]", http::status::ok, error("null", -32600, "Invalid request") },
        { "batch", "[" + ping + "]", http::status::ok, error("null", -32600, "Invalid request") },
        { "jsonrpc as a number, no id", R"({"jsonrpc":2,"method":"ping"})", http::status::ok,
            error("null", -32600, "Invalid request") },
        { "no jsonrpc", R"({"method":"ping","id":1})", http::status::ok, error("null", -32600, "Invalid request") },
        { "no method", R"({"jsonrpc":"2.0","id":1})", http::status::ok, error("null", -32600, "Invalid request") },
        { "method not a text", R"({"jsonrpc":"2.0","method":1,"id":1})", http::status::ok,
            error("null", -32600, "Invalid request") },
        { "notification", R"({"jsonrpc":"2.0","method":"ping"})", http::status::accepted, "" },
        { "initialized notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
            http::status::accepted, "" },
        { "null id is echoed", R"({"jsonrpc":"2.0","method":"ping","id":null})", http::status::ok,
            R"({"id":null,"jsonrpc":"2.0","result":{}})" },
        { "fractional id is echoed", R"({"jsonrpc":"2.0","method":"ping","id":1.5})", http::status::ok,
            R"({"id":1.5,"jsonrpc":"2.0","result":{}})" },
        { "text id is echoed", R"({"jsonrpc":"2.0","method":"ping","id":"a\u00e9"})", http::status::ok,
            "{\"id\":\"a\xc3\xa9\",\"jsonrpc\":\"2.0\",\"result\":{}}" },
        { "boolean id", R"({"jsonrpc":"2.0","method":"ping","id":true})", http::status::ok,
            error("null", -32600, "Invalid id") },
        { "object id", R"({"jsonrpc":"2.0","method":"ping","id":{}})", http::status::ok,
            error("null", -32600, "Invalid id") },
        { "array id", R"({"jsonrpc":"2.0","method":"ping","id":[1]})", http::status::ok,
            error("null", -32600, "Invalid id") },
        { "unknown method", R"({"jsonrpc":"2.0","method":"resources/list","id":7})", http::status::ok,
            error("7", -32601, "Method not found") },
        { "methods are case-sensitive", R"({"jsonrpc":"2.0","method":"Ping","id":"x"})", http::status::ok,
            error("\"x\"", -32601, "Method not found") },
        { "tools/call without params", R"({"jsonrpc":"2.0","method":"tools/call","id":2})", http::status::ok,
            error("2", -32602, "Unknown tool") },
        { "tools/call with null arguments",
            R"({"jsonrpc":"2.0","method":"tools/call","id":2,)"
            R"("params":{"name":"list_accounts","arguments":null}})",
            http::status::ok, error("2", -32602, "Arguments must be an object") },
        { "tools/call with refused arguments",
            R"({"jsonrpc":"2.0","method":"tools/call","id":3,)"
            R"("params":{"name":"browser_tabs","arguments":{"action":"select","accountId":")"
            "6f1c2a34-5b6d-4e7f-8a9b-0c1d2e3f4a5b\"}}}",
            http::status::ok, error("3", -32602, "Missing tabId") },
        { "tools/call without id is a notification and is not relayed",
            R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"list_accounts","arguments":{}}})",
            http::status::accepted, "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const response = post(gateway, c.body);
        EXPECT_EQ(response.result(), c.status);
        EXPECT_EQ(response.body(), c.reply);
    }
    // Covers all the rows at once: neither the refused tool calls nor the one sent as a
    // notification left a record for the web UI.
    EXPECT_EQ(gateway.state->queue.size(), 0U);
}

TEST(McpEndpoint, InitializeAndToolsList)
{
    Gateway gateway;
    // `params` begins with its own comma, so passing an empty text leaves the member out and the
    // JSON stays valid.
    auto const initialize = [&](std::string params) {
        return body_json(post(gateway, R"({"jsonrpc":"2.0","id":"i","method":"initialize")" + params + "}"));
    };
    // 2025-03-26 is not the newest version but is supported, so the server answers with it and
    // doesn't raise it.
    auto const reply = initialize(R"(,"params":{"protocolVersion":"2025-03-26","capabilities":{}})");
    EXPECT_EQ(reply["id"], "i");
    EXPECT_EQ(reply["result"]["protocolVersion"], "2025-03-26");
    EXPECT_EQ(reply["result"]["capabilities"], core::json::parse(R"({"tools":{}})"));
    EXPECT_EQ(reply["result"]["serverInfo"], core::json::parse(R"({"name":"vellumkite","version":"0.2.0"})"));
    EXPECT_TRUE(reply["result"]["instructions"].get<std::string>().starts_with(
        "For automation scripts, read get_automation_schema first"));
    EXPECT_TRUE(reply["result"]["instructions"].get<std::string>().ends_with(
        "On unknown_result, inspect state before retrying any write."));
    // Apart from the first row, which asks for 2025-06-18 itself, these fall back to it: an
    // unsupported version, no params, and params that are no object. So an old version is
    // negotiated here, whereas the same value in the `MCP-Protocol-Version` header gives 400.
    for (auto const* params : { R"(,"params":{"protocolVersion":"2025-06-18"})",
             R"(,"params":{"protocolVersion":"2024-11-05"})", "", R"(,"params":[])" })
        EXPECT_EQ(initialize(params)["result"]["protocolVersion"], "2025-06-18") << params;

    // The cursor has no effect: the whole catalogue comes in one reply, without a cursor for a
    // next page. The comparison is on text, so the order of tools and keys counts.
    auto const listed = post(gateway, R"({"jsonrpc":"2.0","id":5,"method":"tools/list","params":{"cursor":"x"}})");
    EXPECT_EQ(
        listed.body(), R"({"id":5,"jsonrpc":"2.0","result":{"tools":)" + core::to_text(build_tool_catalogue()) + "}}");
}

// Grown step by step, a reply of the catalogue's size took two allocations, and freeing them let
// the allocator hand the io thread's pages back every few requests, to fault them in again.
TEST(McpEndpoint, CachedResultsAreRepliedInOneAllocationOfTheReplysSize)
{
    Gateway gateway;
    for (auto const* body : { R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})",
             R"({"jsonrpc":"2.0","id":"i","method":"initialize","params":{"protocolVersion":"2025-03-26"}})" }) {
        // The handler is called without a socket, because a response read back from the network
        // would have a buffer made by the client's parser and say nothing about the server's
        // allocation.
        HttpRequest request { http::verb::post, "/mcp", 11 };
        request.set(http::field::host, gateway.host());
        request.set(http::field::authorization, "Bearer " + valid_token);
        request.set(http::field::content_type, "application/json");
        request.body() = body;
        auto const response = gateway.backend.run(handle_mcp_request(gateway.state, std::move(request)));
        ASSERT_EQ(response.result(), http::status::ok) << body;
        // A string grown by appending usually ends up with spare capacity, so equality points to
        // one reservation of the exact size. A total estimated too low or too high would show
        // here.
        EXPECT_EQ(response.body().capacity(), response.body().size()) << body;
    }
}

// The web UI's side of the relay, driven through its commands.
core::ordered_json next_record(Gateway& gateway)
{
    // The agent's request comes from another thread and may not have arrived yet, in which case
    // the command answers null and is asked again. After 100 empty answers the test is marked as
    // failed and the caller gets null.
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto record = test::expect_value(gateway.backend.run(mcp_next_request(gateway.slot)));
        if (!record.is_null())
            return record;
    }
    ADD_FAILURE() << "no record reached the web UI";
    return nullptr;
}

TEST(McpEndpoint, ToolCallsTravelThroughTheRelayAndComeBackAsToolResults)
{
    Gateway gateway { RelayTimings { 300ms, 60s, 2s } };
    // `post` blocks until the reply arrives, and the reply arrives only after this thread has
    // completed the record, so the call needs a thread of its own. The lambda copies `arguments`
    // but refers to `gateway`; the futures are declared later than the gateway and join their
    // threads when destroyed, so the reference stays valid.
    auto const call = [&](std::string arguments) {
        return std::async(std::launch::async, [&gateway, arguments] {
            return post(gateway,
                R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"list_accounts",)"
                R"("arguments":)"
                    + arguments + "}}");
        });
    };

    auto finished = call(R"({"search":"shop","cursor":"c1"})");
    auto record = next_record(gateway);
    EXPECT_EQ(record["tool"], "list_accounts");
    // The arguments reach the web UI with sorted keys: `cursor` comes first although the agent
    // sent `search` first.
    EXPECT_EQ(core::to_text(record["arguments"]), R"({"cursor":"c1","search":"shop"})");
    // The request id from the record links this outcome to the agent's waiting call. Its output
    // lists `z` before `items`, to show the sorting in the reply.
    test::expect_value(gateway.backend.run(mcp_complete(gateway.slot, record["requestId"],
        core::ordered_json::parse(R"({"state":"finished","output":{"z":1,"items":["\u5e97"]}})"))));
    // The output is itself JSON placed inside a JSON text, hence the double escaping. The escaped
    // character comes back as its three UTF-8 bytes.
    EXPECT_EQ(finished.get().body(),
        "{\"id\":9,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"{\\\"items\\\":[\\\"\xe5\xba\x97\\\"],"
        "\\\"z\\\":1}\",\"type\":\"text\"}]}}");

    // While one call holds the operation slot, a second one ends busy; initialize and ping still
    // answer at once.
    auto held = call("{}");
    // The record is fetched before the second call starts, which proves that the first one holds
    // the slot. If both were started together, either could end busy.
    auto held_record = next_record(gateway);
    auto busy = call("{}");
    EXPECT_EQ(post(gateway, ping).result(), http::status::ok);
    // The busy answer is awaited while the first call is still open; completing that call earlier
    // would free the slot and let the second one through.
    auto const busy_reply = body_json(busy.get());
    // Being busy is reported as a tool result with `isError`, not as a JSON-RPC error, so the
    // details sit as JSON inside the text content.
    EXPECT_EQ(busy_reply["result"]["isError"], true);
    EXPECT_EQ(
        core::json::parse(busy_reply["result"]["content"][0]["text"].get<std::string>())["errorCode"], "desktop_busy");

    // The web UI's `output` appears as `observation` in a failed result, next to its error code
    // and message.
    test::expect_value(gateway.backend.run(mcp_complete(gateway.slot, held_record["requestId"],
        core::ordered_json::parse(R"({"state":"failed","errorCode":"account_busy","message":"x","output":[1]})"))));
    EXPECT_EQ(body_json(held.get())["result"],
        core::json::parse(R"({"content":[{"type":"text","text":"{\"errorCode\":\"account_busy\",)"
                          R"(\"message\":\"x\",\"observation\":[1]}"}],"isError":true})"));
}

TEST(RenderToolResult, ScreenshotsDialogsOutputsAndFailures)
{
    // Includes `+`, `/` and `=`, which the payload check has to let through. Its 14 characters are
    // no multiple of four, yet it is accepted and passed on unchanged: the characters are checked,
    // the data is not decoded.
    std::string const payload = "iVBORw0KGgo+/=";
    auto const screenshot = [](std::string data_url) {
        return core::ordered_json { { "state", "finished" },
            { "output", { { "dataUrl", std::move(data_url) }, { "tabId", 2 }, { "url", "https://a.test/" } } } };
    };
    // A screenshot becomes two parts: the bare base64 data with its media type, and a text
    // describing the page. The text leaves out the data URL, adds the fixed note on coordinates
    // and writes `snapshotId` and `viewport` as null when the output lacks them.
    auto const image_of = [](std::string mime, std::string data) {
        return core::json {
            { "content",
                { { { "type", "image" }, { "mimeType", std::move(mime) }, { "data", std::move(data) } },
                    { { "type", "text" },
                        { "text",
                            R"({"coordinateSpace":"viewport CSS pixels; scale image coordinates using viewport )"
                            R"(width/height","snapshotId":null,"tabId":2,"url":"https://a.test/","viewport":null})" } } } },
        };
    };
    auto const invalid = invalid_screenshot_result();
    // Many rows below expect this value, so its exact text is pinned first; otherwise a wrong
    // constant would match itself unnoticed. The escaped bytes are the message in UTF-8.
    ASSERT_EQ(core::to_text(invalid),
        R"({"content":[{"text":"{\"errorCode\":\"invalid_screenshot\",\"message\":\")"
        "\xe6\x88\xaa\xe5\x9b\xbe\xe6\xa0\xbc\xe5\xbc\x8f\xe6\x97\xa0\xe6\x95\x88"
        R"(\"}","type":"text"}],"isError":true})");
    // The longest payload accepted, at 7,999,999 characters. The row that appends one more "A"
    // reaches 8,000,000 and is refused, and the `data:` prefix is not counted.
    std::string const longest(7'999'999, 'A');

    struct Case {
        char const* name;
        std::string tool;
        core::ordered_json outcome;
        core::json result;
    };
    // For `browser_screenshot` a failed state is decided first, so a valid image inside a failure
    // stays an observation. Next comes a PNG or JPEG data URL; without one, a `dialog` that is an
    // object is written as plain text, and anything else is an invalid screenshot, including a
    // dialog given as a text. Other tools skip the image rules, so `data:x` passes through
    // unchanged. An error code that is no text, such as 7, becomes `unknown_result`, but its
    // message is kept.
    Case const cases[] = {
        { "png", "browser_screenshot", screenshot("data:image/png;base64," + payload), image_of("image/png", payload) },
        { "jpeg of the longest payload", "browser_screenshot", screenshot("data:image/jpeg;base64," + longest),
            image_of("image/jpeg", longest) },
        { "payload of 8,000,000", "browser_screenshot", screenshot("data:image/jpeg;base64," + longest + "A"),
            invalid },
        { "webp", "browser_screenshot", screenshot("data:image/webp;base64," + payload), invalid },
        { "line break in the payload", "browser_screenshot", screenshot("data:image/png;base64,iVBO\nRw=="), invalid },
        { "empty payload", "browser_screenshot", screenshot("data:image/png;base64,"), invalid },
        { "dialog only", "browser_screenshot",
            core::ordered_json::parse(R"({"state":"finished","output":{"dialog":{"type":"alert"},"dataUrl":""}})"),
            core::json::parse(
                R"({"content":[{"type":"text","text":"{\"dataUrl\":\"\",\"dialog\":{\"type\":\"alert\"}}"}]})") },
        { "neither image nor dialog", "browser_screenshot",
            core::ordered_json::parse(R"({"state":"finished","output":{"dialog":"alert"}})"), invalid },
        { "no output", "browser_screenshot", core::ordered_json::parse(R"({"state":"finished"})"), invalid },
        { "a text output is written as a JSON string", "browser_snapshot",
            core::ordered_json::parse(R"({"state":"finished","output":"done"})"),
            core::json::parse(R"({"content":[{"type":"text","text":"\"done\""}]})") },
        { "the same dataUrl from another tool is plain output", "browser_snapshot", screenshot("data:x"),
            core::json::parse(
                R"({"content":[{"type":"text","text":"{\"dataUrl\":\"data:x\",\"tabId\":2,\"url\":\"https://a.test/\"}"}]})") },
        { "bare failure", "list_accounts", core::ordered_json::parse(R"({"state":"failed"})"),
            core::json::parse(R"({"content":[{"type":"text","text":"{\"errorCode\":\"unknown_result\",\"message\":\")"
                              "\xe6\x93\x8d\xe4\xbd\x9c\xe5\xa4\xb1\xe8\xb4\xa5"
                              R"(\",\"observation\":null}"}],"isError":true})") },
        { "a failure is never an image", "browser_screenshot",
            core::ordered_json::parse(
                R"({"state":"failed","errorCode":7,"message":"m","output":{"dataUrl":"data:image/png;base64,AA=="}})"),
            core::json::parse(
                R"({"content":[{"type":"text","text":"{\"errorCode\":\"unknown_result\",\"message\":\"m\",)"
                R"(\"observation\":{\"dataUrl\":\"data:image/png;base64,AA==\"}}"}],"isError":true})") },
    };
    for (auto const& c : cases) {
        // Rows are traced by name, since printing the outcome would put a payload of about 8 MB
        // into the message.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(render_tool_result(c.tool, c.outcome), c.result);
    }
}

} // namespace
