/*
 * Drives the HTTP API's translation steps directly, with no server or relay running. A path and
 * method are resolved to a route, which names a tool, the method it serves and the arguments taken
 * from the path; that route is then handed to `allowed_methods` or `read_api_arguments`, so those
 * tests resolve it first. The last step turns a tool's outcome into a status and JSON body.
 * Results are compared as JSON text, so key order and the difference between `7` and `"7"` count.
 */
#include <vk/mcp/http_api.hpp>
#include <vk/mcp/relay.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace vk::mcp;
namespace core = vk::core;

namespace {

TEST(ResolveApiRoute, MapsPathAndMethodToToolAndPathArguments)
{
    // `route_method` is the method the route serves, which may differ from the requested `method`:
    // the path is then known but the method is not. The defaults let a row without a route stop
    // after `nullptr`.
    struct Case {
        char const* path;
        char const* method;
        char const* tool; // nullptr: no route
        char const* route_method = "";
        char const* arguments = "{}";
    };
    // Segments are taken by position: in `sessions/stop` with DELETE, "stop" is the session id,
    // while in `sessions/s1/stop` it is the verb. An empty segment, as in `accounts//start`, still
    // yields an empty id. Numeric ids are unsigned 64-bit: `+7` becomes 7 and 18446744073709551615
    // fits, but one more, a minus sign, a lone `+` or an empty segment gives no route at all.
    Case const cases[] = {
        { "accounts", "GET", "list_accounts", "GET" },
        { "accounts/a1/start", "POST", "start_account", "POST", R"({"accountId":"a1"})" },
        { "sessions", "POST", "start_browser_session", "POST" },
        { "sessions", "PUT", "list_browser_sessions", "GET" },
        { "sessions/stop", "DELETE", "stop_browser_session", "DELETE", R"({"sessionId":"stop"})" },
        { "sessions/s1/stop", "POST", "stop_browser_session", "POST", R"({"sessionId":"s1"})" },
        { "contents/c1", "PATCH", "update_content", "PATCH", R"({"contentId":"c1"})" },
        { "contents/c1", "DELETE", "get_content", "GET", R"({"contentId":"c1"})" },
        { "contents/c1/archive", "POST", "archive_content", "POST", R"({"contentId":"c1"})" },
        { "automation/scripts/validate", "GET", "validate_automation_script", "POST" },
        { "automation/scripts/x", "PATCH", "update_automation_script", "PATCH", R"({"scriptId":"x"})" },
        { "automation/scripts/x/runs", "POST", "run_automation_script", "POST", R"({"scriptId":"x"})" },
        { "automation/runs/r", "GET", "get_automation_run", "GET", R"({"runId":"r"})" },
        { "accounts//start", "POST", "start_account", "POST", R"({"accountId":""})" },
        { "accounts/a/browser/snapshot", "GET", "browser_snapshot", "GET", R"({"accountId":"a"})" },
        { "sessions/s/browser/tabs", "GET", "browser_tabs", "GET", R"({"action":"list","sessionId":"s"})" },
        { "accounts/a/browser/tabs/+7/close", "POST", "browser_tabs", "POST",
            R"({"accountId":"a","action":"close","tabId":7})" },
        { "accounts/a/browser/tabs/0/back", "POST", "browser_tabs", "POST",
            R"({"accountId":"a","action":"back","tabId":0})" },
        { "accounts/a/browser/downloads/18446744073709551615", "GET", "browser_downloads", "GET",
            R"({"accountId":"a","action":"get","downloadId":18446744073709551615})" },
        { "accounts/a/browser/downloads/3/wait", "POST", "browser_downloads", "POST",
            R"({"accountId":"a","action":"wait","downloadId":3})" },
        { "accounts/a/browser/dialog/dismiss", "POST", "browser_dialog", "POST",
            R"({"accountId":"a","action":"dismiss"})" },
        { "accounts/a/browser/double-click", "POST", "browser_action", "POST",
            R"({"accountId":"a","action":"double_click"})" },
        { "accounts/a/browser/double_click", "POST", "browser_action", "POST",
            R"({"accountId":"a","action":"double_click"})" },
        // No route.
        { "docs/", "GET", nullptr },
        { "accounts/", "GET", nullptr },
        { "accounts/a", "GET", nullptr },
        { "media/x", "POST", nullptr },
        { "accounts/a/browser", "GET", nullptr },
        { "accounts/a/browser/Click", "POST", nullptr },
        { "accounts/a/browser/tabs/-1/close", "POST", nullptr },
        { "accounts/a/browser/tabs/x/close", "POST", nullptr },
        { "accounts/a/browser/tabs//close", "POST", nullptr },
        { "accounts/a/browser/tabs/+/close", "POST", nullptr },
        { "accounts/a/browser/tabs/18446744073709551616/close", "POST", nullptr },
        { "accounts/a/browser/tabs/1/open", "POST", nullptr },
        { "accounts/a/browser/a/b/c/d", "POST", nullptr },
        { "Accounts", "GET", nullptr },
    };
    for (auto const& c : cases) {
        // The rows have no names, so method and path identify a failing one.
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        auto const route = resolve_api_route(c.path, c.method);
        // A mismatch ends the test here. Past this check a present route implies a non-null
        // `c.tool`, which the text comparison below depends on.
        ASSERT_EQ(route.has_value(), c.tool != nullptr);
        if (!route)
            continue;
        EXPECT_EQ(route->tool, c.tool);
        EXPECT_EQ(route->method, c.route_method);
        EXPECT_EQ(core::to_text(route->pathArguments), c.arguments);
    }
}

TEST(ResolveApiRoute, NamesTheAllowedMethodsOfAPath)
{
    // `allowed` is the finished list as one text, so the order of the methods and the ", " between
    // them are part of the expectation.
    struct Case {
        char const* path;
        char const* method;
        char const* allowed;
    };
    // `sessions` with PUT resolves to the GET route, yet the list names POST too, so it covers the
    // path and not just the route found. Methods are case-sensitive: `post` on `accounts` counts
    // as a wrong method.
    Case const cases[] = {
        { "sessions", "PUT", "GET, POST" },
        { "sessions/s1", "GET", "DELETE" },
        { "contents/c1", "DELETE", "GET, PATCH" },
        { "automation/scripts/x", "DELETE", "GET, PATCH" },
        { "contents/c1/copy", "GET", "POST" },
        { "automation/scripts/validate", "GET", "POST" },
        { "accounts", "post", "GET" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        auto const route = resolve_api_route(c.path, c.method);
        ASSERT_TRUE(route);
        // This difference is how a caller recognises a known path asked with the wrong method,
        // since `resolve_api_route` returns a value in both situations.
        EXPECT_NE(route->method, c.method);
        EXPECT_EQ(allowed_methods(c.path, *route), c.allowed);
    }
}

TEST(ReadApiArguments, TypesQueryValuesByTheToolSchemaAndReadsJsonBodies)
{
    // An empty `content_type` means the request has no such header, which differs from a header
    // with the wrong type.
    struct Case {
        char const* name;
        char const* path;
        char const* method;
        char const* query;
        char const* body;
        std::optional<std::string_view> content_type;
        char const* arguments; // or the refusal "status code message"
    };
    // The tool's schema decides the type: in the first row `offset=24` becomes a number while
    // `search=123` stays a text. A value that doesn't parse is passed on as text and not refused.
    // In the form decoding row `+` is a blank, `%2B` a plus, the empty pair between `&&` is
    // skipped and the invalid byte `%FF` becomes U+FFFD. The click row is refused because its path
    // already supplies `action`.
    Case const cases[] = {
        { "typed GET values", "contents", "GET", "archived=true&offset=24&search=123&kind=", "", {},
            R"({"archived":true,"kind":"","offset":24,"search":"123"})" },
        { "values that are no JSON stay texts", "accounts/a/browser/snapshot", "GET", "tabId=abc", "", {},
            R"({"accountId":"a","tabId":"abc"})" },
        { "fraction and empty", "contents", "GET", "offset=1.5&archived=", "", {}, R"({"archived":"","offset":1.5})" },
        { "form decoding", "accounts", "GET", "search=a+b%2Bc%E4%B8%AD&&cursor=%FF", "", {},
            "{\"cursor\":\"\xEF\xBF\xBD\",\"search\":\"a b+c\xE4\xB8\xAD\"}" },
        { "duplicate", "accounts/a/browser/snapshot", "GET", "tabId=2&tabId=3", "", {},
            "400 invalid_arguments Duplicate query parameter" },
        { "path argument in query", "accounts/a/browser/snapshot", "GET", "accountId=b", "", {},
            "400 invalid_arguments Path parameters must not be repeated in the payload" },
        { "GET with body", "accounts", "GET", "", "{}", {},
            "400 invalid_arguments GET parameters must be in the query string" },
        { "write with query", "sessions", "POST", "x=1", "", {},
            "400 invalid_arguments Use a JSON body for write parameters" },
        { "empty write body", "accounts/a/start", "POST", "", "", {}, R"({"accountId":"a"})" },
        { "path argument in body", "accounts/a/start", "POST", "", R"({"accountId":"a"})", "application/json",
            "400 invalid_arguments Path parameters must not be repeated in the payload" },
        { "action in body", "accounts/a/browser/click", "POST", "", R"({"action":"click"})", "application/json",
            "400 invalid_arguments Path parameters must not be repeated in the payload" },
        { "plain text body", "sessions", "POST", "", "{}", "text/plain",
            "415 unsupported_media_type Content-Type must be application/json" },
        { "JSON with charset", "sessions", "POST", "", R"( {"headless":true} )", "Application/JSON ; charset=utf-8",
            R"({"headless":true})" },
        { "array body", "sessions", "POST", "", "[]", "application/json", "400 invalid_json Expected a JSON object" },
        { "null body", "sessions", "POST", "", "null", "application/json", "400 invalid_json Expected a JSON object" },
        { "unfinished body", "sessions", "POST", "", "{\"a\":", "application/json",
            "400 invalid_json Expected a JSON object" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const route = resolve_api_route(c.path, c.method);
        // Refusal rows need a route as well; what they test goes wrong later, while the arguments
        // are read.
        ASSERT_TRUE(route);
        auto const read = read_api_arguments(*route, c.query, c.body, c.content_type);
        // Success and refusal are folded into one text so that a single comparison serves both. A
        // wrong media type, for example, reads "415 unsupported_media_type Content-Type must be
        // application/json".
        auto const shown = read
            ? core::to_text(*read)
            : std::to_string(read.error().status) + " " + std::string(read.error().code) + " " + read.error().message;
        EXPECT_EQ(shown, c.arguments);
    }
}

TEST(IsJsonContentType, AcceptsOnlyExactlyApplicationJson)
{
    EXPECT_TRUE(is_json_content_type("application/json"));
    // Leading blanks, letter case and parameters after the semicolon don't matter.
    EXPECT_TRUE(is_json_content_type(" APPLICATION/JSON;charset=utf-8"));
    EXPECT_FALSE(is_json_content_type(std::nullopt));
    // A matching prefix isn't enough: the media type has to end where "application/json" ends.
    EXPECT_FALSE(is_json_content_type("application/json-patch+json"));
    EXPECT_FALSE(is_json_content_type("application/jsonx"));
    EXPECT_FALSE(is_json_content_type("text/json"));
}

TEST(ApiOutcomeReply, MapsOutcomesToStatusesAndBodies)
{
    // `outcome` keeps insertion order, which lets the first row show that the output's keys are
    // not sorted on the way: `b` stays before `a`.
    struct Case {
        core::ordered_json outcome;
        unsigned status;
        char const* body;
    };
    // Busy, unavailable and unknown results have statuses of their own; `element_not_found` gets
    // 422. A failure without code or message falls back to `unknown_result` and a fixed text, and
    // so does an outcome that is no object, even the bare text "finished". In the braces, pairs
    // led by a text form an object while `{ 1 }` is an array, hence `"observation":[1]`.
    Case const cases[] = {
        { { { "state", "finished" }, { "output", { { "b", 1 }, { "a", 2 } } } }, 200, R"({"data":{"b":1,"a":2}})" },
        { { { "state", "finished" } }, 200, R"({"data":null})" },
        { tool_error_result("desktop_busy", "x"), 409,
            R"({"error":{"code":"desktop_busy","message":"x","observation":null}})" },
        { tool_error_result("desktop_unavailable", "y"), 503,
            R"({"error":{"code":"desktop_unavailable","message":"y","observation":null}})" },
        { tool_error_result("unknown_result", "z"), 504,
            R"({"error":{"code":"unknown_result","message":"z","observation":null}})" },
        { { { "state", "failed" }, { "errorCode", "element_not_found" }, { "message", "" }, { "output", { 1 } } }, 422,
            R"({"error":{"code":"element_not_found","message":"","observation":[1]}})" },
        { { { "state", "failed" } }, 504,
            R"({"error":{"code":"unknown_result","message":"操作失败","observation":null}})" },
        { "finished", 504, R"({"error":{"code":"unknown_result","message":"操作失败","observation":null}})" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(core::to_text(c.outcome));
        auto const reply = api_outcome_reply(c.outcome);
        EXPECT_EQ(reply.result_int(), c.status);
        EXPECT_EQ(reply.body(), c.body);
        // Error replies carry the same content type as successful ones.
        EXPECT_EQ(reply[boost::beast::http::field::content_type], "application/json");
    }
}

} // namespace
