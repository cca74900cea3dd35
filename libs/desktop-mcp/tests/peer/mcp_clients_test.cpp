// The "/mcp" endpoint against real clients: the official MCP TypeScript SDK (current and 1.12)
// under Node, with ajv compiling every input schema, and curl for what an SDK never sends.

#include <vk/core/process.hpp>
#include <vk/mcp/relay.hpp>
#include <vk/mcp/tool_catalogue.hpp>
#include <vk/mcp/tool_validation.hpp>

#include <vk/test/paths.hpp>

#include "gateway_peers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace core = vk::core;
using namespace vk::mcp;
using namespace std::chrono_literals;
using testing::HasSubstr;

namespace {

// Used on both sides of the relay: answer() wraps it in a data URL and expect_common_report wants
// exactly this text back as the image block's data, so the prefix must be gone and the base64
// unchanged.
std::string const png_payload
    = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

// The web UI's answers, by the record's tool.
core::ordered_json answer(core::ordered_json const& record)
{
    auto const tool = record.at("tool").get<std::string>();
    if (tool == "list_accounts")
        return core::ordered_json::parse(R"({"state":"finished","output":{"items":[{"id":"a1","name":"shop"}]}})");
    if (tool == "browser_screenshot")
        return core::ordered_json { { "state", "finished" },
            { "output",
                { { "dataUrl", "data:image/png;base64," + png_payload }, { "snapshotId", "s1" }, { "tabId", 1 },
                    { "url", "https://a.test/" }, { "viewport", { { "width", 1 }, { "height", 1 } } } } } };
    // Any tool not named above fails. The client's stop_account call ends here and gives
    // expect_common_report its failure case.
    return core::ordered_json::parse(
        R"({"state":"failed","errorCode":"account_not_running","message":"账号未运行","output":{"status":"stopped"}})");
}

std::filesystem::path const node_tools = vk::test::source_dir() / "tests/support/node";

// Returns the JSON report that the Node script prints, or a JSON null once a failure has been
// recorded. ASSERT_ macros need a void function, so the callers have to stop on a null themselves
// with ASSERT_TRUE(report.is_object()).
core::json run_sdk_client(test::Gateway const& gateway, char const* flavour)
{
    // ADD_FAILURE does not return, so Node is still started and its own error may follow this
    // message.
    if (!std::filesystem::exists(node_tools / "node_modules"))
        ADD_FAILURE() << "the npm test tools are missing: run scripts/install-deps";
    core::ProcessOptions options;
    options.program = "/usr/bin/node";
    options.arguments
        = { (node_tools / "mcp-client-check.mjs").string(), flavour, "http://" + gateway.host() + "/mcp" };
    // The token goes through the environment: a command line is visible to every user.
    options.environment_additions = { { "MCP_TOKEN", test::valid_token } };
    auto output = core::run_program(std::move(options), 4 * 1024 * 1024, 120s);
    if (!output) {
        ADD_FAILURE() << output.error().message;
        return nullptr;
    }
    // A failing exit status is recorded without returning: whatever report was printed is still
    // parsed, so the checks on it can show how far the client came.
    EXPECT_TRUE(output->status.success()) << core::exit_status_text(output->status) << "\n" << output->standard_error;
    auto report = core::parse_json(output->standard_output, 4 * 1024 * 1024);
    if (!report) {
        ADD_FAILURE() << "no report: " << output->standard_output << output->standard_error;
        return nullptr;
    }
    return *report;
}

// Keeps the catalogue's own order, which makes the comparison with the client's list check order
// and length as well as names. A tool added to the catalogue needs no change here.
std::vector<std::string> catalogue_names()
{
    std::vector<std::string> names;
    for (auto const& tool : tool_catalogue())
        names.push_back(tool["name"]);
    return names;
}

// A tool's JSON result travels as a string inside the first content block, so it is parsed a
// second time here. The first block must be a text block; the screenshot result starts with its
// image and is read by hand instead.
core::json tool_text(core::json const& result)
{
    return core::json::parse(result["content"][0]["text"].get<std::string>());
}

// What both SDK versions must get: the catalogue in order, results of the relayed calls in the MCP
// shapes, the validation text as a JSON-RPC error and an answered ping.
void expect_common_report(core::json const& report, test::ScriptedWebUi& web_ui)
{
    // An exact match: a change of the server's name or version has to be made here too.
    EXPECT_EQ(report["serverVersion"], core::json::parse(R"({"name":"vellumkite","version":"0.2.0"})"));
    EXPECT_THAT(report["instructions"].get<std::string>(), HasSubstr("read get_automation_schema first"));
    EXPECT_EQ(report["tools"].get<std::vector<std::string>>(), catalogue_names());

    EXPECT_EQ(report["listAccounts"]["content"][0]["type"], "text");
    EXPECT_EQ(tool_text(report["listAccounts"]), core::json::parse(R"({"items":[{"id":"a1","name":"shop"}]})"));
    // A success may leave isError out or send it as false; both pass.
    EXPECT_FALSE(report["listAccounts"].contains("isError") && report["listAccounts"]["isError"] == true);

    auto const& screenshot = report["screenshot"]["content"];
    // The size is settled before blocks 0 and 1 are indexed. An ASSERT leaves just this function,
    // so the calling test still goes on to its own checks.
    ASSERT_EQ(screenshot.size(), 2U) << report["screenshot"];
    EXPECT_EQ(screenshot[0]["type"], "image");
    EXPECT_EQ(screenshot[0]["mimeType"], "image/png");
    EXPECT_EQ(screenshot[0]["data"], png_payload);
    EXPECT_EQ(core::json::parse(screenshot[1]["text"].get<std::string>())["snapshotId"], "s1");

    EXPECT_EQ(report["failure"]["isError"], true);
    // The failure keeps errorCode and message, loses state, and carries the web UI's output under
    // the name observation: {"status":"stopped"} in answer() arrives as
    // "observation":{"status":"stopped"}.
    EXPECT_EQ(tool_text(report["failure"]),
        core::json::parse(R"({"errorCode":"account_not_running",)"
                          R"("message":"账号未运行","observation":{"status":"stopped"}})"));

    // -32602 is JSON-RPC's code for invalid params. The refusal is a protocol error and not a
    // result with isError, unlike the failed stop_account call above.
    EXPECT_EQ(report["invalid"]["code"], -32602);
    EXPECT_THAT(report["invalid"]["message"].get<std::string>(), HasSubstr("Missing tabId"));
    EXPECT_EQ(report["ping"], core::json::object());

    // Only the three valid calls reached the web UI, with the agent's arguments.
    auto const records = web_ui.records();
    // The refused call would make a fourth record, so the count shows that validation comes before
    // the relay. The indexes below rely on the order in which the client script makes its calls.
    ASSERT_EQ(records.size(), 3U);
    EXPECT_EQ(records[0]["tool"], "list_accounts");
    EXPECT_EQ(core::to_text(records[0]["arguments"]), R"({"search":"shop"})");
    EXPECT_EQ(records[1]["tool"], "browser_screenshot");
    EXPECT_EQ(records[2]["tool"], "stop_account");
}

// Finds the first exchange with this JSON-RPC method, or nullptr. The pointer leads into the
// report, which must outlive it. The key is read from const objects, so every exchange has to
// carry rpcMethod.
core::json const* exchange_for(core::json const& report, std::string const& rpc_method)
{
    for (auto const& exchange : report["exchanges"])
        if (exchange["rpcMethod"] == rpc_method)
            return &exchange;
    return nullptr;
}

TEST(McpSdkClient, CurrentSdkConnectsListsAndCallsThroughTheRelay)
{
    test::Gateway gateway { RelayTimings { 5s, 180s, 200ms } };
    // Declared after the gateway it is given, so it is destroyed first.
    test::ScriptedWebUi web_ui { gateway, answer };
    auto const report = run_sdk_client(gateway, "current");
    // A null report has already been explained by run_sdk_client; going on would index into
    // nothing.
    ASSERT_TRUE(report.is_object());
    expect_common_report(report, web_ui);

    // It asks for a newer version than ours and settles on ours, which it then names on every
    // request; its initialized notification is taken with 202, and its GET for an event stream
    // gets 405, which it reads as "no stream".
    auto const* initialize = exchange_for(report, "initialize");
    ASSERT_NE(initialize, nullptr) << report["exchanges"];
    // The client has to ask for something else than 2025-06-18, or the version header checked
    // below would not prove that it gave way to the server's answer.
    EXPECT_NE((*initialize)["askedVersion"], "2025-06-18");
    auto const* initialized = exchange_for(report, "notifications/initialized");
    ASSERT_NE(initialized, nullptr) << report["exchanges"];
    EXPECT_EQ((*initialized)["status"], 202);
    EXPECT_EQ((*initialized)["versionHeader"], "2025-06-18");
    // Without this flag the loop would pass just as well if the client had sent no GET at all.
    bool saw_stream_request = false;
    for (auto const& exchange : report["exchanges"]) {
        if (exchange["method"] == "GET") {
            saw_stream_request = true;
            EXPECT_EQ(exchange["status"], 405);
            EXPECT_EQ(exchange["allow"], "POST");
        }
    }
    EXPECT_TRUE(saw_stream_request) << report["exchanges"];

    EXPECT_EQ(report["schemaErrors"], core::json::array()) << "every inputSchema must compile as JSON Schema";
}

// The same calls and results as with the current SDK, but this client asks for 2025-03-26 and
// names no version on later requests, so the gateway has to serve requests that lack the header.
TEST(McpSdkClient, Sdk112NegotiatesThePreviousVersionWithoutAVersionHeader)
{
    test::Gateway gateway { RelayTimings { 5s, 180s, 200ms } };
    test::ScriptedWebUi web_ui { gateway, answer };
    auto const report = run_sdk_client(gateway, "1.12");
    ASSERT_TRUE(report.is_object());
    expect_common_report(report, web_ui);

    auto const* initialize = exchange_for(report, "initialize");
    ASSERT_NE(initialize, nullptr) << report["exchanges"];
    EXPECT_EQ((*initialize)["askedVersion"], "2025-03-26");
    // Comparing with nullptr means a JSON null, which is how the report shows a request without
    // the version header.
    for (auto const& exchange : report["exchanges"])
        EXPECT_EQ(exchange["versionHeader"], nullptr) << exchange;
}

test::CurlReply curl(test::Gateway const& gateway, std::vector<std::string> arguments)
{
    return test::send_by_curl(gateway, "/mcp", std::move(arguments));
}

// Each case is one curl run compared by status, exact body text and Allow header. Given data, curl
// sends a POST with the form content type unless a header says otherwise, which is what the 415
// case relies on; without data it sends a GET.
TEST(McpCurl, RequestsNoSdkSends)
{
    test::Gateway gateway;
    std::string const bearer = "Authorization: Bearer " + test::valid_token;
    std::string const json_type = "Content-Type: application/json";
    std::string const ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    struct Case {
        char const* name;
        std::vector<std::string> arguments;
        int status;
        std::string body;
        // Cases that leave this out expect an empty Allow value; just the 405 names a method.
        std::string allow = {};
    };
    // The two GET cases show that the token is checked before the method: 401 without it, 405 with
    // it. Faults inside the JSON-RPC message still answer 200 and put the error in the body, with
    // a null id when the request's own id cannot be used. The id true is refused, while 1.5 is a
    // number and comes back as sent.
    Case const cases[] = {
        { "valid ping", { "-H", bearer, "-H", json_type, "--data-binary", ping }, 200,
            R"({"id":1,"jsonrpc":"2.0","result":{}})" },
        { "host name",
            { "-H", "Host: localhost:" + std::to_string(gateway.port), "-H", bearer, "-H", json_type, "--data-binary",
                ping },
            403, "" },
        { "origin", { "-H", "Origin: http://evil.test", "-H", bearer, "-H", json_type, "--data-binary", ping }, 403,
            "" },
        { "lower-case scheme",
            { "-H", "Authorization: bearer " + test::valid_token, "-H", json_type, "--data-binary", ping }, 401, "" },
        { "GET without a token", {}, 401, "" },
        { "GET with a token", { "-H", bearer }, 405, "", "POST" },
        { "old protocol version",
            { "-H", bearer, "-H", json_type, "-H", "MCP-Protocol-Version: 2024-11-05", "--data-binary", ping }, 400,
            "" },
        { "form content type", { "-H", bearer, "--data-binary", ping }, 415, "" },
        { "batch", { "-H", bearer, "-H", json_type, "--data-binary", "[" + ping + "]" }, 200,
            R"({"error":{"code":-32600,"message":"Invalid request"},"id":null,"jsonrpc":"2.0"})" },
        { "boolean id",
            { "-H", bearer, "-H", json_type, "--data-binary", R"({"jsonrpc":"2.0","id":true,"method":"ping"})" }, 200,
            R"({"error":{"code":-32600,"message":"Invalid id"},"id":null,"jsonrpc":"2.0"})" },
        { "fractional id",
            { "-H", bearer, "-H", json_type, "--data-binary", R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})" }, 200,
            R"({"id":1.5,"jsonrpc":"2.0","result":{}})" },
    };
    for (auto const& c : cases) {
        // The checks below are the same lines for every case, so the trace is what names the
        // failing one.
        SCOPED_TRACE(c.name);
        auto const reply = curl(gateway, c.arguments);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
        EXPECT_EQ(reply.header("allow"), c.allow);
    }
}

} // namespace

namespace {

// The web-address rule against Node's URL (the browsers' reading) as the oracle: the same text
// must parse or fail alike, and be accepted only as http(s) with a host and no credentials.
TEST(CheckWebUrl, AgreesWithNodeUrl)
{
    std::vector<std::string> const inputs = {
        "https://a.test/x?y#z",
        "HTTP://A.TEST",
        " https://a.test/ ",
        "https:a.test",
        "http:\\\\a.test\\x",
        "http://u@a.test/",
        "http://:p@a.test/",
        "http://@a.test/",
        "http://u:@a.test/",
        "https://[::1]:8080/",
        "http://0x7f.1/",
        "http://exa%41mple.test/",
        "http://\xc3\xa9xample.test/",
        "https://a.test:99999/",
        "http://a b/",
        "http://",
        "//a.test/",
        "a.test",
        "not a url",
        "",
        "file:///etc/passwd",
        "file://host/x",
        "mailto:a@b.test",
        "javascript:alert(1)",
        "data:text/plain,x",
        "ws://a.test/",
        "ftp://a.test/",
        "blob:https://a.test/1",
    };
    // The oracle reads the inputs as one JSON array and prints the expected refusal (or "") for each.
    std::string const script = R"(
        const inputs = JSON.parse(process.argv[1]);
        const verdicts = inputs.map((text) => {
            let url;
            try { url = new URL(text); } catch { return 'Invalid URL'; }
            const web = url.protocol === 'http:' || url.protocol === 'https:';
            if (!web || url.hostname === '' || url.username !== '' || url.password !== '')
                return 'Only HTTP(S) URLs without credentials are supported';
            return '';
        });
        process.stdout.write(JSON.stringify(verdicts));
    )";
    core::ProcessOptions options;
    options.program = "/usr/bin/node";
    // With -e there is no script path in process.argv, so the first extra argument is
    // process.argv[1], where the script reads the array.
    options.arguments = { "-e", script, core::to_text(core::json(inputs)) };
    auto output = core::run_program(std::move(options), 1024 * 1024, 60s);
    ASSERT_TRUE(output) << output.error().message;
    ASSERT_TRUE(output->status.success()) << output->standard_error;
    auto const verdicts = core::json::parse(output->standard_output);
    // One verdict for each input, or the indexes below would pair the wrong texts.
    ASSERT_EQ(verdicts.size(), inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        auto const ours = check_web_url(inputs[i]);
        EXPECT_EQ(std::string(ours.value_or("")), verdicts[i].get<std::string>()) << inputs[i];
    }
}

} // namespace
