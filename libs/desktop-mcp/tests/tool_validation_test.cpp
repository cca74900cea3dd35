/*
 * Drives the tool-call validator, the schema matcher and the key grammar through tables of literal
 * inputs. Most tests list Case rows and hand them to check, which parses the argument text, runs
 * the validator and compares the outcome with the expected error text or with acceptance. Many
 * rows come in near pairs, one just inside a limit and one just outside, so a limit that moves by
 * one shows up at once. The later tests skip the tool layer and call matches_schema and
 * is_supported_key directly. Rows share only constants, so their order does not matter.
 */
#include <vk/mcp/tool_validation.hpp>

#include <gtest/gtest.h>

#include <string>

namespace core = vk::core;
using namespace vk::mcp;
namespace texts = vk::mcp::validation_texts;

namespace {

// Arguments come from the parser, as they do from an agent: whole numbers as unsigned literals.
core::json parse(std::string const& text)
{
    // Going through text keeps the way a number was written: 1, 1.0 and -0 reach the validator as
    // different kinds of number, which values built in C++ could blur.
    auto parsed = core::parse_json(text, 1 << 20);
    // ASSERT_ macros return without a value and so cannot be used here; the failure is recorded
    // and the function goes on. Without this check a typo in a row that expects a refusal could
    // pass unnoticed, because the fallback below is refused too.
    EXPECT_TRUE(parsed) << text;
    // The fallback avoids dereferencing an empty result. A default json value is null, so the
    // caller still gets something it can hand to the validator.
    return parsed ? std::move(*parsed) : core::json();
}

// The count is in pieces, not bytes: 1700 copies of a three-byte character make 5100 bytes. A
// count of 0 gives an empty string.
std::string repeat(std::string const& piece, std::size_t count)
{
    std::string out;
    for (std::size_t i = 0; i < count; ++i)
        out += piece;
    return out;
}

// Wraps the text as a JSON string without escaping anything, so a quote, backslash or control
// character in it would break the JSON. The callers pass only letters and UTF-8 bytes.
std::string quoted(std::string const& text)
{
    return "\"" + text + "\"";
}

// A macro rather than a constant, because the rows rely on the compiler joining adjacent literals,
// raw ones included. It carries no JSON quotes, which lets a row put braces or a urn:uuid: prefix
// around the digits inside its own quotes.
#define ID "6f1c2a34-5b6d-4e7f-8a9b-0c1d2e3f4a5b"
// One JSON member without the outer braces. A row adds those and any commas itself, so "{" ACCOUNT
// "}" becomes an object with the single member accountId.
#define ACCOUNT "\"accountId\": \"" ID "\""
// Holds the same UUID as ACCOUNT. The two differ in the member name alone, so the rows on targets
// test which members are present and not their values.
#define SESSION "\"sessionId\": \"" ID "\""
// Already contains ACCOUNT, so a row that uses it has its one browser target. Adding SESSION makes
// two targets, as the "locator with two targets" row does on purpose.
#define ELEMENT ACCOUNT ", \"snapshotId\": \"s1\", \"ref\": \"e1\""

// One row of a table: a call and its outcome. Members are filled by position, so a new field in
// the middle would shift the existing rows.
struct Case {
    char const* name;
    char const* tool;
    // JSON text, owned as a string because some rows join it at run time with quoted, repeat or
    // the lambdas of a test. It is parsed in check and not while the table is built, so a
    // malformed row is reported under its own name.
    std::string arguments;
    // Empty means the call is accepted. Otherwise it is the exact error text, which also pins down
    // which rule answers when a call breaks several. The view does not own its characters, so it
    // has to refer to text that outlives the table.
    std::optional<std::string_view> expected;
};

// Runs one row. Its expectations are non-fatal, so a failing row does not keep the later ones from
// running.
void check(Case const& c)
{
    // Set before parse is called, so a parse failure carries the row name as well. The trace ends
    // when the function returns and does not leak into the next row.
    SCOPED_TRACE(c.name);
    auto const result = validate_tool_call(c.tool, parse(c.arguments));
    // An empty optional equals only another empty one. A call refused for the wrong reason
    // therefore fails here just like a call that was wrongly accepted.
    EXPECT_EQ(result, c.expected) << c.tool << " " << c.arguments;
}

// Lets the rows read as accepted or refused; it is the empty optional that check compares with.
std::optional<std::string_view> const ok = std::nullopt;

// Fixes the order of the checks: tool name first, then the shape of the arguments, then member
// types, then required members, then the account id. With "nope" and 5 both the name and the
// arguments are wrong, and the name is reported.
TEST(ValidateToolCall, NamesAndPlainTextRules)
{
    // The same bad id "acc-1" gives two different texts: start_account refuses it in its schema
    // with the general text, while stop_account gets past the schema and fails a later check with
    // its own. An empty accountId counts as missing, but a number in its place is a type error.
    Case const cases[] = {
        { "unknown name, arguments not looked at", "nope", "5", texts::unknown_tool },
        { "names are exact", "List_accounts", "{}", texts::unknown_tool },
        { "empty name", "", "{}", texts::unknown_tool },
        { "no arguments", "list_accounts", "{}", ok },
        { "numeric search", "list_accounts", R"({"search": 5})", texts::invalid_tool_arguments },
        { "member outside the properties", "list_accounts", R"({"other": "x"})", texts::invalid_tool_arguments },
        { "null member", "list_accounts", R"({"cursor": null})", texts::invalid_tool_arguments },
        { "null arguments", "list_accounts", "null", texts::not_an_object },
        { "array arguments", "list_accounts", "[]", texts::not_an_object },
        // Plain texts are capped in bytes, not characters.
        { "5000 ASCII bytes", "list_accounts", R"({"search": )" + quoted(repeat("a", 5000)) + "}", ok },
        { "5001 ASCII bytes", "list_accounts", R"({"search": )" + quoted(repeat("a", 5001)) + "}",
            texts::invalid_tool_arguments },
        { "1700 CJK characters are 5100 bytes", "list_accounts",
            R"({"search": )" + quoted(repeat("\xe5\xad\x97", 1700)) + "}", texts::invalid_tool_arguments },
        { "stop without accountId", "stop_account", "{}", texts::missing_required },
        { "stop with an empty accountId", "stop_account", R"({"accountId": ""})", texts::missing_required },
        { "stop with a number checks the type first", "stop_account", R"({"accountId": 5})",
            texts::invalid_tool_arguments },
        { "stop with a non-UUID", "stop_account", R"({"accountId": "acc-1"})", texts::invalid_account_id },
        { "stop with a braced UUID", "stop_account", R"({"accountId": "{)" ID R"(}"})", ok },
        { "start's schema carries the UUID format", "start_account", R"({"accountId": "acc-1"})",
            texts::invalid_tool_arguments },
        { "start with headless", "start_account", "{" ACCOUNT R"(, "headless": true})", ok },
    };
    for (auto const& c : cases)
        check(c);
}

// A browser call names exactly one target, an account or a session. Presence is what counts, so a
// null accountId is not treated as absent. Some actions also need an id: select wants tabId,
// accept wants dialogId and wait wants downloadId, while list and inspect pass without one.
TEST(ValidateToolCall, BrowserTargetRules)
{
    // Zero is judged per member: tabId 0 is refused but downloadId 0 is accepted. An action known
    // to a different tool, such as wait_for given to browser_tabs, gets the general browser text.
    // get_element_locator follows the same one-target rule but answers with the general tool text.
    Case const cases[] = {
        { "both targets", "browser_snapshot", "{" ACCOUNT ", " SESSION "}", texts::invalid_browser_arguments },
        { "no target", "browser_snapshot", "{}", texts::invalid_browser_arguments },
        { "accountId not a UUID although the schema allows it", "browser_snapshot", R"({"accountId": "acc-1"})",
            texts::invalid_browser_arguments },
        { "null target counts as present", "browser_snapshot", R"({"accountId": null})",
            texts::invalid_browser_arguments },
        { "account target", "browser_snapshot", "{" ACCOUNT "}", ok },
        { "session target as a URN", "browser_screenshot", R"({"sessionId": "urn:uuid:)" ID R"(", "tabId": 2})", ok },
        { "tabId 0", "browser_screenshot", "{" SESSION R"(, "tabId": 0})", texts::invalid_browser_arguments },
        { "select without tabId", "browser_tabs", "{" ACCOUNT R"(, "action": "select"})", texts::missing_tab_id },
        { "list needs no tabId", "browser_tabs", "{" ACCOUNT R"(, "action": "list"})", ok },
        { "close with tabId", "browser_tabs", "{" ACCOUNT R"(, "action": "close", "tabId": 3})", ok },
        { "another tool's action", "browser_tabs", "{" ACCOUNT R"(, "action": "wait_for"})",
            texts::invalid_browser_arguments },
        { "accept without dialogId", "browser_dialog", "{" ACCOUNT R"(, "action": "accept"})",
            texts::missing_dialog_id },
        { "inspect", "browser_dialog", "{" ACCOUNT R"(, "action": "inspect"})", ok },
        { "wait without downloadId", "browser_downloads", "{" SESSION R"(, "action": "wait"})",
            texts::missing_download_id },
        { "get download 0", "browser_downloads", "{" SESSION R"(, "action": "get", "downloadId": 0})", ok },
        { "inspect is not a downloads action", "browser_downloads", "{" SESSION R"(, "action": "inspect"})",
            texts::invalid_browser_arguments },
        { "locator with one target", "get_element_locator", "{" ELEMENT "}", ok },
        { "locator with two targets", "get_element_locator", "{" ELEMENT ", " SESSION "}",
            texts::invalid_tool_arguments },
        { "locator without target", "get_element_locator", R"({"snapshotId": "s", "ref": "e"})",
            texts::invalid_tool_arguments },
    };
    for (auto const& c : cases)
        check(c);
}

// Two layers of refusal are told apart. A wrong target, an unknown action or a value out of range
// gives invalid_browser_arguments; members that do not fit the chosen action give
// invalid_action_arguments. Keys, URLs, media ids and wait values have texts of their own.
TEST(ValidateToolCall, BrowserActionRules)
{
    // An empty value depends on the action: fill and type_text accept it, and so does waiting for
    // value_equals, but text_visible and element_visible refuse it. Scroll takes a direction, an
    // element or both, yet a distance without a direction is refused even with an element. For
    // click_at, y = 100000 passes and 100001 does not.
    Case const cases[] = {
        { "click with timeoutMs and frame 0", "browser_action",
            "{" ELEMENT R"(, "action": "click", "timeoutMs": 25000, "frameId": 0})", ok },
        { "click with value", "browser_action", "{" ELEMENT R"(, "action": "click", "value": "x"})",
            texts::invalid_action_arguments },
        { "click with an empty ref", "browser_action",
            "{" ACCOUNT R"(, "action": "click", "snapshotId": "s", "ref": ""})", texts::invalid_action_arguments },
        { "click without a target", "browser_action", R"({"action": "click", "snapshotId": "s", "ref": "e"})",
            texts::invalid_browser_arguments },
        { "a tabs action", "browser_action", "{" ACCOUNT R"(, "action": "list"})", texts::invalid_browser_arguments },
        { "no action", "browser_action", "{" ACCOUNT "}", texts::invalid_browser_arguments },
        { "fill with an empty value clears", "browser_action", "{" ELEMENT R"(, "action": "fill", "value": ""})", ok },
        { "type_text slowly with an empty value", "browser_action",
            "{" ELEMENT R"(, "action": "type_text", "value": "", "slowly": true})", ok },
        { "fill without value", "browser_action", "{" ELEMENT R"(, "action": "fill"})",
            texts::invalid_action_arguments },
        { "scroll with distance only", "browser_action", "{" ELEMENT R"(, "action": "scroll", "distance": 5})",
            texts::invalid_action_arguments },
        { "scroll the page", "browser_action", "{" ACCOUNT R"(, "action": "scroll", "direction": "down"})", ok },
        { "scroll a container", "browser_action",
            "{" ELEMENT R"(, "action": "scroll", "direction": "up", "distance": 10000})", ok },
        { "scroll to an element", "browser_action", "{" ELEMENT R"(, "action": "scroll"})", ok },
        { "select one value", "browser_action", "{" ELEMENT R"(, "action": "select_option", "value": "a"})", ok },
        { "select values and value", "browser_action",
            "{" ELEMENT R"(, "action": "select_option", "values": ["a"], "value": "b"})",
            texts::invalid_action_arguments },
        { "upload with mediaId and mediaIds", "browser_action",
            "{" ELEMENT R"(, "action": "upload", "mediaIds": [")" ID R"("], "mediaId": ")" ID R"("})",
            texts::invalid_action_arguments },
        { "upload a non-UUID mediaId", "browser_action",
            "{" ELEMENT R"(, "action": "upload", "mediaId": "/etc/passwd"})", texts::invalid_media_id },
        { "upload mediaIds", "browser_action", "{" ELEMENT R"(, "action": "upload", "mediaIds": [")" ID R"("]})", ok },
        { "empty mediaIds", "browser_action", "{" ELEMENT R"(, "action": "upload", "mediaIds": []})",
            texts::invalid_browser_arguments },
        { "drag needs targetRef", "browser_action", "{" ELEMENT R"(, "action": "drag"})",
            texts::invalid_action_arguments },
        { "click_at", "browser_action",
            "{" ACCOUNT R"(, "action": "click_at", "snapshotId": "s", "x": 0, "y": 100000})", ok },
        { "click_at beyond the viewport range", "browser_action",
            "{" ACCOUNT R"(, "action": "click_at", "snapshotId": "s", "x": 0, "y": 100001})",
            texts::invalid_browser_arguments },
        { "wheel", "browser_action",
            "{" ACCOUNT R"(, "action": "wheel", "snapshotId": "s", "x": 1, "y": 2, "direction": "left"})", ok },
        { "wait for text with an empty value", "browser_action",
            "{" ACCOUNT R"(, "action": "wait_for", "condition": "text_visible", "value": ""})",
            texts::empty_wait_value },
        { "wait for an empty value_equals", "browser_action",
            "{" ELEMENT R"(, "action": "wait_for", "condition": "value_equals", "value": ""})", ok },
        { "value_equals without value", "browser_action",
            "{" ELEMENT R"(, "action": "wait_for", "condition": "value_equals"})", texts::missing_wait_value },
        { "checked without checked", "browser_action", "{" ELEMENT R"(, "action": "wait_for", "condition": "checked"})",
            texts::missing_wait_value },
        { "element condition with an empty value", "browser_action",
            "{" ELEMENT R"(, "action": "wait_for", "condition": "element_visible", "value": ""})",
            texts::empty_wait_value },
        { "navigation without snapshotId", "browser_action",
            "{" ACCOUNT R"(, "action": "wait_for", "condition": "navigation"})", texts::invalid_action_arguments },
        { "new tab after a snapshot", "browser_action",
            "{" ACCOUNT R"(, "action": "wait_for", "condition": "new_tab", "snapshotId": "s", "timeoutMs": 1})", ok },
        { "wait without condition", "browser_action", "{" ACCOUNT R"(, "action": "wait_for", "value": "x"})",
            texts::invalid_action_arguments },
        { "press a combination", "browser_action", "{" ELEMENT R"(, "action": "press_key", "key": "Control+Shift+A"})",
            ok },
        { "press a repeated modifier", "browser_action",
            "{" ELEMENT R"(, "action": "press_key", "key": "Shift+Shift+A"})", texts::unsupported_key },
        { "navigate over https", "browser_action", "{" ACCOUNT R"(, "action": "navigate", "url": "https://a.test/x"})",
            ok },
        { "navigate to a file", "browser_action", "{" ACCOUNT R"(, "action": "navigate", "url": "file:///etc/passwd"})",
            texts::unsupported_url },
        { "open a tab with credentials", "browser_action",
            "{" ACCOUNT R"(, "action": "open_new_tab", "url": "http://user:pw@a.test/"})", texts::unsupported_url },
        { "navigate to a non-URL", "browser_action", "{" ACCOUNT R"(, "action": "navigate", "url": "not a url"})",
            texts::invalid_url },
        { "open_new_tab without url", "browser_action", "{" ACCOUNT R"(, "action": "open_new_tab"})",
            texts::invalid_action_arguments },
    };
    for (auto const& c : cases)
        check(c);
}

// Limits on single members, such as a port of 0 or 65536 or an idle time outside 30 to 3600, share
// one text. Rules that look at the host's content or at two members together have their own: a
// username needs a password, and a network profile excludes a proxy.
TEST(ValidateToolCall, SessionRules)
{
    // The extra members go in right after the port, so a non-empty argument has to start with a
    // comma. Passing , "username": "u" yields a proxy object with type, host, port and username,
    // and the two closing braces end the proxy and the arguments.
    auto const proxy = [](std::string members) {
        return R"({"proxy": {"type": "http", "host": "proxy.test", "port": 8080)" + members + "}}";
    };
    // The ideographic space is written in an ordinary literal between two raw ones. Inside a raw
    // literal the escapes would stay as backslashes and letters, which is not valid JSON, so the
    // row would fail in parse and not reach the host rule.
    Case const cases[] = {
        { "direct", "start_browser_session", "{}", ok },
        { "proxy with credentials", "start_browser_session", proxy(R"(, "username": "u", "password": "p")"), ok },
        { "proxy port 0", "start_browser_session", R"({"proxy": {"type": "http", "host": "h", "port": 0}})",
            texts::invalid_session_arguments },
        { "proxy port 65536", "start_browser_session", R"({"proxy": {"type": "http", "host": "h", "port": 65536}})",
            texts::invalid_session_arguments },
        { "proxy without port", "start_browser_session", R"({"proxy": {"type": "http", "host": "h"}})",
            texts::invalid_session_arguments },
        { "proxy type ftp", "start_browser_session", R"({"proxy": {"type": "ftp", "host": "h", "port": 1}})",
            texts::invalid_session_arguments },
        { "proxy extra member", "start_browser_session", proxy(R"(, "scheme": "x")"),
            texts::invalid_session_arguments },
        { "idle 29", "start_browser_session", R"({"idleTimeoutSec": 29})", texts::invalid_session_arguments },
        { "idle 30", "start_browser_session", R"({"idleTimeoutSec": 30})", ok },
        { "idle 3600", "start_browser_session", R"({"idleTimeoutSec": 3600})", ok },
        { "idle 3601", "start_browser_session", R"({"idleTimeoutSec": 3601})", texts::invalid_session_arguments },
        { "one-character locale", "start_browser_session", R"({"locale": "e"})", texts::invalid_session_arguments },
        { "empty startupUrl", "start_browser_session", R"({"startupUrl": ""})", texts::invalid_session_arguments },
        { "host with a leading blank", "start_browser_session",
            R"({"proxy": {"type": "socks5", "host": " h", "port": 1}})", texts::invalid_proxy_host },
        { "host with a blank inside", "start_browser_session",
            R"({"proxy": {"type": "socks5", "host": "a b", "port": 1}})", texts::invalid_proxy_host },
        { "host with an ideographic space", "start_browser_session",
            R"({"proxy": {"type": "socks5", "host": "a)"
            "\xe3\x80\x80"
            R"(b", "port": 1}})",
            texts::invalid_proxy_host },
        { "username alone", "start_browser_session", proxy(R"(, "username": "u")"), texts::proxy_credentials_pair },
        { "profile and proxy", "start_browser_session",
            R"({"networkProfileId": ")" ID R"(", "proxy": {"type": "http", "host": "h", "port": 1}})",
            texts::profile_and_proxy },
        { "startupUrl of another scheme", "start_browser_session", R"({"startupUrl": "ftp://a.test/"})",
            texts::unsupported_url },
        { "startupUrl over http", "start_browser_session", R"({"startupUrl": "http://a.test/"})", ok },
    };
    for (auto const& c : cases)
        check(c);
}

// Tools checked by their schema alone: the shared fragments of the automation and content tools.
TEST(ValidateToolCall, SchemaOnlyTools)
{
    // Builds a node that the schema accepts when extra is empty; an empty next is allowed. Extra
    // members follow next inside the node, so they begin with a comma, as in , "label": "x".
    auto const node = [](std::string extra) {
        return R"({"id": "n1", "type": "click", "version": 1, "config": {}, "next": {})" + extra + "}";
    };
    // Wraps comma-separated node texts in a complete script. The second argument lands after the
    // nodes array but still inside graph, which is where inputs and layout belong, and it too
    // begins with a comma. An empty first argument gives an empty nodes array.
    auto const graph = [](std::string nodes, std::string extra = "") {
        return R"({"name": "s", "platform": "p", "graph": {"schemaVersion": 1, "entry": "n1", "nodes": [)" + nodes + "]"
            + extra + "}}";
    };
    // Built before the table because the "201 nodes" row copies it through graph.
    std::string many_nodes;
    // The comma goes before each node except the first, since JSON allows none at the end. The
    // nodes are identical, so their number is the only thing that sets this list apart from the
    // single-node graphs.
    for (int i = 0; i < 201; ++i)
        many_nodes += (i ? "," : "") + node("");
    // The schema looks at shape and not at links between nodes: a next of "n2" passes although no
    // such node is listed, and so does an entry "n" when the only node is "n1". Null arguments get
    // the general text here, unlike list_accounts, which answers not_an_object. For scriptVersion
    // the last accepted value is 2147483647, one below 2^31.
    Case const cases[] = {
        { "schema of no arguments", "get_automation_schema", "{}", ok },
        { "null arguments", "get_automation_schema", "null", texts::invalid_tool_arguments },
        { "any argument to list_browser_sessions", "list_browser_sessions", R"({"x": 1})",
            texts::invalid_tool_arguments },
        { "a valid graph", "validate_automation_script",
            graph(R"({"id": "n1", "type": "t", "version": 1, "config": {"a": 1, "b": [true]}, "next": {"ok": "n2"}})",
                R"(, "inputs": [{"name": "x"}], "layout": {"n1": {}})"),
            ok },
        { "schemaVersion 2", "validate_automation_script",
            R"({"name": "s", "platform": "p", "graph": {"schemaVersion": 2, "entry": "n1", "nodes": [)" + node("")
                + "]}}",
            texts::invalid_tool_arguments },
        { "schemaVersion 1.0", "validate_automation_script",
            R"({"name": "s", "platform": "p", "graph": {"schemaVersion": 1.0, "entry": "n1", "nodes": [)" + node("")
                + "]}}",
            texts::invalid_tool_arguments },
        { "no nodes", "validate_automation_script", graph(""), texts::invalid_tool_arguments },
        { "201 nodes", "validate_automation_script", graph(many_nodes), texts::invalid_tool_arguments },
        { "node without next", "validate_automation_script",
            graph(R"({"id": "n1", "type": "click", "version": 1, "config": {}})"), texts::invalid_tool_arguments },
        { "node with an extra member", "validate_automation_script", graph(node(R"(, "label": "x")")),
            texts::invalid_tool_arguments },
        { "next to an empty id", "validate_automation_script",
            graph(R"({"id": "n1", "type": "t", "version": 1, "config": {}, "next": {"ok": ""}})"),
            texts::invalid_tool_arguments },
        { "version without maximum", "validate_automation_script",
            graph(R"({"id": "n1", "type": "t", "version": 99999999999, "config": {}, "next": {"ok": "n2"}})"), ok },
        { "update without name", "update_automation_script",
            R"({"scriptId": ")" ID R"(", "graph": {"schemaVersion": 1, "entry": "n", "nodes": [)" + node("") + "]}}",
            ok },
        { "update with platform", "update_automation_script",
            R"({"scriptId": ")" ID R"(", "platform": "p", "graph": {"schemaVersion": 1, "entry": "n", "nodes": [)"
                + node("") + "]}}",
            texts::invalid_tool_arguments },
        { "empty fields", "create_content", R"({"fields": {}})", texts::invalid_tool_arguments },
        { "unknown field", "create_content", R"({"fields": {"summary": "x"}})", texts::invalid_tool_arguments },
        { "clearing cover and tags", "create_content", R"({"fields": {"coverId": "", "tags": []}})", ok },
        { "cover of 37 characters", "create_content", R"({"fields": {"coverId": ")" + repeat("c", 37) + "\"}}",
            texts::invalid_tool_arguments },
        { "offset 0", "search_contents", R"({"offset": 0, "kind": "video", "archived": false})", ok },
        { "limit 0", "list_automation_runs", R"({"limit": 0})", texts::invalid_tool_arguments },
        { "limit 101", "list_automation_runs", R"({"limit": 101})", texts::invalid_tool_arguments },
        { "revision 0", "archive_content", R"({"contentId": ")" ID R"(", "expectedRevision": 0})",
            texts::invalid_tool_arguments },
        { "scriptVersion 2^31", "run_automation_script",
            R"({"scriptId": ")" ID R"(", "accountId": ")" ID R"(", "requestId": ")" ID
            R"(", "scriptVersion": 2147483648})",
            texts::invalid_tool_arguments },
        { "run with open inputs", "run_automation_script",
            R"({"scriptId": ")" ID R"(", "accountId": ")" ID R"(", "requestId": ")" ID
            R"(", "scriptVersion": 2147483647, "inputs": {"any": [1, {"x": null}]}})",
            ok },
        { "empty filePath", "upload_media", R"({"filePath": ""})", texts::invalid_tool_arguments },
        { "filePath of 4097", "upload_media", R"({"filePath": ")" + repeat("p", 4097) + "\"}",
            texts::invalid_tool_arguments },
        { "filePath of 4096", "upload_media", R"({"filePath": ")" + repeat("p", 4096) + "\"}", ok },
    };
    for (auto const& c : cases)
        check(c);
}

// Calls the matcher directly with small schemas, so each rule can be tested without a tool that
// happens to use it. Only a yes or no comes back; the error texts belong to validate_tool_call.
TEST(MatchesSchema, FollowsTheCatalogueRulesAtEveryEdge)
{
    // A separate row type, because a schema takes the place of the tool name and the result is a
    // bool.
    struct SchemaCase {
        char const* name;
        // JSON text, so a string value needs its own quotes: "1" in the table is a number, while a
        // raw literal holding "1" with quotes is a string.
        std::string value;
        char const* schema;
        bool matches;
    };
    // Strings are measured in code points here: 5000 three-byte characters, 15000 bytes, still
    // match, whereas the search text of list_accounts is refused at 5100 bytes. The default cap of
    // 5000 gives way to a larger maxLength, so 5001 characters pass under 6000. For arrays, 39
    // repeats of "1," plus a last 1 make 40 items, the longest list accepted. An enum and a type
    // must both hold.
    SchemaCase const cases[] = {
        { "zero", "0", R"({"type": "integer"})", true },
        { "largest u64", "18446744073709551615", R"({"type": "integer"})", true },
        { "2^64", "18446744073709551616", R"({"type": "integer"})", false },
        { "minus zero", "-0", R"({"type": "integer"})", false },
        { "negative", "-1", R"({"type": "integer"})", false },
        { "fraction form of a whole number", "1.0", R"({"type": "integer"})", false },
        { "exponent form", "1e2", R"({"type": "integer"})", false },
        { "text digits", R"("1")", R"({"type": "integer"})", false },
        { "below minimum", "4", R"({"type": "integer", "minimum": 5, "maximum": 9})", false },
        { "at maximum", "9", R"({"type": "integer", "minimum": 5, "maximum": 9})", true },
        { "a negative bound is ignored", "3", R"({"type": "integer", "minimum": -5})", true },
        { "number never matches", "1", R"({"type": "number"})", false },
        { "null never matches", "null", R"({"type": "null"})", false },
        { "no type", R"("x")", R"({"enum": ["x"]})", false },
        { "enum passes, type fails", R"("a")", R"({"enum": ["a"], "type": "integer"})", false },
        { "enum fails before type", R"("b")", R"({"enum": ["a"], "type": "string"})", false },
        { "empty enum", R"("a")", R"({"enum": [], "type": "string"})", false },
        { "enum that is not a list is ignored", R"("b")", R"({"enum": "a", "type": "string"})", true },
        { "5000 CJK characters", quoted(repeat("\xe5\xad\x97", 5000)), R"({"type": "string"})", true },
        { "5001 ASCII characters", quoted(repeat("a", 5001)), R"({"type": "string"})", false },
        { "a longer maxLength lifts the cap", quoted(repeat("a", 5001)), R"({"type": "string", "maxLength": 6000})",
            true },
        { "lengths count code points", quoted("\xc3\xa9\xc3\xa9"),
            R"({"type": "string", "minLength": 2, "maxLength": 2})", true },
        { "32-digit UUID", R"("6F1C2A345B6D4E7F8A9B0C1D2E3F4A5B")", R"({"type": "string", "format": "uuid"})", true },
        { "UUID with a blank", R"(" )" ID R"(")", R"({"type": "string", "format": "uuid"})", false },
        { "other formats are not checked", R"("x")", R"({"type": "string", "format": "email"})", true },
        { "40 items", "[" + repeat("1,", 39) + "1]", R"({"type": "array", "items": {"type": "integer"}})", true },
        { "41 items", "[" + repeat("1,", 40) + "1]", R"({"type": "array", "items": {"type": "integer"}})", false },
        { "items without an items schema", "[1]", R"({"type": "array"})", false },
        { "empty array without an items schema", "[]", R"({"type": "array"})", true },
        { "additional member refused by default", R"({"a": 1})", R"({"type": "object"})", false },
        { "additional member allowed", R"({"a": 1})", R"({"type": "object", "additionalProperties": true})", true },
        { "additional member against a schema", R"({"a": 1})",
            R"({"type": "object", "additionalProperties": {"type": "string"}})", false },
        { "required member missing", R"({})", R"({"type": "object", "required": ["a"]})", false },
        { "boolean", "false", R"({"type": "boolean"})", true },
        { "boolean as text", R"("true")", R"({"type": "boolean"})", false },
    };
    // The loop does the work of check for this row type. The trace lives for one pass of the body,
    // so each failure names its own row.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Both texts are parsed under the trace, so a malformed value or schema is also reported
        // with the row name.
        EXPECT_EQ(matches_schema(parse(c.value), parse(c.schema)), c.matches);
    }
}

// A key is one final key, optionally preceded by modifiers joined with plus signs. The modifiers
// may come in different orders but may not repeat, and names are case-sensitive: Enter passes,
// enter does not.
TEST(IsSupportedKey, FollowsTheKeyGrammar)
{
    // Since the plus sign separates parts, a bare "+" is refused and the name Plus is accepted
    // instead. The entry "\\" is a single backslash character.
    char const* const accepted[] = { "A", "z", "5", "Enter", "Plus", "ArrowRight", "Control+Shift+A",
        "Alt+Meta+Shift+Control+`", "\\", "'", "Shift+/" };
    for (auto const* key : accepted)
        EXPECT_TRUE(is_supported_key(key)) << key;
    // Declared before the array and kept for the whole test, because the array stores only the
    // pointer from c_str. A temporary string there would leave that pointer dangling.
    std::string const long_key(81, 'A');
    // A modifier with nothing after it is refused, and so is a name with a trailing blank. The
    // entry "\xc3\xa9" is one character in two bytes, outside ASCII, and is refused although
    // single ASCII letters pass.
    char const* const refused[] = { "", "A+", "+", "Plus+", "Control+", "Shift+Shift+A", "shift+A", "F5", "AB", "enter",
        "Enter ", "!", "\xc3\xa9", long_key.c_str() };
    for (auto const* key : refused)
        EXPECT_FALSE(is_supported_key(key)) << key;
}

} // namespace
