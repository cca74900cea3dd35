// Every command through the real dispatcher, its real binding and its real body, with the outside
// peers played by stand-ins: an opener and a Claude Code program that succeed, the save dialog of
// the test shell, a gateway state of its own with no listener, the platform's user-data API and a
// running disposable session.

#include "dispatch_fixture.hpp"

#include "desktop/links.hpp"

#include <vk/engine/ephemeral.hpp>

#include <vk/mcp/gateway_state.hpp>
#include <vk/mcp/relay.hpp>
#include <vk/test/fake_platform.hpp>
#include <vk/test/file_text.hpp>
#include <vk/test/processes.hpp>
#include <vk/test/scoped_env.hpp>
#include <vk/test/temp_home.hpp>

#include <gmock/gmock.h>

#include <fstream>
#include <set>
#include <shared_mutex>

namespace vk::desktop::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

void write_succeeding_program(fs::path const& path)
{
    std::ofstream(path) << "#!/bin/sh\nexit 0\n";
    fs::permissions(path, fs::perms::owner_all);
}

// What the bodies read of the environment: a private HOME and data folders, Codex's folder inside
// it, and a PATH on which the stand-ins come first. Set before the dispatcher's threads start.
struct PrivateEnvironment {
    PrivateEnvironment()
    {
        fs::create_directories(bin);
        write_succeeding_program(bin / "xdg-open");
        write_succeeding_program(bin / "claude");
    }

    vk::test::TempHome home;
    fs::path const bin = home.root() / "bin";
    fs::path const codex_home = home.root() / "codex";
    vk::test::ScopedEnv codex_variable { "CODEX_HOME", codex_home.c_str() };
    vk::test::ScopedEnv path_variable { "PATH", (bin.string() + ":/usr/bin:/bin").c_str() };
};

class CommandBodies : public PrivateEnvironment, public DispatchFixture {
protected:
    CommandBodies()
    {
        m_app = std::make_shared<AppHandle>(
            AppHandle { home.data_home() / "vellumkite", home.root() / "local", home.root() / "resources", m_shell });
        auto dialog = std::make_shared<ScriptedDialog>();
        dialog->answer = home.root() / "saved" / "file";
        fs::create_directories(home.root() / "saved");
        auto downloads = std::make_shared<DownloadState>();
        downloads->attach_dialog(dialog);

        mcp::RelayTimings timings;
        timings.pull_wait = 50ms;
        m_gateway = std::make_shared<mcp::GatewayState>(m_io.get_executor(), home.root() / "app/mcp-connections.json",
            mcp::Config {}, timings, mcp::MonotonicClock {}, mcp::WallClock {});

        bridge::BridgeOptions bridge_options;
        bridge_options.pairing_polls = 2;
        bridge_options.pairing_poll_interval = 10ms;
        auto const port_file = home.runtime_dir() / "bridge.json";

        m_states = std::make_shared<ManagedStates>();
        m_states->manage(std::make_shared<UpdateState>());
        m_states->manage(std::make_shared<ExitState>());
        m_states->manage(std::move(downloads));
        m_states->manage(std::shared_ptr<engine::RuntimeManager>(engine::new_runtime_manager("/nonexistent/chrome")));
        m_states->manage(std::make_shared<bridge::AutomationBridge>(bridge_options, port_file, 0));
        m_states->manage(std::make_shared<McpServiceSlot>(m_gateway));
        m_states->manage(std::make_shared<core::Runtime>(1, 1));
    }

    // Whether the reply came from the body: the dispatcher's and the binding's own refusals name
    // the command.
    static void expect_answered_by_body(std::string const& command, Reply const& reply)
    {
        EXPECT_THAT(reply.json, Not(HasSubstr("command \\\"" + command + "\\\"")));
        EXPECT_THAT(reply.json, Not(HasSubstr("not available yet")));
        EXPECT_NE(reply.json, "\"<no reply>\"");
    }

    // A disposable session with its folder, whose browser (a sleeping child) runs, as the engine
    // keeps it.
    void add_running_session(std::string const& id)
    {
        auto request = std::make_shared<engine::StartAccountRequest>();
        request->user_data_mode = engine::UserDataMode::Ephemeral;
        request->lease.session_id = id;
        auto const folder = home.root() / "ephemeral-sessions" / id;
        request->user_data_path = (folder / "user-data").string();
        request->cache_path = (folder / "cache").string();
        ASSERT_TRUE(engine::create_ephemeral_session_dir(*request));
        auto child = vk::test::spawn_sleeper(60);
        ASSERT_TRUE(child) << child.error().message;
        std::promise<void> added;
        boost::asio::co_spawn(
            m_io,
            [&]() -> boost::asio::awaitable<void> {
                auto map = co_await m_states->find<engine::RuntimeManager>()->ephemeral_sessions()->write();
                map->insert_or_assign(id,
                    engine::EphemeralSession { .child = std::move(*child),
                        .session_id = id,
                        .idle_duration = std::chrono::minutes(5),
                        .idle_deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5),
                        .request = request });
                added.set_value();
            },
            boost::asio::detached);
        added.get_future().wait();
    }

    std::shared_ptr<mcp::GatewayState> m_gateway;
    vk::test::FakePlatform m_platform { vk::test::Transport::Plain, vk::test::Transport::Plain, nullptr, "token" };
};

core::json const identity { { "userId", "user-a" }, { "organizationId", "org-1" } };

TEST_F(CommandBodies, EachAgentClientConnectsAndRevokesAndTheProgramStaysUp)
{
    ASSERT_EQ(call("mcp_heartbeat", core::json { { "identity", identity } }), success_reply("null"));
    for (char const* client : { "codex", "claude", "other", "api" }) {
        SCOPED_TRACE(client);
        auto const connected = call("mcp_connect", core::json { { "client", client } });
        EXPECT_EQ(connected.kind, ReplyKind::Success) << connected.json;
        if (std::string_view(client) == "codex") {
            EXPECT_THAT(vk::test::read_text(codex_home / "config.toml"), HasSubstr("[mcp_servers.vellumkite]"));
        }
        EXPECT_EQ(call("mcp_revoke", core::json { { "client", client } }), success_reply("null"));
    }
    EXPECT_THAT(vk::test::read_text(codex_home / "config.toml"), Not(HasSubstr("vellumkite")));
    EXPECT_EQ(call("health").kind, ReplyKind::Success);
}

// An agent's call relayed to the page, whose completions arrive as the page posts them: one holding
// a lone surrogate's escape (JSON.stringify's output) is delivered with U+FFFD, and one whose result
// is nested past the limit ends the waiting call at once with the binding's refusal.
TEST_F(CommandBodies, CompletionsReachTheWaitingCallEvenWhenTheResultCannotBeRead)
{
    ASSERT_EQ(call("mcp_heartbeat", core::json { { "identity", identity } }), success_reply("null"));
    ASSERT_EQ(call("mcp_connect", core::json { { "client", "api" } }).kind, ReplyKind::Success);
    std::string token;
    {
        std::shared_lock lock(m_gateway->configLock);
        token = m_gateway->config.links.at("api").token.expose();
    }
    auto const relayed = [&] {
        return boost::asio::co_spawn(m_io,
            mcp::dispatch_tool_call(m_gateway, token, "list_accounts", core::ordered_json::object()),
            boost::asio::use_future);
    };
    auto const pulled_id = [&] {
        for (int attempt = 0; attempt < 100; ++attempt) {
            auto const record = call("mcp_next_request");
            auto const parsed = core::parse_json(record.json, 1 << 20);
            if (record.kind == ReplyKind::Success && parsed && parsed->is_object())
                return (*parsed)["requestId"].get<std::string>();
        }
        ADD_FAILURE() << "no record reached the page";
        return std::string();
    };
    auto const outcome = [](std::future<core::ordered_json>& call) {
        // Well inside the relay's 180 s: a refused completion must not leave the call waiting.
        if (call.wait_for(10s) != std::future_status::ready)
            return std::string("<still waiting>");
        return core::to_text(call.get());
    };

    auto surrogate = relayed();
    auto const first = pulled_id();
    std::string const surrogate_result = R"({"state":"finished","output":"\ud800"})";
    EXPECT_EQ(
        call("mcp_complete", UnparsedJson { R"({"requestId":")" + first + R"(","result":)" + surrogate_result + "}" }),
        success_reply("null"));
    EXPECT_EQ(outcome(surrogate), "{\"output\":\"\xEF\xBF\xBD\",\"state\":\"finished\"}");

    auto deep = relayed();
    auto const second = pulled_id();
    std::string const refusal = "invalid argument \"result\" of command \"mcp_complete\": the value is nested deeper "
                                "than the 128 levels the arguments may have";
    EXPECT_EQ(call("mcp_complete",
                  UnparsedJson { R"({"requestId":")" + second + R"(","result":)" + std::string(1000, '[')
                      + std::string(1000, ']') + "}" }),
        rejected(refusal));
    EXPECT_EQ(outcome(deep), core::to_text(core::ordered_json(mcp::tool_error_result("unknown_result", refusal))));
}

// Each of the 44 commands once, with arguments that reach its body; the answer is success or the
// body's own refusal, pinned. A few commands find the state that takes them past their first check:
// the restore and the commit talk to the platform's API, the automation node reaches a running
// session, and one running session is stopped while the other is left to the shell's exit, which
// comes last (it makes later starts refuse).
TEST_F(CommandBodies, EveryCommandAnswersFromItsBody)
{
    auto const uuid = "0f0e0d0c-0b0a-4908-8706-050403020100";
    core::json const lease { { "leaseId", "l" }, { "sessionId", "s" }, { "deviceId", "d" }, { "fencingToken", 7 } };
    core::json const start_request { { "accountId", "a1" }, { "platform", "tiktok" }, { "environmentOs", "macos" },
        { "fingerprintConfig", nullptr }, { "fingerprintDigest", "f" }, { "userDataPath", "/u" }, { "cachePath", "/c" },
        { "downloadPath", "/d" }, { "connection", { { "mode", "direct" } } }, { "lease", lease } };
    core::json const socks_upper { { "mode", "proxy" }, { "profile_id", "p" }, { "revision", 1 },
        { "proxy_type", "SOCKS5" }, { "host", "127.0.0.1" }, { "port", 1 } };
    auto const authorization = allowed_authorization_pages()[0];
    auto const authorization_url
        = "https://" + std::string(authorization.host) + std::string(authorization.path) + "?client_id=x";
    // The account's profile as the platform's web app names it, with a file to commit.
    auto const profile = home.data_home() / "com.vellumkite.desktop" / "accounts" / uuid / "user-data";
    fs::create_directories(profile / "Default");
    std::ofstream(profile / "Default" / "Preferences") << "{}";
    m_platform.set_lease(uuid, vk::test::FakeLease { "l", "s", "d", 7 });
    add_running_session("s1");
    add_running_session("s2");
    auto const not_running = R"({"code":"ACCOUNT_NOT_RUNNING","message":"account is not running locally"})";
    auto constexpr ok = ReplyKind::Success;
    auto constexpr refused = ReplyKind::Rejection;

    struct Case {
        char const* command;
        core::json args;
        ReplyKind answer;
        std::string refusal = {}; // the refusal's code, or its text
    };
    Case const cases[] = {
        // Desktop shell.
        { "health", core::json::object(), ok },
        { "desktop_update_info", core::json::object(), ok },
        { "download_desktop_update", { { "releaseId", uuid } }, refused, "此安装包未配置自动更新，请手动下载安装" },
        { "install_desktop_update", { { "releaseId", uuid } }, refused, "请先下载更新包" },
        { "open_desktop_installer", core::json::object(), ok },
        { "open_external_url", { { "url", "https://example.com/" } }, ok },
        { "open_platform_authorization", { { "url", authorization_url } }, ok },
        { "check_desktop_can_leave", core::json::object(), ok },
        { "list_outside_account_browsers", core::json::object(), ok },
        { "choose_download_destination", { { "name", "clip.mp4" } }, ok },
        { "register_download_destination", { { "token", "never-reserved" }, { "blobUrl", "blob:x" } }, refused,
            "保存位置已失效，请重新选择" },
        { "release_download_destination", { { "token", "never-reserved" } }, ok },
        // Browser runtime engine.
        { "start_account", { { "request", start_request } }, refused, R"("code":"BROWSER_LAUNCH_FAILED")" },
        { "stop_account", { { "accountId", "nobody" }, { "lease", lease } }, refused, not_running },
        { "renew_account_lease", { { "accountId", "nobody" }, { "lease", lease } }, refused, not_running },
        { "get_local_runtime_state", core::json::object(), ok },
        { "start_ephemeral_session", { { "request", start_request }, { "idleTimeoutSecs", 60 } }, refused,
            R"("code":"BROWSER_LAUNCH_FAILED")" },
        { "list_ephemeral_sessions", core::json::object(), ok },
        { "stop_ephemeral_session", { { "sessionId", "s2" } }, ok },
        { "prepare_browser_extensions", { { "extensions", core::json::array() } }, ok },
        { "test_local_proxy", { { "connection", socks_upper } }, refused, R"("code":"PROXY_UNAVAILABLE")" },
        { "lookup_proxy_exit", { { "connection", socks_upper }, { "provider", "https://ipwho.is" } }, refused,
            R"("code":"PROXY_UNAVAILABLE")" },
        // Profile synchronisation, against the platform's API: the account has no revision yet, so
        // the restore has nothing to fetch, and the commit packs the profile and makes revision 1.
        { "restore_account_user_data",
            { { "accountId", uuid }, { "userDataPath", profile.string() }, { "grantedRevision", 0 },
                { "apiBaseUrl", m_platform.api_base() }, { "authToken", "token" } },
            ok },
        { "commit_account_user_data",
            { { "accountId", uuid }, { "userDataPath", profile.string() }, { "browserVersion", "156.0" },
                { "baseRevision", 0 }, { "lease", lease }, { "apiBaseUrl", m_platform.api_base() },
                { "authToken", "token" } },
            ok },
        { "account_has_pending_user_data", { { "accountId", uuid } }, ok },
        // Automation bridge.
        { "prepare_automation_session", { { "sessionId", "s1" } }, ok },
        { "wait_automation_session", { { "sessionId", "s1" } }, refused, R"("code":"AUTOMATION_PAIRING_FAILED")" },
        { "execute_automation_node",
            { { "sessionId", "s1" }, { "commandId", "c1" }, { "node", { { "type", "probe" } } }, { "deadlineAt", "" } },
            refused, R"("code":"AUTOMATION_COMMAND_FAILED")" },
        { "configure_media_session", { { "sessionId", "s1" }, { "apiBaseUrl", "ftp://x" }, { "authToken", "t" } },
            refused, R"("code":"MEDIA_CONNECTION_FAILED")" },
        { "clear_media_session", { { "sessionId", "s1" } }, ok },
        { "arm_automation_recording",
            { { "accountId", uuid }, { "sessionId", "s1" }, { "organizationId", uuid }, { "userId", uuid },
                { "name", "n" }, { "platform", "tiktok" } },
            refused, R"("code":"RECORDING_ERROR")" },
        { "list_local_automation_recordings", { { "organizationId", uuid }, { "userId", uuid }, { "accountId", "" } },
            ok },
        { "delete_local_automation_recording",
            { { "organizationId", uuid }, { "userId", uuid }, { "recordingId", uuid } }, ok },
        { "save_automation_screenshot",
            { { "runId", uuid }, { "commandId", uuid }, { "dataUrl", "data:image/jpeg;base64,YWJj" } }, ok },
        // Agent gateway.
        { "mcp_heartbeat", { { "identity", identity } }, ok },
        { "mcp_status", core::json::object(), ok },
        { "mcp_next_request", core::json::object(), ok },
        { "mcp_complete", { { "requestId", "r" }, { "result", 1 } }, ok },
        { "mcp_request_active", { { "requestId", "r" } }, ok },
        { "mcp_connect", { { "client", "codex" } }, ok },
        { "mcp_revoke", { { "client", "codex" } }, ok },
        { "mcp_upload_media",
            { { "requestId", "r" }, { "filePath", "/nonexistent/clip.mp4" }, { "apiBaseUrl", "http://127.0.0.1:1" },
                { "token", "t" } },
            refused, "连接已撤销或登录状态已变化" },
        { "mcp_download_http_api_doc", core::json::object(), ok },
        // The window shell stand-in is asked to quit; the body answers.
        { "finish_desktop_exit", core::json::object(), ok },
    };
    ASSERT_EQ(std::size(cases), 44u);
    std::set<std::string_view> names;
    for (auto const& c : cases)
        names.insert(c.command);
    auto const table = build_command_table();
    auto const table_names = table->names();
    EXPECT_EQ(names, std::set<std::string_view>(table_names.begin(), table_names.end()));

    for (auto const& c : cases) {
        SCOPED_TRACE(c.command);
        auto const reply = call(c.command, c.args);
        EXPECT_EQ(reply.kind, c.answer) << reply.json;
        if (c.answer == refused) {
            EXPECT_THAT(reply.json, HasSubstr(c.refusal));
        }
        expect_answered_by_body(c.command, reply);
    }
    EXPECT_THAT(m_shell->calls(), ::testing::Contains(RecordingShell::Call(RecordingShell::Quit { 0 })));
    EXPECT_EQ(m_platform.revision(uuid), 1u);
    // The exit ended the session left running.
    EXPECT_EQ(call("list_ephemeral_sessions"), success_reply("[]"));
    EXPECT_EQ(call("health").kind, ReplyKind::Success);
}

} // namespace
} // namespace vk::desktop::test
