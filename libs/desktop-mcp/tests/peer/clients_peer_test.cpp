// Connect and revoke read back by the real clients: the Codex CLI and the Claude Code CLI from npm,
// each with folders of its own, plus python3's tomllib as a third TOML reader.

#include <vk/mcp/clients.hpp>
#include <vk/mcp/commands.hpp>

#include <vk/core/files.hpp>
#include <vk/core/process.hpp>
#include <vk/test/loopback.hpp>
#include <vk/test/paths.hpp>
#include <vk/test/temp_dir.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

using namespace vk::mcp;
namespace core = vk::core;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace {

std::filesystem::path client_bin()
{
    return vk::test::source_dir() / "tests/support/node-clients/node_modules/.bin";
}

class ClientsPeerTest : public vk::test::LoopbackTest {
protected:
    ClientsPeerTest()
    {
        // A missing client is an error, not a skipped test. It is thrown because gtest's ASSERT_
        // macros cannot be used in a constructor.
        if (!std::filesystem::exists(client_bin() / "codex") || !std::filesystem::exists(client_bin() / "claude"))
            throw std::runtime_error("tests/support/node-clients has no node_modules: run scripts/install-deps");
        std::filesystem::create_directories(folder / "codex");
        std::filesystem::create_directories(folder / "home");
        // Registration and the client programs get the same folders, so both sides read and write
        // the same configuration and leave the developer's own alone. The npm folder comes first
        // in the path, so its clients win over installed ones.
        options.environment = ClientEnvironment { (folder / "codex").string(), (folder / "home").string(),
            client_bin().string() + ":/usr/local/bin:/usr/bin:/bin" };
        Config config;
        // The URLs expected in the tests carry this port; change them together.
        config.port = 4321;
        state = std::make_shared<GatewayState>(executor(), folder / "app/mcp-connections.json", std::move(config),
            RelayTimings {}, MonotonicClock {}, WallClock {});
        slot = state;
        EXPECT_TRUE(run(mcp_heartbeat(slot, Identity { "user-a", "org-1" })));
    }
    // Runs while the slot and the base class's executor still exist, since a derived destructor
    // goes before its members and base.
    ~ClientsPeerTest() override { (void)run(mcp_heartbeat(slot, std::nullopt)); }

    // Runs a program of the clients with this test's folders; its output and exit status.
    core::ProgramOutput client(std::string program, std::vector<std::string> arguments)
    {
        core::ProcessOptions process;
        // An absolute path such as /usr/bin/python3 is used as given; a bare name such as "codex"
        // is looked up in the npm folder.
        process.program = program.starts_with('/') ? std::filesystem::path(program) : client_bin() / program;
        process.arguments = std::move(arguments);
        process.environment_additions
            = { { "CODEX_HOME", *options.environment.codex_home }, { "HOME", *options.environment.home },
                  { "PATH", *options.environment.path }, { "DISABLE_AUTOUPDATER", "1" } };
        process.working_directory = folder.path();
        // Output is limited to 1 MiB and the run to 60 seconds. Only a run that yields no result
        // throws; a failing exit status goes back to the caller, as the tests use it to see that
        // an entry is gone.
        auto output = core::run_program(process, 1 << 20, 60s);
        if (!output)
            throw std::runtime_error(output.error().message);
        return *output;
    }

    // Null stands for a failing exit status as well as for unreadable output. It proves removal
    // only because the test has first seen an object under the same name.
    core::json codex_get(std::string const& name)
    {
        auto const output = client("codex", { "mcp", "get", name, "--json" });
        if (!output.status.success())
            return nullptr;
        return core::parse_json(output.standard_output, 1 << 20).value_or(nullptr);
    }
    // Output that cannot be parsed gives an empty list, which neither expectation on the names
    // accepts, so a broken client still fails the test.
    std::vector<std::string> codex_names()
    {
        auto const output = client("codex", { "mcp", "list", "--json" });
        std::vector<std::string> names;
        for (auto const& server : core::parse_json(output.standard_output, 1 << 20).value_or(core::json::array()))
            names.push_back(server["name"].get<std::string>());
        return names;
    }
    // Python prints the parsed file as JSON, so the test compares values and not TOML spelling.
    // The file is opened in binary mode because tomllib.load requires it.
    core::json python_toml()
    {
        auto const output = client("/usr/bin/python3",
            { "-c",
                "import json,sys,tomllib;"
                "print(json.dumps(tomllib.load(open(sys.argv[1],'rb'))))",
                (folder / "codex/config.toml").string() });
        return core::parse_json(output.standard_output, 1 << 20).value_or(nullptr);
    }
    // Takes the token from the gateway's state and not from a client's file, so it can serve as
    // the expected value. The lock covers the lookup, as the configuration is shared with
    // coroutines on other threads. Codex is tried first, then Claude; each test links one of them,
    // so the order does not matter there.
    std::string token() const
    {
        std::shared_lock lock(state->configLock);
        auto const found = state->config.links.find("codex");
        auto const claude = state->config.links.find("claude");
        return found != state->config.links.end() ? found->second.token.expose()
            : claude != state->config.links.end() ? claude->second.token.expose()
                                                  : std::string();
    }

    // Declared first and so destroyed last: the state below is given a file path inside it.
    vk::test::TempDir folder { "vk-clients" };
    RegistrationOptions options;
    std::shared_ptr<GatewayState> state;
    McpServiceSlot slot;
};

TEST_F(ClientsPeerTest, CodexReadsTheEntryAndLosesOnlyItOnRevoke)
{
    struct Seed {
        char const* name;
        std::string text; // empty: made by Codex's own `mcp add`
    };
    // Three ways to hold the same table. The hand-written one has CRLF line ends, a dotted key and
    // an old, disabled entry under our name that connect must replace. In the inline one, a
    // [mcp_servers.vellumkite] section added at the end would be invalid TOML, because an inline
    // table cannot be extended later.
    Seed const seeds[] = {
        { "written by codex", "" },
        { "hand-written",
            "# personal settings\r\nmodel = \"o3\"  # keep me\r\n\r\n[mcp_servers]\r\n"
            "other.url = \"http://127.0.0.1:9/mcp\"\r\n\r\n[mcp_servers.vellumkite]\r\n"
            "url = \"http://stale/mcp\"\r\nenabled = false\r\n" },
        { "inline table", "mcp_servers = { other = { url = \"http://127.0.0.1:9/mcp\" } }\n" },
    };
    for (auto const& seed : seeds) {
        SCOPED_TRACE(seed.name);
        // The seeds share one folder, and revoke leaves the previous seed's "other" entry behind.
        std::filesystem::remove(folder / "codex/config.toml");
        if (seed.text.empty())
            ASSERT_TRUE(client("codex", { "mcp", "add", "other", "--url", "http://127.0.0.1:9/mcp" }).status.success());
        else
            ASSERT_TRUE(core::replace_file_atomically(folder / "codex/config.toml", seed.text));
        // Read after Codex may have written the file itself, so the comparison below starts from
        // its real bytes.
        auto const before = core::read_file(folder / "codex/config.toml", 1 << 16).value();

        auto const connected = run(connect_client(*state, runtime(), "codex", options));
        ASSERT_TRUE(connected) << connected.error();
        auto const entry = codex_get("vellumkite");
        ASSERT_TRUE(entry.is_object()) << core::read_file(folder / "codex/config.toml", 1 << 16).value_or("");
        EXPECT_EQ(entry["transport"]["url"], "http://127.0.0.1:4321/mcp");
        EXPECT_EQ(entry["transport"]["http_headers"]["Authorization"], "Bearer " + token());
        EXPECT_EQ(entry["tool_timeout_sec"], 200);
        // The user's own entry has to stay usable beside the new one; the order of the list is
        // left open.
        EXPECT_THAT(codex_names(), ::testing::UnorderedElementsAre("other", "vellumkite"));
        auto const parsed = python_toml();
        EXPECT_EQ(parsed["mcp_servers"]["vellumkite"]["url"], "http://127.0.0.1:4321/mcp");
        EXPECT_EQ(parsed["mcp_servers"]["vellumkite"]["http_headers"]["Authorization"], "Bearer " + token());

        ASSERT_TRUE(run(revoke_client(*state, runtime(), "codex", options)));
        EXPECT_TRUE(codex_get("vellumkite").is_null());
        EXPECT_THAT(codex_names(), ::testing::ElementsAre("other"));
        auto const after = core::read_file(folder / "codex/config.toml", 1 << 16).value();
        // The hand-written seed already had an entry of our name, which connect overwrites and
        // revoke removes, so its bytes cannot all return. For it the test asks that the comment,
        // the model line and their CRLF ends survive.
        if (seed.text.find("vellumkite") == std::string::npos)
            EXPECT_EQ(after, before); // nothing of ours was there: the user's bytes come back
        else
            EXPECT_THAT(after, HasSubstr("# personal settings\r\nmodel = \"o3\"  # keep me\r\n"));
    }
}

TEST_F(ClientsPeerTest, ClaudeCodeShowsTheRegistrationUntilRevoke)
{
    auto const connected = run(connect_client(*state, runtime(), "claude", options));
    ASSERT_TRUE(connected) << connected.error();
    // This command prints text for people, so the checks look for fragments and leave the layout
    // free.
    auto const shown = client("claude", { "mcp", "get", "vellumkite" });
    ASSERT_TRUE(shown.status.success()) << shown.standard_output << shown.standard_error;
    EXPECT_THAT(shown.standard_output, HasSubstr("Type: http"));
    EXPECT_THAT(shown.standard_output, HasSubstr("URL: http://127.0.0.1:4321/mcp"));
    EXPECT_THAT(shown.standard_output, HasSubstr("Authorization"));
    // The header value is Claude Code's to keep: it is in its own configuration file.
    EXPECT_THAT(core::read_file(folder / "home/.claude.json", 1 << 20).value_or(""), HasSubstr("Bearer " + token()));

    ASSERT_TRUE(run(revoke_client(*state, runtime(), "claude", options)));
    // The failing exit status is the sign that Claude Code no longer knows the name.
    EXPECT_FALSE(client("claude", { "mcp", "get", "vellumkite" }).status.success());
}

} // namespace
