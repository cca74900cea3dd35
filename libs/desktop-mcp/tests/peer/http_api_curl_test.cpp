// The HTTP JSON API driven by curl, and the API document's own shell examples run against the
// gateway, with a scripted web UI answering the relayed calls.

#include "gateway_peers.hpp"

#include <vk/mcp/http_api.hpp>
#include <vk/mcp/relay.hpp>

#include <vk/core/files.hpp>
#include <vk/core/process.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace core = vk::core;
using namespace vk::mcp;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace {

std::string const account = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Given out by answer() for a started session, so later calls carrying it show that a script
// really read it from the reply.
std::string const session = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// The output given here comes back to the HTTP caller under "data" with status 200.
core::ordered_json finished(core::ordered_json output)
{
    return { { "state", "finished" }, { "output", std::move(output) } };
}

// The web UI's answers: "stop_account" fails with a code, "copy_content" fails without one,
// "start_browser_session" gives a session id, "list_automation_runs" pages twice, anything else
// echoes the tool and its arguments.
core::ordered_json answer(core::ordered_json const& record)
{
    // Runs on the scripted web UI's thread, so it touches nothing but its record and constants.
    auto const tool = record.at("tool").get<std::string>();
    auto const& arguments = record.at("arguments");
    // The caller sees this as a 422, with errorCode as "code" and output as "observation".
    if (tool == "stop_account")
        return { { "state", "failed" }, { "errorCode", "account_busy" }, { "message", "账号正在使用" },
            { "output", { { "step", 2 } } } };
    // With no code the outcome counts as unknown: the caller gets 504, "unknown_result", a default
    // message and a null observation.
    if (tool == "copy_content")
        return { { "state", "failed" } };
    if (tool == "start_browser_session")
        return finished({ { "sessionId", session } });
    // A call without a cursor gets r1, r2 and the cursor "c2"; a call with any cursor gets r3 and
    // an empty nextCursor, which marks the last page.
    if (tool == "list_automation_runs")
        return arguments.contains("cursor")
            ? finished({ { "items", { { { "runId", "r3" } } } }, { "nextCursor", "" } })
            : finished({ { "items", { { { "runId", "r1" } }, { { "runId", "r2" } } } }, { "nextCursor", "c2" } });
    return finished({ { "tool", tool }, { "arguments", arguments } });
}

// The calls the web UI got, each as "<tool> <arguments>".
std::vector<std::string> calls(test::ScriptedWebUi& web_ui)
{
    std::vector<std::string> out;
    // The arguments are printed with their keys in the order the gateway sent them, so the
    // expected strings depend on that order.
    for (auto const& record : web_ui.records())
        out.push_back(record["tool"].get<std::string>() + " " + core::to_text(record["arguments"]));
    return out;
}

// A request to the API, with the valid token unless told otherwise.
test::CurlReply curl(
    test::Gateway const& gateway, std::string const& path, std::vector<std::string> arguments, bool with_token = true)
{
    // A case that sends an Authorization header of its own must turn this off, or curl would send
    // two.
    if (with_token)
        arguments.insert(arguments.begin(), { "-H", "Authorization: Bearer " + test::valid_token });
    return test::send_by_curl(gateway, "/api/v1/" + path, std::move(arguments));
}

TEST(HttpApiCurl, AnswersEveryStatusOfTheApi)
{
    test::Gateway gateway;
    // Declared after the gateway so that it is destroyed first: its thread uses the gateway until
    // it is joined.
    test::ScriptedWebUi web_ui { gateway, answer };
    std::string const json = "Content-Type: application/json";
    auto const big_body = gateway.folder / "big.json";
    // 512 KiB is 524,288 bytes, so this file is one byte over the limit.
    ASSERT_TRUE(core::replace_file_atomically(big_body, std::string(524'289, ' ')));
    struct Case {
        char const* name;
        std::string path;
        std::vector<std::string> arguments;
        int status;
        std::string body;
        // Empty means the reply must have no Allow header, since header() gives an empty string
        // for a missing one.
        std::string allow = {};
        bool with_token = true;
    };
    // Bodies are compared byte for byte, key order included. In "typed query" the text tabId=2
    // must arrive as the number 2. In "action route" the path's double-click becomes the action
    // "double_click", and ref comes back ahead of snapshotId although it was sent after it. Cases
    // with -d name no method because curl then sends POST. The oversized body is answered in plain
    // text, unlike the JSON errors of the other cases.
    Case const cases[] = {
        { "finished", "accounts/" + account + "/start", { "-X", "POST" }, 200,
            R"({"data":{"tool":"start_account","arguments":{"accountId":")" + account + R"("}}})" },
        { "typed query", "sessions/" + session + "/browser/snapshot?tabId=2", {}, 200,
            R"({"data":{"tool":"browser_snapshot","arguments":{"sessionId":")" + session + R"(","tabId":2}}})" },
        { "action route", "accounts/" + account + "/browser/double-click",
            { "-H", json, "-d", R"({"snapshotId":"s","ref":"f0:e1"})" }, 200,
            R"({"data":{"tool":"browser_action","arguments":{"accountId":")" + account
                + R"(","action":"double_click","ref":"f0:e1","snapshotId":"s"}}})" },
        { "tool failure", "accounts/" + account + "/stop", { "-X", "POST" }, 422,
            R"({"error":{"code":"account_busy","message":"账号正在使用","observation":{"step":2}}})" },
        { "failure without a code", "contents/" + account + "/copy", { "-X", "POST" }, 504,
            R"({"error":{"code":"unknown_result","message":"操作失败","observation":null}})" },
        { "repeated path argument", "accounts/" + account + "/start", { "-H", json, "-d", R"({"accountId":"x"})" }, 400,
            R"({"error":{"code":"invalid_arguments","message":"Path parameters must not be repeated in the payload"}})" },
        { "validator", "accounts/" + account + "/browser/snapshot?tabId=abc", {}, 400,
            R"({"error":{"code":"invalid_arguments","message":"Invalid browser arguments"}})" },
        { "not JSON", "sessions", { "-H", json, "-d", "[]" }, 400,
            R"({"error":{"code":"invalid_json","message":"Expected a JSON object"}})" },
        { "plain text", "sessions", { "-H", "Content-Type: text/plain", "-d", "{}" }, 415,
            R"({"error":{"code":"unsupported_media_type","message":"Content-Type must be application/json"}})" },
        { "unknown path", "docs/", {}, 404, R"({"error":{"code":"not_found","message":"Unknown endpoint"}})" },
        { "wrong method", "sessions", { "-X", "PUT" }, 405,
            R"({"error":{"code":"method_not_allowed","message":"不支持的 HTTP 方法"}})", "GET, POST" },
        { "HEAD of docs", "docs", { "--head" }, 405, "", "GET" },
        { "query on docs", "docs?x=1", {}, 400,
            R"({"error":{"code":"invalid_arguments","message":"Unexpected query parameter"}})" },
        { "origin", "accounts", { "-H", "Origin: http://127.0.0.1" }, 403,
            R"({"error":{"code":"forbidden","message":"请检查本机连接地址、凭据和桌面登录状态"}})" },
        { "lower-case scheme", "accounts", { "-H", "Authorization: bearer " + test::valid_token }, 401,
            R"({"error":{"code":"unauthorized","message":"请检查本机连接地址、凭据和桌面登录状态"}})", "", false },
        { "another identity's token", "accounts", { "-H", "Authorization: Bearer " + test::other_identity_token }, 401,
            R"({"error":{"code":"unauthorized","message":"请检查本机连接地址、凭据和桌面登录状态"}})", "", false },
        { "body over 512 KiB", "sessions", { "-H", json, "--data-binary", "@" + big_body.string() }, 413,
            "request body too large" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const reply = curl(gateway, c.path, c.arguments, c.with_token);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
        // Names are given in lower case because header() lowers the reply's head but not the name
        // it looks for.
        EXPECT_EQ(reply.header("allow"), c.allow);
    }
    // The port and token are right here, so the 403 comes from the host name alone.
    auto const host = curl(gateway, "accounts", { "-H", "Host: localhost:" + std::to_string(gateway.port) });
    EXPECT_EQ(host.status, 403);

    // A bare "?" counts as no query and still gets the document, while "docs?x=1" above is
    // refused.
    for (auto const* path : { "docs", "docs?" }) {
        auto const document = curl(gateway, path, {});
        EXPECT_EQ(document.status, 200);
        EXPECT_EQ(document.body, http_api_document());
        EXPECT_EQ(document.header("content-type"), "text/markdown; charset=utf-8");
        EXPECT_EQ(document.header("content-disposition"), "attachment; filename=\"vellumkite-http-api.md\"");
        EXPECT_EQ(document.header("cache-control"), "no-store");
    }
}

// The shell block of a section of the document, without its lines that set the three variables.
std::string shell_block(std::string_view section_heading)
{
    std::string const document(http_api_document());
    auto const section = document.find(section_heading);
    // Seven is the length of the opening fence: three backticks, "sh" and CRLF. The script starts
    // right behind it.
    auto const start = document.find("```sh\r\n", section) + 7;
    auto const end = document.find("```\r\n", start);
    std::string script;
    std::string_view rest(document.data() + start, end - start);
    while (!rest.empty()) {
        auto const line_end = rest.find("\r\n");
        auto const line = rest.substr(0, line_end);
        // The document's sample values are left out so that those set by the test stay in force.
        // Lines are joined with a plain newline because bash would take a carriage return as part
        // of a word.
        if (!line.starts_with("export VELLUMKITE_"))
            script.append(line).append("\n");
        rest.remove_prefix(line_end + 2);
    }
    return script;
}

TEST(HttpApiCurl, TheDocumentsOwnExamplesWork)
{
    test::Gateway gateway;
    test::ScriptedWebUi web_ui { gateway, answer };
    auto run = [&](std::string const& script) {
        core::ProcessOptions options;
        options.program = "/bin/bash";
        // Any failing command, unset variable or failing part of a pipe ends the script with an
        // error, so a broken example cannot pass unnoticed.
        options.arguments = { "-euo", "pipefail", "-c", script };
        // The example saves the downloaded document under a relative name, and the test reads it
        // back from this folder.
        options.working_directory = gateway.folder.path();
        // Stands in for the export lines that shell_block() drops. The no_proxy entry keeps curl
        // from sending these local calls through a proxy set on the machine.
        options.environment_additions = { { "VELLUMKITE_BASE_URL", "http://" + gateway.host() + "/api/v1" },
            { "VELLUMKITE_TOKEN", test::valid_token }, { "VELLUMKITE_ACCOUNT_ID", account }, { "no_proxy", "*" } };
        auto output = core::run_program(options, 1 << 20, 120s);
        EXPECT_TRUE(output && output->status.success()) << (output ? output->standard_error : output.error().message);
        return output ? output->standard_output : std::string();
    };

    run(shell_block("## 调用示例"));
    EXPECT_EQ(core::read_file(gateway.folder / "vellumkite-http-api.md", 1 << 20).value_or(""), http_api_document());
    // Fetching the document is not relayed, so it is missing from this list. The session id in the
    // last two calls is the one answer() gave out. The check comes before the paging script, whose
    // calls would be added to the same records.
    EXPECT_THAT(calls(web_ui),
        ::testing::ElementsAre("list_accounts {}", "start_account {\"accountId\":\"" + account + "\"}",
            "browser_snapshot {\"accountId\":\"" + account + "\"}",
            "browser_action {\"accountId\":\"" + account
                + "\",\"action\":\"click\",\"ref\":\"f0:e17\",\"snapshotId\":\"snap_123\"}",
            ::testing::StartsWith("start_browser_session {\"environmentOs\":\"windows\",\"headless\":true"),
            "browser_snapshot {\"sessionId\":\"" + session + "\"}",
            "stop_browser_session {\"sessionId\":\"" + session + "\"}"));

    // The paging loop of the runs section prints every item of every page.
    EXPECT_EQ(
        run(shell_block("`GET /automation/runs` —")), "{\"runId\":\"r1\"}\n{\"runId\":\"r2\"}\n{\"runId\":\"r3\"}\n");
}

} // namespace
