/*
 * Checks the command table and the dispatcher from the name lookup to the exact reply bytes. Some
 * tests look only at the table or at the error mapping; the others send calls through
 * DispatchFixture and compare whole replies. ProbeDispatch swaps some commands for small probes
 * under the same names, which lets a test hold a task back, make it throw or measure its argument.
 * The probes share the globals probe_runs, slow_wake and slow_wait, which are set afresh before
 * each ProbeDispatch test.
 */
#include "dispatch_fixture.hpp"

#include "commands/signatures.hpp"
#include "dispatch/command_binding.hpp"

#include <vk/core/async_one_shot.hpp>

#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>

namespace vk::desktop::test {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

// Commands that must be registered as RunKind::Sync. Together with task_names this is the full
// expected table, so a command that is added, removed or changes its run kind has to be moved here
// too.
std::vector<std::string_view> const sync_names = {
    "health",
    "desktop_update_info",
    "open_platform_authorization",
    "register_download_destination",
    "release_download_destination",
    "list_local_automation_recordings",
    "delete_local_automation_recording",
    "save_automation_screenshot",
};

std::vector<std::string_view> const task_names = {
    "download_desktop_update",
    "install_desktop_update",
    "open_desktop_installer",
    "open_external_url",
    "check_desktop_can_leave",
    "finish_desktop_exit",
    "list_outside_account_browsers",
    "choose_download_destination",
    "start_account",
    "stop_account",
    "renew_account_lease",
    "get_local_runtime_state",
    "start_ephemeral_session",
    "list_ephemeral_sessions",
    "stop_ephemeral_session",
    "prepare_browser_extensions",
    "test_local_proxy",
    "lookup_proxy_exit",
    "restore_account_user_data",
    "commit_account_user_data",
    "account_has_pending_user_data",
    "prepare_automation_session",
    "wait_automation_session",
    "execute_automation_node",
    "configure_media_session",
    "clear_media_session",
    "arm_automation_recording",
    "mcp_heartbeat",
    "mcp_status",
    "mcp_next_request",
    "mcp_complete",
    "mcp_request_active",
    "mcp_connect",
    "mcp_revoke",
    "mcp_upload_media",
    "mcp_download_http_api_doc",
};

// The platform's app calls 43 of them; this window's page alone reads browsers of an earlier run.
TEST(CommandTable, HoldsExactlyTheFortyFourNamesWithTheirRunKind)
{
    // The comparison ignores order but not surplus: a name in the table that neither list holds
    // fails as much as a missing one. The count of 44 is 8 sync names plus 36 task names.
    auto const table = build_command_table();
    std::vector<std::string_view> all = sync_names;
    all.insert(all.end(), task_names.begin(), task_names.end());
    ASSERT_EQ(all.size(), 44u);
    EXPECT_THAT(table->names(), UnorderedElementsAreArray(all));
    for (auto name : sync_names) {
        SCOPED_TRACE(name);
        // find() is checked with ASSERT first because the next line dereferences its result.
        ASSERT_NE(table->find(name), nullptr);
        EXPECT_EQ(table->find(name)->run, RunKind::Sync);
    }
    for (auto name : task_names) {
        SCOPED_TRACE(name);
        ASSERT_NE(table->find(name), nullptr);
        EXPECT_EQ(table->find(name)->run, RunKind::Task);
    }
    // Lookup compares at most eight names of one length.
    std::map<std::size_t, int> per_length;
    for (auto name : all)
        ++per_length[name.size()];
    // The map is ordered by length, so its first key is the shortest name (health, 6 bytes) and
    // its last the longest (delete_local_automation_recording, 33 bytes).
    EXPECT_EQ(per_length.begin()->first, 6u);
    EXPECT_EQ(per_length.rbegin()->first, 33u);
    // The fullest length is 23 bytes, shared by eight names such as get_local_runtime_state and
    // execute_automation_node. A ninth name of that length would fail here.
    EXPECT_EQ(std::max_element(per_length.begin(), per_length.end(),
                  [](auto const& a, auto const& b) { return a.second < b.second; })
                  ->second,
        8);
}

// Each name misses a real one narrowly: other case, a blank at either end, a letter short or a
// letter more. The 34 letters are one byte longer than the longest name. The last name is given
// with its length of 8, since without it the string would end at the NUL and be plain health.
TEST_F(DispatchFixture, RefusesNamesThatAreNotExactlyInTheTable)
{
    std::vector<std::string> const names { "Health", "health ", " health", "healt", std::string(34, 'a'),
        "delete_local_automation_recordings", "", std::string("health\0x", 8) };
    for (auto const& name : names) {
        SCOPED_TRACE(name);
        std::promise<Reply> promise;
        auto unknown = invocation(name, core::json::object(), promise);
        // dispatch_command only reports that the name is unknown and leaves the reply handle open;
        // the rejection text comes from handle(), which call() goes through.
        EXPECT_FALSE(m_dispatcher->dispatch_command(unknown));
        EXPECT_FALSE(unknown.reply.answered());
        EXPECT_EQ(call(name), rejected("command " + quoted_command_name(name) + " not found"));
    }
    // What reaches the page names the command, escaped; a name from the page may hold anything.
    EXPECT_EQ(call(std::string("he\"llo\0", 7)), rejected("command \"he%22llo%00\" not found"));
    // A long name is cut to its first 128 bytes and marked with three dots, so 200 letters come
    // back as 128.
    EXPECT_EQ(call(std::string(200, 'a')), rejected("command \"" + std::string(128, 'a') + "...\" not found"));
}

// The reply must not depend on the body: an object that has its own status key, an array and raw
// bytes all give the same text. An equal reply means equal JSON text, so the key order counts too.
TEST_F(DispatchFixture, HealthRepliesExactBytesWhateverTheBody)
{
    Reply const ok = success_reply(R"({"status":"ok","service":"vellumkite-desktop"})");
    EXPECT_EQ(call("health"), ok);
    EXPECT_EQ(call("health", core::json { { "status", "bad" }, { "x", 1 } }), ok);
    EXPECT_EQ(call("health", core::json::array()), ok);
    EXPECT_EQ(call("health", RawBody { { 1, 2, 3 } }), ok);
}

// The first three kinds have a fixed message and are given no detail; the other four append the
// detail after a colon, as in "proxy is unavailable: timed out". Bodies are compared as text,
// which also fixes code before message.
TEST(CommandError, EngineKindsMapToTheirCodesAndDisplayTexts)
{
    using Kind = engine::ErrorKind;
    struct Case {
        Kind kind;
        char const* detail;
        char const* body;
    };
    Case const cases[] = {
        { Kind::AlreadyRunning, "",
            R"({"code":"ACCOUNT_ALREADY_RUNNING","message":"account is already running locally"})" },
        { Kind::NotRunning, "", R"({"code":"ACCOUNT_NOT_RUNNING","message":"account is not running locally"})" },
        { Kind::NotConfigured, "",
            R"({"code":"BROWSER_NOT_CONFIGURED","message":"browser sidecar is not configured"})" },
        { Kind::ProxyUnavailable, "timed out",
            R"({"code":"PROXY_UNAVAILABLE","message":"proxy is unavailable: timed out"})" },
        { Kind::LaunchFailed, "no such file",
            R"({"code":"BROWSER_LAUNCH_FAILED","message":"failed to launch browser: no such file"})" },
        { Kind::StopFailed, "denied", R"({"code":"BROWSER_STOP_FAILED","message":"failed to stop browser: denied"})" },
        { Kind::CookieSyncFailed, "closed",
            R"({"code":"COOKIE_SYNC_FAILED","message":"failed to sync cookies: closed"})" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body);
        auto const error = runtime_error_to_command_error(engine::make_error(c.kind, c.detail));
        EXPECT_EQ(core::to_text(command_error_to_invoke_error(error)), c.body);
    }
}

// Probes bound to real signatures: they record that they ran.
std::atomic<int> probe_runs { 0 };
// The slow probe waits for this; sending (or dropping) it from the test thread is the wake-up and
// is safe whether or not the probe has started waiting yet.
std::optional<core::OneShotSender<int>> slow_wake;
// Optional because a fresh pair is made for every test: SetUp fills both ends and TearDown empties
// them once the worker threads have ended.
std::optional<core::OneShotReceiver<int>> slow_wait;

// What receive() yields is discarded, so a sent value and a dropped sender wake it alike. It then
// returns an error, so that its reply, a rejection reading "woken", cannot be mistaken for that of
// another command.
asio::awaitable<TextResult<>> slow_probe(engine::RuntimeManager&)
{
    ++probe_runs;
    (void)co_await slow_wait->receive();
    co_return std::unexpected(std::string("woken"));
}

// The co_return after the throw is never reached, but it makes the function a coroutine. The
// exception therefore comes out when the task is awaited and not when the function is called.
asio::awaitable<TextResult<bool>> throwing_probe(std::string)
{
    ++probe_runs;
    throw std::runtime_error("boom");
    co_return true;
}

// Answers with the byte length of a string argument, or 0 for another type, so a test can tell
// that a huge argument arrived whole without getting it back in the reply.
asio::awaitable<std::uint64_t> measuring_probe(core::json result)
{
    ++probe_runs;
    co_return result.is_string() ? result.get_ref<std::string const&>().size() : 0;
}

// Its window, state and text parameters have to fit the parameter list of
// choose_download_destination, with which it is registered below.
TextResult<> counting_probe(WindowHandle, DownloadState&, std::string)
{
    ++probe_runs;
    return {};
}

// A fixture whose table holds the desktop commands plus the probes. Its tests can rely on health
// as a quick real command next to a probe that is slow, throws or takes a large body.
class ProbeDispatch : public DispatchFixture {
protected:
    // Does not call the base SetUp, which would only install the full table. The channel is filled
    // before any call can be dispatched, because slow_probe dereferences slow_wait without a
    // check.
    void SetUp() override
    {
        probe_runs = 0;
        auto [sender, receiver] = core::make_one_shot<int>();
        slow_wake.emplace(std::move(sender));
        slow_wait.emplace(std::move(receiver));
        auto table = std::make_shared<CommandTable>();
        register_desktop_commands(*table);
        // The probe's RuntimeManager comes from the managed states and not from the page, so the
        // test can call it with an empty object.
        table->add(task_command("wait_automation_session", &slow_probe, std::tuple { signatures::runtime_manager() }));
        table->add(task_command("mcp_connect", &throwing_probe, std::tuple { param::text("client") }));
        table->add(task_command("mcp_complete", &measuring_probe, std::tuple { param::any_value("result") }));
        table->add(sync_command(
            "save_automation_screenshot", &counting_probe, signatures::choose_download_destination.params));
        use_table(table);
    }
    // The base goes first because it joins the worker threads. Were the channel reset before that,
    // a slow probe still running could use a receiver that is gone.
    void TearDown() override
    {
        DispatchFixture::TearDown();
        slow_wake.reset();
        slow_wait.reset();
    }
};

// handle() has to return while the probe is suspended, or the test would never reach the health
// call. The order is the proof: health is answered, the slow reply is still open, and only then is
// the probe woken.
TEST_F(ProbeDispatch, SyncCommandIsAnsweredWhileASlowTaskIsPending)
{
    std::promise<Reply> slow_promise;
    auto slow_reply = slow_promise.get_future();
    m_dispatcher->handle(invocation("wait_automation_session", core::json::object(), slow_promise));

    EXPECT_EQ(call("health").kind, ReplyKind::Success);
    // A wait of zero only asks for the state of the future: timeout means that no reply has been
    // set yet.
    EXPECT_EQ(slow_reply.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    slow_wake->send(1);
    ASSERT_EQ(slow_reply.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(slow_reply.get(), rejected("woken"));
}

// The size leaves room for the JSON around the text: 16 MiB less 64 is 16777152 letters, and the
// 13 bytes of wrapping give a body of 16777165 bytes, 51 short of 16 MiB.
TEST_F(ProbeDispatch, ALargeTaskCallIsParsedInItsTaskNotBeforeLaterCalls)
{
    // Before, every body was parsed before its name was matched, on the thread that delivers the
    // page's calls: a 16 MiB call held every later call (and the window) back while it was parsed.
    std::size_t const size = 16 * 1024 * 1024 - 64;
    std::promise<Reply> big_promise;
    auto big_reply = big_promise.get_future();
    // The body goes in as UnparsedJson, text that has still to be parsed, where the other tests
    // pass ready JSON values.
    m_dispatcher->handle(
        invocation("mcp_complete", UnparsedJson { R"({"result":")" + std::string(size, 'x') + R"("})" }, big_promise));

    EXPECT_EQ(call("health").kind, ReplyKind::Success);
    // The size is what keeps this reply open: a small body could be parsed and answered before the
    // health call returns.
    EXPECT_EQ(big_reply.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    ASSERT_EQ(big_reply.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // The probe replies with the length it measured, so a body that was cut or changed in length
    // would show as another number.
    EXPECT_EQ(big_reply.get(), success_reply(std::to_string(size)));
}

// The page gets a general text naming the command, without the "boom" of the exception. The count
// of 1 shows that the probe did run and was not tried again.
TEST_F(ProbeDispatch, TaskThatThrowsIsStillAnsweredOnce)
{
    EXPECT_EQ(call("mcp_connect", core::json { { "client", "codex" } }),
        rejected("command \"mcp_connect\" failed with an internal error"));
    EXPECT_EQ(probe_runs, 1);
}

TEST_F(DispatchFixture, MissingManagedStateIsRefusedNamingIt)
{
    // Each invocation copies m_states when it is built, so replacing the pointer before the call
    // is enough to make the command find no state.
    m_states = std::make_shared<ManagedStates>();
    EXPECT_EQ(call("get_local_runtime_state"),
        rejected("managed state \"RuntimeManager\" of command \"get_local_runtime_state\" is not registered"));
}

TEST_F(DispatchFixture, UnfinishedBodiesAnswerInTheirOwnErrorForm)
{
    core::json const lease { { "leaseId", "l" }, { "sessionId", "s" }, { "deviceId", "d" }, { "fencingToken", 7 } };
    core::json const request { { "accountId", "a1" }, { "platform", "tiktok" }, { "environmentOs", "macos" },
        { "fingerprintConfig", nullptr }, { "fingerprintDigest", "f" }, { "userDataPath", "/u" }, { "cachePath", "/c" },
        { "downloadPath", "/d" }, { "connection", { { "mode", "direct" } } }, { "lease", lease } };
    struct Case {
        char const* command;
        core::json args;
        Reply reply;
    };
    // Releasing a token that was never reserved succeeds, while registering a URL for one is
    // rejected with a plain text.
    Case const cases[] = {
        { "list_ephemeral_sessions", {}, success_reply("[]") },
        { "clear_media_session", { { "sessionId", "s" } }, success_reply("null") },
        { "release_download_destination", { { "token", "never-reserved" } }, success_reply("null") },
        { "register_download_destination", { { "token", "t" }, { "blobUrl", "blob:x" } },
            rejected("保存位置已失效，请重新选择") },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.command);
        // An empty brace leaves args as a null JSON value; it is sent as an empty object, the form
        // of a call without arguments.
        EXPECT_EQ(call(c.command, c.args.is_null() ? core::json::object() : c.args), c.reply);
    }
}

// The engine's and the gateway's own bodies, reached through the dispatcher with the arguments as
// the page sends them.
TEST_F(DispatchFixture, RealBodiesAnswerInTheirLibrariesForms)
{
    core::json const lease { { "leaseId", "l" }, { "sessionId", "s" }, { "deviceId", "d" }, { "fencingToken", 7 } };
    // Replies are compared by their JSON text, so the expected errors are built with ordered_json,
    // which keeps code before message. The plain json type would sort its keys.
    auto const not_running = rejection_reply(
        core::ordered_json { { "code", "ACCOUNT_NOT_RUNNING" }, { "message", "account is not running locally" } });
    // The slot that all_states() registers for the MCP service holds a start failure in place of a
    // service, and the mcp commands in the list below answer with it.
    auto const gateway_down = rejected("本机 MCP 服务无法启动，请关闭其他 VellumKite 实例后重启客户端");
    // Builds the expected rejection for one detail; the proxy cases below differ in nothing but
    // the text after the colon.
    auto const proxy_unavailable = [](std::string detail) {
        return rejection_reply(
            core::ordered_json { { "code", "PROXY_UNAVAILABLE" }, { "message", "proxy is unavailable: " + detail } });
    };
    // Refused by validation, before any connection: nothing listens at this port.
    core::json const socks_upper { { "mode", "proxy" }, { "profile_id", "p" }, { "revision", 1 },
        { "proxy_type", "SOCKS5" }, { "host", "127.0.0.1" }, { "port", 1 } };
    // A profile outside the application data is refused before anything is written beside it.
    core::json const start_request { { "accountId", "a1" }, { "platform", "tiktok" }, { "environmentOs", "macos" },
        { "fingerprintConfig", nullptr }, { "fingerprintDigest", "f" }, { "userDataPath", "/u" }, { "cachePath", "/c" },
        { "downloadPath", "/d" }, { "connection", { { "mode", "direct" } } }, { "lease", lease } };
    struct Case {
        char const* command;
        core::json args;
        Reply reply;
    };
    // The cases need neither a browser nor a network, because each ends at a check, an empty list
    // or a missing account. stop_account appears with and without a lease and must give the same
    // answer, so the lease is optional there. The type SOCKS5 is refused for its upper-case
    // spelling, and lookup_proxy_exit complains about the provider although its connection has
    // that same bad type, so the provider is checked first.
    Case const cases[] = {
        { "get_local_runtime_state", core::json::object(), success_reply("[]") },
        { "stop_account", { { "accountId", "nobody" } }, not_running },
        { "stop_account", { { "accountId", "nobody" }, { "lease", lease } }, not_running },
        { "renew_account_lease", { { "accountId", "nobody" }, { "lease", lease } }, not_running },
        { "start_account", { { "request", start_request } },
            rejection_reply(core::ordered_json { { "code", "BROWSER_LAUNCH_FAILED" },
                { "message", "failed to launch browser: user data path is not the account's profile folder" } }) },
        { "account_has_pending_user_data", { { "accountId", "a" } }, rejected("账号标识无效") },
        { "restore_account_user_data",
            { { "accountId", "a" }, { "userDataPath", "/u" }, { "grantedRevision", 1 },
                { "apiBaseUrl", "http://127.0.0.1:1" }, { "authToken", "" } },
            rejection_reply(core::ordered_json {
                { "code", "USER_DATA_SYNC_FAILED" }, { "message", "请先登录，再同步浏览器数据" } }) },
        { "mcp_heartbeat", { { "identity", nullptr } }, gateway_down },
        { "mcp_status", core::json::object(), gateway_down },
        { "mcp_next_request", core::json::object(), gateway_down },
        { "mcp_complete", { { "requestId", "r" }, { "result", 1 } }, gateway_down },
        { "mcp_request_active", { { "requestId", "r" } }, gateway_down },
        { "stop_ephemeral_session", { { "sessionId", "nobody" } }, not_running },
        { "start_ephemeral_session", { { "request", start_request } },
            rejection_reply(core::ordered_json { { "code", "BROWSER_LAUNCH_FAILED" },
                { "message",
                    "failed to launch browser: ephemeral session requires an isolated session id and fresh "
                    "fingerprint seed" } }) },
        { "prepare_browser_extensions",
            { { "extensions",
                core::json::array({ { { "name", "e1" }, { "sha256", "AB" }, { "sizeBytes", 1 },
                    { "downloadUrl", "https://x/e1" } } }) } },
            rejection_reply(core::ordered_json {
                { "code", "BROWSER_EXTENSION_FAILED" }, { "message", "插件「e1」加载失败：校验值无效" } }) },
        { "prepare_browser_extensions", { { "extensions", core::json::array() } }, success_reply("[]") },
        { "test_local_proxy", { { "connection", { { "mode", "direct" } } } },
            proxy_unavailable("account is not using a proxy") },
        { "test_local_proxy", { { "connection", socks_upper } }, proxy_unavailable("unsupported proxy type") },
        { "lookup_proxy_exit", { { "connection", socks_upper }, { "provider", "https://ipwho.is" } },
            proxy_unavailable("unsupported IP lookup provider") },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(call(c.command, c.args), c.reply);
    }
}

} // namespace
} // namespace vk::desktop::test
