/*
 * Connects and revokes MCP clients against a real gateway state, with a temporary folder for the
 * user's files and a shell script in place of the claude program. A test runs one of the two
 * commands to its end, then compares the reply with the links in memory, the connection file on
 * disk and what the client itself was given: its config file or the script's argument log. Links
 * belong to the signed-in identity, so the fixture signs alice in before each test and tests
 * switch identity to see tokens change. The last test checks the search for the program alone.
 */
#include <vk/mcp/clients.hpp>
#include <vk/mcp/commands.hpp>
#include <vk/mcp/relay.hpp>

#include <vk/core/files.hpp>
#include <vk/test/loopback.hpp>
#include <vk/test/temp_dir.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

using namespace vk::mcp;
namespace core = vk::core;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// The two differ in the user alone and share the organisation, so a changed token shows that the
// user counts.
Identity const alice { "user-a", "org-1" };
Identity const bob { "user-b", "org-1" };

// A stand-in for Claude Code's program: it records its arguments and behaves as the file "mode"
// beside it says: "ok", "fail-add", "hang-add", "hang-remove", "slow-add".
constexpr char const* fake_claude = R"(#!/bin/sh
dir=$(dirname "$0")
printf '%s\n' "$@" >> "$dir/argv.log"
echo --- >> "$dir/argv.log"
mode=$(cat "$dir/mode" 2>/dev/null)
case "$2:$mode" in
  add:fail-add) exit 1 ;;
  add:hang-add|remove:hang-remove) exec sleep 60 ;;
  add:slow-add) exec sleep 1 ;;
esac
exit 0
)";

class RegistrationTest : public vk::test::LoopbackTest {
protected:
    // Sets up the script, the paths and the state, then signs in, which needs the slot filled. No
    // mode file is written: the script then sees "add:" or "remove:", matches no case and exits
    // with 0.
    RegistrationTest()
    {
        std::filesystem::create_directories(folder / "bin");
        std::ofstream(folder / "bin/claude") << fake_claude;
        std::filesystem::permissions(folder / "bin/claude", std::filesystem::perms::owner_all);
        // All client files go under the temporary folder, away from the real user's. Its bin comes
        // first in the path, so the script is found ahead of an installed claude.
        options.environment = ClientEnvironment { (folder / "codex").string(), (folder / "home").string(),
            (folder / "bin").string() + ":/usr/bin:/bin" };
        options.claude = ClaudeTimings { 2s, 2s, 2s };
        // The tests look for this port in every URL handed to a client.
        Config config;
        config.port = 4321;
        state = std::make_shared<GatewayState>(executor(), folder / "app/mcp-connections.json", std::move(config),
            RelayTimings {}, MonotonicClock {}, WallClock {});
        slot = state;
        sign_in(alice);
    }
    // Signs out here, while the members and the base class's executor still exist.
    ~RegistrationTest() override { sign_in(std::nullopt); }

    // Waits for the heartbeat to finish, so the new identity is in force on return; nullopt signs
    // out.
    void sign_in(std::optional<Identity> identity) { EXPECT_TRUE(run(mcp_heartbeat(slot, std::move(identity)))); }
    // The temporary stream is closed at the end of the statement, so the next run of the script
    // reads the new mode in full.
    void set_mode(std::string_view mode) { std::ofstream(folder / "bin/mode") << mode; }

    CommandReply connect(std::string client)
    {
        return run(connect_client(*state, runtime(), std::move(client), options));
    }
    CommandReply revoke(std::string client)
    {
        return run(revoke_client(*state, runtime(), std::move(client), options));
    }

    // Gives "" for a client without a link. The lock is needed because the state is also used by
    // coroutines on the executor.
    std::string token_of(std::string const& client)
    {
        std::shared_lock lock(state->configLock);
        auto const found = state->config.links.find(client);
        return found == state->config.links.end() ? std::string() : found->second.token.expose();
    }
    std::string codex_file() { return core::read_file(folder / "codex/config.toml", 1 << 16).value_or(""); }
    // Rebuilds one line for each run from the log, where every argument has its own line and "---"
    // ends a run: mcp, remove, vellumkite, --scope, user becomes "mcp remove vellumkite --scope
    // user". The log is appended to and not cleared, so runs add up over a test. An argument that
    // holds spaces looks like several here.
    std::vector<std::string> claude_runs()
    {
        std::vector<std::string> runs;
        std::ifstream log(folder / "bin/argv.log");
        std::string line;
        std::string current;
        while (std::getline(log, line)) {
            if (line == "---") {
                runs.push_back(current);
                current.clear();
            } else {
                current += (current.empty() ? "" : " ") + line;
            }
        }
        return runs;
    }

    // Declared first and so destroyed last, after the state whose connection file lies in it.
    vk::test::TempDir folder { "vk-registration" };
    RegistrationOptions options;
    std::shared_ptr<GatewayState> state;
    McpServiceSlot slot;
};

TEST_F(RegistrationTest, ConnectingKeepsOneTokenPerClientAndIdentity)
{
    auto const first = connect("codex");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(core::to_text(*first), R"({"connected":true})");
    auto const token = token_of("codex");
    // 64 lower-case hex digits, which is 32 bytes.
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}")));
    ASSERT_TRUE(connect("codex"));
    EXPECT_EQ(token_of("codex"), token);
    auto const config = codex_file();
    EXPECT_THAT(config, HasSubstr("url = \"http://127.0.0.1:4321/mcp\"\ntool_timeout_sec = 200\n"));
    EXPECT_THAT(config, HasSubstr("Authorization = \"Bearer " + token + "\""));
    // First and last match at the same place: the second connect replaced the table and did not
    // append another.
    EXPECT_EQ(config.find("[mcp_servers.vellumkite]"), config.rfind("[mcp_servers.vellumkite]"));
    // The links are on disk as in memory.
    auto const stored = read_connection_file(state->configPath);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->links.at("codex").token.expose(), token);

    // Under another identity the client gets a new token; the old one does not come back.
    auto const other_a = connect("other");
    ASSERT_TRUE(other_a);
    auto const token_a = token_of("other");
    sign_in(bob);
    auto const other_b = connect("other");
    ASSERT_TRUE(other_b);
    auto const token_b = token_of("other");
    EXPECT_NE(token_a, token_b);
    // For this client the reply itself is the configuration, token included, while codex gets its
    // file written and a bare "connected".
    EXPECT_EQ(core::to_text(*other_b),
        R"({"mcpServers":{"vellumkite":{"headers":{"Authorization":"Bearer )" + token_b
            + R"("},"type":"http","url":"http://127.0.0.1:4321/mcp"}}})");
    sign_in(alice);
    ASSERT_TRUE(connect("other"));
    EXPECT_NE(token_of("other"), token_a);

    auto const api = connect("api");
    ASSERT_TRUE(api);
    EXPECT_EQ(core::to_text(*api),
        R"({"baseUrl":"http://127.0.0.1:4321/api/v1","headers":{"Authorization":"Bearer )" + token_of("api")
            + R"("}})");
}

TEST_F(RegistrationTest, RegistersClaudeCodeWithTheFixedArgumentVector)
{
    set_mode("ok");
    ASSERT_TRUE(connect("claude"));
    EXPECT_THAT(claude_runs(),
        ElementsAre("mcp remove vellumkite --scope user",
            "mcp add --scope user --header Authorization: Bearer " + token_of("claude")
                + " --transport http vellumkite http://127.0.0.1:4321/mcp"));

    // A removal that hangs costs its limit, then the add still runs.
    set_mode("hang-remove");
    // The script would sleep for 60 s; the short limit cuts it off and keeps the test quick.
    options.claude.remove_before_add = 300ms;
    ASSERT_TRUE(connect("claude"));
    // Two runs from the first connect and two from this one. The hanging removal counts, since the
    // script logs its arguments before it sleeps.
    EXPECT_EQ(claude_runs().size(), 4u);

    // The mode is still hang-remove, so this removal hangs as well; the revoke succeeds all the
    // same and the link is gone.
    ASSERT_TRUE(revoke("claude"));
    EXPECT_EQ(claude_runs().back(), "mcp remove vellumkite --scope user");
    EXPECT_EQ(token_of("claude"), "");
}

// Each step breaks one more thing and leaves the earlier damage in place, so the order of the
// steps matters.
TEST_F(RegistrationTest, ConnectFailuresSaveNoLink)
{
    // Returns the error text, or "" if the connect succeeded against expectation.
    auto const failure = [&](std::string client) {
        auto const reply = connect(std::move(client));
        EXPECT_FALSE(reply);
        return reply ? std::string() : reply.error();
    };
    // Client names are matched exactly: neither case nor outer spaces are forgiven.
    EXPECT_EQ(failure("Codex"), "不支持的客户端");
    EXPECT_EQ(failure(" codex"), "不支持的客户端");

    set_mode("fail-add");
    EXPECT_EQ(failure("claude"), "Claude Code 未能保存 MCP 配置，请检查安装版本和用户配置权限后重试");
    set_mode("hang-add");
    options.claude.add = 300ms;
    EXPECT_EQ(failure("claude"), "Claude Code 配置超时，请重试");

    // Readable but not executable counts as not installed.
    std::filesystem::permissions(folder / "bin/claude", std::filesystem::perms::owner_read);
    EXPECT_EQ(failure("claude"), "未找到 Claude Code，请先安装 Claude Code 后重试（不是 Claude Desktop）");

    std::filesystem::create_directories(folder / "codex");
    ASSERT_TRUE(core::replace_file_atomically(folder / "codex/config.toml", "[broken\n"));
    EXPECT_EQ(failure("codex"), "Codex config.toml 格式无效，请先修复配置");

    // The script is still not executable, so this text also shows that a missing home is reported
    // ahead of a missing program.
    options.environment.home.reset();
    EXPECT_EQ(failure("claude"), "无法确定用户配置目录");

    sign_in(std::nullopt);
    EXPECT_EQ(failure("other"), "请打开 VellumKite 并登录后重试");
    // No connect in this test succeeded, so the file was not even created.
    EXPECT_FALSE(std::filesystem::exists(state->configPath));
}

TEST_F(RegistrationTest, AnIdentityChangeDuringTheRegistrationSavesNothing)
{
    set_mode("slow-add");
    // Started without waiting, because connect() would block until the end. The add takes 1 s of
    // its 2 s limit and bob signs in after about 300 ms, in the middle of it: the program
    // succeeds, yet the link must not be saved for either user.
    auto pending = asio::co_spawn(executor(), connect_client(*state, runtime(), "claude", options), asio::use_future);
    std::this_thread::sleep_for(300ms);
    sign_in(bob);
    auto const reply = pending.get();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "登录状态已变化，请重新连接");
    EXPECT_EQ(token_of("claude"), "");
}

TEST_F(RegistrationTest, AnUnwritableConnectionFileChangesNothing)
{
    // Saved while the folder is still writable, so there is a link for the failed revoke to leave
    // alone.
    ASSERT_TRUE(connect("api"));
    auto const token = token_of("api");
    // The connection file's folder becomes a plain file: every write fails.
    std::filesystem::remove_all(folder / "app");
    std::ofstream(folder / "app") << "x";
    auto const connected = connect("other");
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error(), "无法保存 MCP 连接配置");
    auto const revoked = revoke("api");
    ASSERT_FALSE(revoked);
    EXPECT_EQ(revoked.error(), "无法保存撤销状态");
    // A failed write must leave memory as it was too: the revoked token stays and the new link
    // does not appear.
    EXPECT_EQ(token_of("api"), token);
    EXPECT_EQ(token_of("other"), "");
}

TEST_F(RegistrationTest, RevokingEndsTheClientsWaitingCallsOnly)
{
    ASSERT_TRUE(connect("codex"));
    ASSERT_TRUE(connect("api"));
    // Starts a tool call and returns its future at once. No web UI takes the call, so it stays
    // waiting until something ends it.
    auto const call = [&](std::string token) {
        return asio::co_spawn(executor(),
            dispatch_tool_call(state, std::move(token), "list_accounts", core::ordered_json::object()),
            asio::use_future);
    };
    auto codex_call = call(token_of("codex"));
    // Waits up to 50 times 20 ms, about 1 s, for the call to be queued; a revoke that came sooner
    // would not meet a waiting call.
    for (int i = 0; i < 50 && state->queue.size() == 0; ++i)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(revoke("api")); // another client's revoke leaves this call alone
    EXPECT_EQ(codex_call.wait_for(100ms), std::future_status::timeout);

    ASSERT_TRUE(revoke("codex"));
    ASSERT_EQ(codex_call.wait_for(10s), std::future_status::ready);
    // The ended call returns a normal result with an error code and does not throw.
    EXPECT_EQ(codex_call.get()["errorCode"], "unknown_result");
    // codex_file() gives "" for a missing file, which would pass this check; the next one proves
    // that the file is still there with its parent table.
    EXPECT_THAT(codex_file(), Not(HasSubstr("vellumkite]")));
    EXPECT_THAT(codex_file(), HasSubstr("[mcp_servers]"));

    // A client without a link, and Claude Code not installed: still null.
    options.environment.path = (folder / "nowhere").string();
    auto const nothing = revoke("claude");
    ASSERT_TRUE(nothing);
    EXPECT_TRUE(nothing->is_null());
}

TEST(FindClaudeExecutable, TakesTheFirstExecutableRegularFile)
{
    vk::test::TempDir folder { "vk-claude-search" };
    // Permissions are set after writing, since a file made read-only first could not be filled.
    auto const make = [&](std::filesystem::path const& path, std::filesystem::perms perms) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << "#!/bin/sh\n";
        std::filesystem::permissions(path, perms);
    };
    std::filesystem::create_directories(folder / "a/claude"); // a folder of that name
    make(folder / "b/claude", std::filesystem::perms::owner_read); // not executable
    make(folder / "c/claude", std::filesystem::perms::owner_all);
    make(folder / "home/.local/bin/claude", std::filesystem::perms::owner_all);

    // The path offers a relative entry, then the folder, then the file without execute permission;
    // all three are passed over before c.
    ClientEnvironment environment { std::nullopt, (folder / "home").string(),
        "relative:" + (folder / "a").string() + ":" + (folder / "b").string() + ":" + (folder / "c").string() };
    EXPECT_EQ(find_claude_executable(environment).value(), folder / "c/claude");
    environment.path = (folder / "a").string();
    // With nothing usable in the path, the search falls back to .local/bin under the home folder.
    EXPECT_EQ(find_claude_executable(environment).value(), folder / "home/.local/bin/claude");
    environment.home.reset();
    environment.path = (folder / "c").string();
    // A missing home is an error even though c/claude in the path would do.
    EXPECT_EQ(find_claude_executable(environment).error(), "无法确定用户配置目录");
}

} // namespace
