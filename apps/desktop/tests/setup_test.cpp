/*
 * Runs setup_desktop in two ways. SetupTest replaces the hooks with ones that write a line to a
 * log, so the order of steps, the texts and the effect of each failure can be read from it.
 * RealServices keeps the program's own hooks apart from reporting and the window, then checks the
 * files, the ports and the answers that commands give through the dispatcher. In both, setup fills
 * a ManagedStates object that later steps look things up in by type. Most failures end setup, but
 * a failed clean-up or gateway does not.
 */
#include "dispatch/ipc_request.hpp"
#include "startup/setup.hpp"
#include "commands/commands.hpp"
#include "dispatch/dispatcher.hpp"
#include "desktop/desktop_states.hpp"

#include <vk/bridge/wire.hpp>
#include <vk/core/async_runtime.hpp>
#include <vk/core/files.hpp>
#include <vk/core/folders.hpp>
#include <vk/core/json.hpp>
#include <vk/mcp/server.hpp>
#include <vk/test/temp_home.hpp>

#include <boost/asio.hpp>
#include <boost/asio/use_future.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

namespace vk::desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Setup against a fake shell: every hook records itself, so the order and the texts show.
class SetupTest : public ::testing::Test {
protected:
    // The hooks capture the fixture and read its members when called, so a test can change
    // executable, browser_variable or the failure flags after this has run.
    void SetUp() override
    {
        data = home.root() / "appdata";
        resources = home.root() / "resources";
        fs::create_directories(data);
        fs::create_directories(resources);
        auto built = generate_app_context(WebAssetTable {});
        ASSERT_TRUE(built);
        // A copy the tests may change: the failure table removes its windows.
        context = std::make_shared<AppContext>(**built);

        hooks.app_data_dir = [this]() -> Folder { return data; };
        hooks.resource_dir = [this]() -> Folder { return resources; };
        hooks.executable_path = [this]() -> Folder { return executable; };
        // Gives the same answer whatever variable is asked for.
        hooks.environment = [this](std::string_view) { return browser_variable; };
        hooks.report = [this](std::string_view line) { log.push_back("report " + std::string(line)); };
        hooks.cleanup_ephemeral_sessions = [this](fs::path const& folder) -> TextResult<> {
            // Paths are logged relative to the data folder, so the expected lines do not depend on
            // where the temporary home is.
            log.push_back("cleanup " + folder.lexically_relative(data).string());
            // The folder handed in is accounts/<name>/ephemeral-sessions, so its parent's name is
            // the account. An account called bad therefore fails its clean-up.
            if (folder.parent_path().filename() == "bad")
                return std::unexpected(std::string("Permission denied (os error 13)"));
            return {};
        };
        hooks.cleanup_extension_staging = [this](fs::path const& store) {
            log.push_back("staging " + store.lexically_relative(data).string());
        };
        hooks.new_runtime_manager = [this](fs::path browser) {
            log.push_back("runtime " + browser.string());
            return std::shared_ptr<engine::RuntimeManager>(engine::new_runtime_manager(browser));
        };
        hooks.configure_browser_resources = [this](fs::path extension, fs::path host) {
            log.push_back("resources " + extension.lexically_relative(home.root()).string() + " "
                          + host.lexically_relative(home.root()).string());
        };
        hooks.start_automation_bridge = [this]() -> core::Result<std::shared_ptr<bridge::AutomationBridge>> {
            // Logged before the failure check, so a failing bridge still shows as the last step
            // reached. The gateway hook does the same.
            log.push_back("bridge");
            if (bridge_fails)
                return core::fail(core::ErrorKind::Io, "bind 127.0.0.1:0: Address already in use (os error 98)");
            return std::make_shared<bridge::AutomationBridge>(bridge::BridgeOptions {}, "/nonexistent/bridge.json", 0);
        };
        hooks.start_gateway_server = [this](fs::path file) -> core::Result<std::shared_ptr<mcp::GatewayState>> {
            log.push_back("gateway " + file.lexically_relative(data).string());
            if (gateway_fails)
                return core::fail(core::ErrorKind::Io, "bind 127.0.0.1:4000: Address already in use (os error 98)");
            // Hands out the fixture's own object, so a test can check that this very gateway was
            // registered.
            return gateway_state;
        };
        hooks.create_main_window = [this](WindowConfig const& window) -> TextResult<> {
            log.push_back("window " + window.label);
            return {};
        };
    }

    TextResult<> run() { return setup_desktop(*context, states, hooks); }

public: // the failure table patches the fixture
    test::TempHome home;
    fs::path data, resources;
    // Setup takes the parent folder of this path; the program need not exist there.
    fs::path executable = "/opt/vellumkite/vellumkite-desktop";
    // No value means that the variable is not set, which is different from one set to empty text.
    std::optional<std::string> browser_variable;
    bool bridge_fails = false;
    bool gateway_fails = false;
    std::shared_ptr<AppContext> context;
    // Never served: setup only registers it.
    std::shared_ptr<mcp::GatewayState> gateway_state = std::make_shared<mcp::GatewayState>(
        asio::system_executor(), "/nonexistent/mcp-connections.json", mcp::Config {}, mcp::RelayTimings {},
        mcp::MonotonicClock {}, mcp::WallClock {});
    ManagedStates states;
    SetupHooks hooks;
    std::vector<std::string> log;
};

TEST_F(SetupTest, RunsItsStepsInOrderAndRegistersTheStates)
{
    // Two real folders, a plain file and a symbolic link to a folder: only the first two may be
    // cleaned. Following the link would reach outside the data folder.
    fs::create_directories(data / "accounts" / "a1");
    fs::create_directories(data / "accounts" / "bad");
    std::ofstream(data / "accounts" / "file") << "x";
    fs::create_directories(home.root() / "elsewhere");
    fs::create_directory_symlink(home.root() / "elsewhere", data / "accounts" / "linked");

    // The nine lines are two account clean-ups, one report, the top-level clean-up, then staging,
    // runtime, bridge, gateway and window. No resources line appears, since there is no extension
    // here.
    ASSERT_TRUE(run());
    // Account folders come in directory order; the failure line follows its own clean-up.
    ASSERT_EQ(log.size(), 9u);
    auto bad = std::ranges::find(log, "cleanup accounts/bad/ephemeral-sessions");
    ASSERT_NE(bad, log.end());
    // The order of the two accounts is not fixed. The log starts either with bad, report, a1 or
    // with a1, bad, report, so bad is at index 0 or 1 and its report comes right after it.
    ASSERT_LT(bad - log.begin(), 2);
    EXPECT_EQ(*(bad + 1), "report ephemeral session cleanup failed: Permission denied (os error 13)");
    EXPECT_THAT(std::vector(log.begin(), log.begin() + 3), ::testing::Contains("cleanup accounts/a1/ephemeral-sessions"));
    // From the fourth line on the order is fixed.
    EXPECT_THAT(std::vector(log.begin() + 3, log.end()),
                ElementsAre("cleanup ephemeral-sessions", "staging browser-extensions",
                            "runtime " + (resources / "browser-runtime/chrome").string(),
                            "bridge", "gateway mcp-connections.json", "window main"));
    EXPECT_TRUE(states.find<engine::RuntimeManager>());
    EXPECT_TRUE(states.find<bridge::AutomationBridge>());
    ASSERT_TRUE(states.find<McpServiceSlot>());
    // Compares pointers: the slot must hold the gateway that the hook returned, not another one.
    EXPECT_EQ(std::get<std::shared_ptr<mcp::GatewayState>>(*states.find<McpServiceSlot>()), gateway_state);
}

TEST_F(SetupTest, TopLevelCleanupFailureIsReportedAndStartGoesOn)
{
    // This replacement writes no line of its own, so the report is the first entry in the log.
    hooks.cleanup_ephemeral_sessions = [](fs::path const&) -> TextResult<> {
        return std::unexpected(std::string("boom"));
    };
    ASSERT_TRUE(run());
    EXPECT_EQ(log.front(), "report standalone ephemeral session cleanup failed: boom"); // no "accounts": no line
}

TEST_F(SetupTest, BrowserPathFromTheEnvironmentUnlessEmpty)
{
    struct Case {
        std::optional<std::string> variable;
        std::string expected;
    };
    // An empty variable counts as unset and gives the bundled browser. A path that is set is
    // passed on as it is, even though nothing exists there.
    Case const cases[] = {
        { std::nullopt, (resources / "browser-runtime/chrome").string() },
        { std::string(), (resources / "browser-runtime/chrome").string() },
        { std::string("/no/such/chromium"), "/no/such/chromium" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.expected);
        log.clear();
        browser_variable = c.variable;
        // Each round registers into an empty set of states, so nothing from the round before is in
        // the way.
        ManagedStates fresh;
        ASSERT_TRUE(setup_desktop(*context, fresh, hooks));
        EXPECT_THAT(log, ::testing::Contains("runtime " + c.expected));
    }
}

TEST_F(SetupTest, RecordsExtensionAndHostOnlyWhenBothAreFiles)
{
    // The native host is looked for beside the program, so the program is moved into a folder that
    // the test can write to.
    executable = home.root() / "bin" / "vellumkite-desktop";
    auto const manifest = resources / "automation-extension" / "manifest.json";
    auto const host = home.root() / "bin" / "vellumkite-automation-native-host";
    struct Case {
        char const* name;
        bool manifest_file, manifest_folder, host_file;
        bool recorded;
    };
    // In the folder case the host file is present, so the manifest being a folder is the only
    // reason left for recording nothing.
    Case const cases[] = {
        { "neither", false, false, false, false },
        { "manifest only", true, false, false, false },
        { "manifest is a folder", false, true, true, false },
        { "both", true, false, true, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Both folders are emptied and made anew, so a manifest or host from the round before
        // cannot decide this one.
        fs::remove_all(resources / "automation-extension");
        fs::remove_all(home.root() / "bin");
        fs::create_directories(manifest.parent_path());
        fs::create_directories(host.parent_path());
        if (c.manifest_file)
            std::ofstream(manifest) << "{}";
        if (c.manifest_folder)
            fs::create_directory(manifest);
        // An empty file without execute permission is enough: setup looks at whether it is a file,
        // not at whether it can run.
        if (c.host_file)
            std::ofstream(host) << "";
        log.clear();
        ManagedStates fresh;
        ASSERT_TRUE(setup_desktop(*context, fresh, hooks));
        // Both paths go into one line, and that line must appear exactly once.
        bool const recorded = std::ranges::count(log, "resources resources/automation-extension bin/vellumkite-automation-native-host") == 1;
        EXPECT_EQ(recorded, c.recorded);
    }
}

TEST_F(SetupTest, FailuresEndSetupWithTheirTexts)
{
    // last_step is the beginning of the last log line, which shows how far setup got before it
    // stopped; nullptr means that it stopped before logging anything.
    struct Case {
        char const* name;
        std::function<void(SetupTest&)> patch;
        std::string error;
        char const* last_step;
    };
    // A bare file name has an empty parent path, while the parent of / is / itself, so the root
    // needs a case of its own. Both are noticed after the runtime step and before the bridge. The
    // replaced window hook logs nothing, which is why its last step is the gateway.
    Case const cases[] = {
        { "no data folder", [](SetupTest& t) { t.hooks.app_data_dir = []() -> Folder { return core::fail(core::ErrorKind::NotFound, "no home"); }; },
          "no home", nullptr },
        { "no parent folder", [](SetupTest& t) { t.executable = "vellumkite-desktop"; },
          "desktop executable has no parent directory", "runtime" },
        { "root as the program", [](SetupTest& t) { t.executable = "/"; },
          "desktop executable has no parent directory", "runtime" },
        { "bridge", [](SetupTest& t) { t.bridge_fails = true; },
          "bind 127.0.0.1:0: Address already in use (os error 98)", "bridge" },
        { "no window", [](SetupTest& t) { t.context->config.windows.clear(); }, "主窗口配置缺失", "gateway" },
        { "window", [](SetupTest& t) { t.hooks.create_main_window = [](WindowConfig const&) -> TextResult<> { return std::unexpected(std::string("no display")); }; },
          "no display", "gateway" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        SetupTest& self = *this;
        // The saved hooks still point at this fixture, so they keep writing to the same log once
        // restored.
        auto saved_hooks = hooks;
        auto saved_context = *context;
        c.patch(self);
        log.clear();
        ManagedStates fresh;
        auto result = setup_desktop(*context, fresh, hooks);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
        if (c.last_step)
            EXPECT_THAT(log.back(), ::testing::StartsWith(c.last_step));
        else
            EXPECT_TRUE(log.empty());
        // Undoes every member that the patches touch. A new patch that changes another member has
        // to be undone here too, or it spoils the cases after it.
        hooks = saved_hooks;
        *context = saved_context;
        executable = "/opt/vellumkite/vellumkite-desktop";
        bridge_fails = false;
    }
}

TEST_F(SetupTest, GatewayFailureLeavesTheSlotTextAndShowsTheWindow)
{
    gateway_fails = true;
    ASSERT_TRUE(run());
    // Unlike the bridge, a gateway that fails does not end setup: the window step still runs.
    EXPECT_EQ(log.back(), "window main");
    auto* slot = states.find<McpServiceSlot>();
    // The slot is registered either way and holds a text in place of the gateway, with the hook's
    // cause in brackets at its end.
    ASSERT_TRUE(slot && std::holds_alternative<std::string>(*slot));
    EXPECT_EQ(std::get<std::string>(*slot), "本机 MCP 服务无法启动，请关闭其他 VellumKite 实例后重启客户端"
                                            "（原因：bind 127.0.0.1:4000: Address already in use (os error 98)）");
}

// Setup with the program's own hooks: the real engine, bridge and gateway, in a private home.
class RealServices : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto built = generate_app_context(WebAssetTable {});
        ASSERT_TRUE(built);
        context = *built;
        // Reporting is collected and the window step does nothing, so the tests need no display;
        // the other hooks stay the program's own.
        hooks.report = [this](std::string_view line) { reports.emplace_back(line); };
        hooks.create_main_window = [](WindowConfig const&) -> TextResult<> { return {}; };
    }

    // One call through the dispatcher, as the page makes it, over the states setup registered.
    Reply call(std::string name, core::json arguments)
    {
        // The handler refers to this local promise, and the function waits up to 30 seconds for it
        // to be fulfilled.
        std::promise<Reply> promise;
        auto reply = promise.get_future();
        Invocation invocation;
        invocation.command = std::move(name);
        invocation.arguments = std::move(arguments);
        invocation.caller = Caller { "main", ViewKind::Window };
        invocation.app = std::make_shared<AppHandle>();
        // The states are shared and not copied, so the commands work on the same services that
        // setup started.
        invocation.states = states;
        invocation.reply = ReplyHandle([&promise](Reply answer) { promise.set_value(std::move(answer)); });
        dispatcher.handle(std::move(invocation));
        if (reply.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            return Reply { ReplyKind::Rejection, "\"<no reply>\"" };
        return reply.get();
    }

    test::TempHome home; // before the runtime: its threads must not see the environment change
    core::Runtime runtime { 2, 2 };
    // After the runtime, so the services it holds go first and their sockets close on a live runtime.
    std::shared_ptr<ManagedStates> states = std::make_shared<ManagedStates>();
    std::shared_ptr<AppContext const> context;
    // Built from the runtime, so it has to be declared after it: members are initialised in the
    // order they are declared.
    SetupHooks hooks = default_setup_hooks(runtime);
    std::vector<std::string> reports;
    // Declared last, so it is destroyed first, while the runtime whose executor it uses still
    // exists.
    Dispatcher dispatcher { build_command_table(), runtime.executor() };
};

// Reads the port from a JSON file of at most 64 KiB. A file that is missing or malformed, or that
// has no usable port, gives nullopt, which then fails the comparison with the real port.
std::optional<std::uint16_t> port_in(fs::path const& file)
{
    auto text = core::read_file(file, 64 * 1024);
    if (!text)
        return std::nullopt;
    auto json = core::parse_json(*text, 64 * 1024);
    if (!json || !json->is_object() || !json->contains("port"))
        return std::nullopt;
    auto port = core::json_to_u64((*json)["port"]);
    // Checked before narrowing: 65536 would otherwise become 0 and 65537 would become 1.
    if (!port || *port == 0 || *port > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(*port);
}

bool accepts_connection(std::uint16_t port)
{
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    // The error_code form makes a refused connection come back as false instead of throwing.
    socket.connect({ asio::ip::address_v4::loopback(), port }, ec);
    return !ec;
}

TEST_F(RealServices, WriteTheirFilesAndAnswerThePage)
{
    ASSERT_TRUE(setup_desktop(*context, *states, hooks));
    // No line may have been reported, so a clean-up failure that setup tolerates still fails this
    // test.
    EXPECT_THAT(reports, ::testing::IsEmpty());

    auto* bridge = states->find<bridge::AutomationBridge>();
    ASSERT_TRUE(bridge);
    auto const port_file = bridge::wire::port_file_path();
    ASSERT_TRUE(port_file);
    EXPECT_EQ(bridge->port_file_path(), *port_file);
    // The port in the file has to be the one the bridge listens on, since other programs find the
    // bridge through it.
    EXPECT_EQ(port_in(*port_file), bridge->port());
    EXPECT_TRUE(accepts_connection(bridge->port()));
    // The file must be readable and writable by its owner and by nobody else, mode 0600; the mask
    // drops all bits outside the permissions.
    EXPECT_EQ(fs::status(*port_file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    auto* slot = states->find<McpServiceSlot>();
    ASSERT_TRUE(slot && std::holds_alternative<std::shared_ptr<mcp::GatewayState>>(*slot));
    auto const& gateway = std::get<std::shared_ptr<mcp::GatewayState>>(*slot);
    auto const data_dir = core::app_data_dir();
    ASSERT_TRUE(data_dir);
    EXPECT_EQ(port_in(*data_dir / gateway_connections_file_name), gateway->port());
    EXPECT_TRUE(accepts_connection(gateway->port()));

    // The registered states reach the real bodies.
    core::json const identity { { "userId", "u1" }, { "organizationId", "o1" } };
    EXPECT_EQ(call("get_local_runtime_state", core::json::object()).json, "[]");
    EXPECT_EQ(call("stop_account", { { "accountId", "nobody" } }).json,
              R"({"code":"ACCOUNT_NOT_RUNNING","message":"account is not running locally"})");
    // The order of these calls matters: ready is false until a heartbeat with an identity has come
    // in, and true afterwards.
    EXPECT_EQ(call("mcp_status", core::json::object()).json, R"({"clients":[],"ready":false})");
    EXPECT_EQ(call("mcp_heartbeat", { { "identity", identity } }).json, "null");
    EXPECT_EQ(call("mcp_status", core::json::object()).json, R"({"clients":[],"ready":true})");
    // No request r1 was ever made: asking about it gives false, and completing it is answered with
    // null and not refused.
    EXPECT_EQ(call("mcp_request_active", { { "requestId", "r1" } }).json, "false");
    EXPECT_EQ(call("mcp_complete", { { "requestId", "r1" }, { "result", { { "ok", true } } } }).json, "null");
}

// A gateway that cannot start leaves its text and the cause, and setup goes on. A copied data folder
// records the port of the original, whose program still listens there: the text once told the user
// to close "other instances" and left the rest to "Address already in use"; it says in words that
// another program holds the port, and the recorded port is kept.
TEST_F(RealServices, GatewayThatCannotStartLeavesItsTextAndSetupGoesOn)
{
    auto const data_dir = core::app_data_dir();
    ASSERT_TRUE(data_dir);
    // Setup has not run yet, so the folder for the prepared file has to be made here.
    fs::create_directories(*data_dir);
    asio::io_context other;
    // Port 0 lets the system choose a free port. The acceptor stays open to the end of the test,
    // so the gateway cannot have that port.
    asio::ip::tcp::acceptor holder { other, { asio::ip::address_v4::loopback(), 0 } };
    std::string const held = std::to_string(holder.local_endpoint().port());

    struct Case {
        char const* name;
        std::string file;
        char const* text;
        // A malformed file gets the general text with the file's name in the cause; a port that is
        // taken gets the text about a copied data folder, with the address in the cause.
        std::string cause;
    } const cases[] = {
        { "malformed file", "not json", "本机 MCP 服务无法启动，请关闭其他 VellumKite 实例后重启客户端（原因：",
            std::string(gateway_connections_file_name) },
        { "port held by another program", "{\"port\": " + held + ", \"links\": {}}",
            "本机 MCP 服务无法启动：本数据文件夹记录的端口已被另一个程序占用，"
            "可能是在本数据文件夹的副本（或原件）上运行的另一个 VellumKite。请关闭该程序后重启客户端（原因：",
            "cannot listen on 127.0.0.1:" + held + ": Address already in use" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(core::replace_file_atomically(*data_dir / gateway_connections_file_name, c.file));
        // Replacing the states lets go of the services from the round before and gives setup an
        // empty set to fill.
        states = std::make_shared<ManagedStates>();

        ASSERT_TRUE(setup_desktop(*context, *states, hooks));
        EXPECT_TRUE(states->find<bridge::AutomationBridge>());
        // The text left in the slot reaches the page as a rejection of the command, not as a
        // normal answer.
        auto const status = call("mcp_status", core::json::object());
        EXPECT_EQ(status.kind, ReplyKind::Rejection);
        // The rejection is a JSON string, so it is decoded before its beginning and its cause are
        // compared.
        auto const text = core::parse_json(status.json, 4096);
        ASSERT_TRUE(text && text->is_string()) << status.json;
        EXPECT_THAT(text->get<std::string>(), ::testing::StartsWith(c.text));
        EXPECT_THAT(text->get<std::string>(), ::testing::HasSubstr(c.cause));
        auto const kept = core::read_file(*data_dir / gateway_connections_file_name, 1024);
        ASSERT_TRUE(kept);
        // The file must come back byte for byte: a failed start may neither repair a malformed
        // file nor record a different port.
        EXPECT_EQ(*kept, c.file);
    }
}

} // namespace
} // namespace vk::desktop
