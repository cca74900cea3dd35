/*
 * Runs desktop setup against recording hooks, then starts the bridge and the gateway on real
 * loopback sockets. In the first half the hooks append lines to one shared log, and the tests read
 * the order of steps, the paths and the error texts back from it. The hooks look up the fixture's
 * paths and failure flags when called, so a test changes those first and runs setup afterwards.
 * The second half runs the start coroutines on a real runtime, blocks on their results, and checks
 * the files they write and the ports they listen on.
 */
#include "app/service_stand_ins.hpp"
#include "app/setup.hpp"
#include "shell_states.hpp"

#include <vk/core/async_runtime.hpp>
#include <vk/core/files.hpp>
#include <vk/core/folders.hpp>
#include <vk/core/json.hpp>
#include <vk/test/temp_home.hpp>

#include <boost/asio.hpp>
#include <boost/asio/use_future.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace vk::desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Setup against a fake shell: every hook records itself, so the order and the texts show.
class SetupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        data = home.root() / "appdata";
        resources = home.root() / "resources";
        fs::create_directories(data);
        fs::create_directories(resources);
        // The empty asset table is enough here, as no test loads a page. The context is copied
        // into an object the fixture owns, so a test can empty its window list.
        auto built = generate_app_context(WebAssetTable {});
        ASSERT_TRUE(built);
        context = std::make_shared<AppContext>(**built);

        // These hooks capture the fixture and not its values: a test that assigns a new
        // `executable` after SetUp still has it seen by setup.
        hooks.app_data_dir = [this]() -> Folder { return data; };
        hooks.resource_dir = [this]() -> Folder { return resources; };
        hooks.executable_path = [this]() -> Folder { return executable; };
        // Ignores the name asked for and gives the same answer to every lookup.
        hooks.environment = [this](std::string_view) { return browser_variable; };
        hooks.report = [this](std::string_view line) { log.push_back("report " + std::string(line)); };
        // Logs before it decides to fail, so a failed clean-up still leaves its own line ahead of
        // the report. Folders are logged relative to `data` because the temporary root differs
        // from run to run.
        hooks.cleanup_ephemeral_sessions = [this](fs::path const& folder) -> std::expected<void, std::string> {
            log.push_back("cleanup " + folder.lexically_relative(data).string());
            // The folder passed in ends in "ephemeral-sessions", so its parent names the account:
            // accounts/bad/ephemeral-sessions fails, while the top-level one has the parent
            // "appdata" and succeeds.
            if (folder.parent_path().filename() == "bad")
                return std::unexpected(std::string("Permission denied (os error 13)"));
            return {};
        };
        hooks.new_runtime_manager = [this](fs::path browser) {
            log.push_back("runtime " + browser.string());
            return std::make_shared<engine::RuntimeManager>();
        };
        hooks.configure_browser_resources = [this](fs::path extension, fs::path host) {
            log.push_back("resources " + extension.lexically_relative(home.root()).string() + " "
                          + host.lexically_relative(home.root()).string());
        };
        // The line is logged even when the start fails; the failure table relies on that to see
        // how far setup came.
        hooks.start_automation_bridge = [this]() -> core::Result<std::shared_ptr<bridge::AutomationBridge>> {
            log.push_back("bridge");
            if (bridge_fails)
                return core::fail(core::ErrorKind::Io, "bind 127.0.0.1:0: Address already in use (os error 98)");
            return std::make_shared<bridge::AutomationBridge>();
        };
        hooks.start_gateway_server = [this](fs::path file) -> core::Result<std::shared_ptr<mcp::GatewayState>> {
            log.push_back("gateway " + file.lexically_relative(data).string());
            if (gateway_fails)
                return core::fail(core::ErrorKind::Io, "bind 127.0.0.1:4000: Address already in use (os error 98)");
            return std::make_shared<mcp::GatewayState>();
        };
        hooks.create_main_window = [this](WindowConfig const& window) -> SetupResult {
            log.push_back("window " + window.label);
            return {};
        };
    }

    // Registers into the fixture's own states. Tests that run setup several times pass a fresh
    // ManagedStates instead, so nothing registered by one case reaches the next.
    SetupResult run() { return setup_desktop(*context, states, hooks); }

public: // the failure table patches the fixture
    test::TempHome home;
    fs::path data, resources;
    // Setup looks for the native host in this path's parent folder and fails when there is no such
    // parent.
    fs::path executable = "/opt/vellumkite/vellumkite-desktop";
    // No value means the variable is unset, which is distinct from set but empty.
    std::optional<std::string> browser_variable;
    bool bridge_fails = false;
    bool gateway_fails = false;
    std::shared_ptr<AppContext> context;
    ManagedStates states;
    SetupHooks hooks;
    std::vector<std::string> log;
};

TEST_F(SetupTest, RunsItsStepsInOrderAndRegistersTheStates)
{
    // Four entries of which only the two real folders count as accounts: the plain file and the
    // link to a folder must not be cleaned. That gives 2 clean-ups, 1 failure report and 5 further
    // steps, the 8 lines expected below.
    fs::create_directories(data / "accounts" / "a1");
    fs::create_directories(data / "accounts" / "bad");
    std::ofstream(data / "accounts" / "file") << "x";
    fs::create_directories(home.root() / "elsewhere");
    fs::create_directory_symlink(home.root() / "elsewhere", data / "accounts" / "linked");

    ASSERT_TRUE(run());
    // Account folders come in directory order; the failure line follows its own clean-up.
    ASSERT_EQ(log.size(), 8u);
    auto bad = std::ranges::find(log, "cleanup accounts/bad/ephemeral-sessions");
    ASSERT_NE(bad, log.end());
    // With "a1" listed first, "bad" is at index 1 and its report at 2; with "bad" first they are
    // at 0 and 1. Either way the accounts fill the first three lines.
    ASSERT_LT(bad - log.begin(), 2);
    EXPECT_EQ(*(bad + 1), "report ephemeral session cleanup failed: Permission denied (os error 13)");
    EXPECT_THAT(std::vector(log.begin(), log.begin() + 3), ::testing::Contains("cleanup accounts/a1/ephemeral-sessions"));
    // From index 3 the order is fixed. There is no "resources" line, since this test creates no
    // extension manifest.
    EXPECT_THAT(std::vector(log.begin() + 3, log.end()),
                ElementsAre("cleanup ephemeral-sessions", "runtime " + (resources / "browser-runtime/chrome").string(),
                            "bridge", "gateway mcp-connections.json", "window main"));
    EXPECT_TRUE(states.find<engine::RuntimeManager>());
    EXPECT_TRUE(states.find<bridge::AutomationBridge>());
    ASSERT_TRUE(states.find<McpServiceSlot>());
    EXPECT_FALSE(states.find<McpServiceSlot>()->failure());
}

TEST_F(SetupTest, TopLevelCleanupFailureIsReportedAndStartGoesOn)
{
    // This replacement logs nothing itself, so the report is the first line of the log.
    hooks.cleanup_ephemeral_sessions = [](fs::path const&) -> std::expected<void, std::string> {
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
    // Unset and empty both fall back to the bundled browser; a path that is set is taken as it is,
    // even if nothing exists there.
    Case const cases[] = {
        { std::nullopt, (resources / "browser-runtime/chrome").string() },
        { std::string(), (resources / "browser-runtime/chrome").string() },
        { std::string("/no/such/chromium"), "/no/such/chromium" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.expected);
        log.clear();
        browser_variable = c.variable;
        ManagedStates fresh;
        ASSERT_TRUE(setup_desktop(*context, fresh, hooks));
        EXPECT_THAT(log, ::testing::Contains("runtime " + c.expected));
    }
}

TEST_F(SetupTest, RecordsExtensionAndHostOnlyWhenBothAreFiles)
{
    // Moved into the temporary home so that the host file can be created beside the program.
    executable = home.root() / "bin" / "vellumkite-desktop";
    auto const manifest = resources / "automation-extension" / "manifest.json";
    auto const host = home.root() / "bin" / "vellumkite-automation-native-host";
    struct Case {
        char const* name;
        bool manifest_file, manifest_folder, host_file;
        bool recorded;
    };
    // In the folder case the host file is present, so only the check that the manifest is a
    // regular file can turn it down.
    Case const cases[] = {
        { "neither", false, false, false, false },
        { "manifest only", true, false, false, false },
        { "manifest is a folder", false, true, true, false },
        { "both", true, false, true, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Both folders are emptied each round; otherwise a file from an earlier case would satisfy
        // a later one.
        fs::remove_all(resources / "automation-extension");
        fs::remove_all(home.root() / "bin");
        fs::create_directories(manifest.parent_path());
        fs::create_directories(host.parent_path());
        if (c.manifest_file)
            std::ofstream(manifest) << "{}";
        if (c.manifest_folder)
            fs::create_directory(manifest);
        if (c.host_file)
            std::ofstream(host) << "";
        log.clear();
        ManagedStates fresh;
        ASSERT_TRUE(setup_desktop(*context, fresh, hooks));
        bool const recorded = std::ranges::count(log, "resources resources/automation-extension bin/vellumkite-automation-native-host") == 1;
        EXPECT_EQ(recorded, c.recorded);
    }
}

TEST_F(SetupTest, FailuresEndSetupWithTheirTexts)
{
    struct Case {
        char const* name;
        std::function<void(SetupTest&)> patch;
        std::string error;
        // Prefix of the last line logged before setup gave up; null means that it failed before
        // any logged step.
        char const* last_step;
    };
    // The parent of "/" is "/" itself and not an empty path, so it needs its own case beside the
    // bare file name. The replaced window hook logs nothing, which is why its last step is the
    // gateway.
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
        { "window", [](SetupTest& t) { t.hooks.create_main_window = [](WindowConfig const&) -> SetupResult { return std::unexpected(std::string("no display")); }; },
          "no display", "gateway" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        SetupTest& self = *this;
        // Patches change the shared fixture, so hooks and context are saved here and put back
        // after each case.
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
        hooks = saved_hooks;
        *context = saved_context;
        // Neither saved copy holds these two members, so they are reset by hand. A new patch that
        // touches another member needs its reset here too.
        executable = "/opt/vellumkite/vellumkite-desktop";
        bridge_fails = false;
    }
}

// Unlike a bridge failure, this one does not end setup: the slot is still registered and carries a
// message for the user in place of the bind error.
TEST_F(SetupTest, GatewayFailureLeavesTheSlotTextAndShowsTheWindow)
{
    gateway_fails = true;
    ASSERT_TRUE(run());
    EXPECT_EQ(log.back(), "window main");
    auto* slot = states.find<McpServiceSlot>();
    ASSERT_TRUE(slot && slot->failure());
    EXPECT_EQ(*slot->failure(), "本机 MCP 服务无法启动，请关闭其他 VellumKite 实例后重启客户端");
}

// The stand-ins of the bridge's and gateway's starts against real sockets and files.
class ServiceStandIns : public ::testing::Test {
protected:
    // Runs a coroutine on the runtime's threads while the test thread blocks. An exception thrown
    // in the coroutine comes out of `get()`, and the 30-second limit turns a hang into a test
    // failure.
    template<typename T>
    T wait(asio::awaitable<T> work)
    {
        auto future = asio::co_spawn(runtime.executor(), std::move(work), asio::use_future);
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            throw std::runtime_error("timed out");
        return future.get();
    }

    test::TempHome home; // before the runtime: its threads must not see the environment change
    // As the later member it is destroyed before the temporary home.
    core::Runtime runtime { 2, 2 };
};

// True when something listens on the port at IPv4 loopback; the connection closes again on return.
bool accepts_connection(std::uint16_t port)
{
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({ asio::ip::address_v4::loopback(), port }, ec);
    return !ec;
}

TEST_F(ServiceStandIns, BridgeWritesItsPortFile)
{
    auto bridge = wait(start_automation_bridge());
    ASSERT_TRUE(bridge) << bridge.error().message;
    auto folder = core::private_runtime_dir();
    ASSERT_TRUE(folder);
    auto text = core::read_file(*folder / "vellumkite-automation-bridge.json", 1024);
    ASSERT_TRUE(text);
    auto json = core::parse_json(*text, 1024);
    ASSERT_TRUE(json && json->is_object() && json->size() == 1);
    auto port = core::json_to_u64((*json)["port"]);
    ASSERT_TRUE(port && *port > 0);
    EXPECT_TRUE(accepts_connection(static_cast<std::uint16_t>(*port)));
    // Exactly 0600: the owner reads and writes, and no other user can read the port. The mask
    // leaves out the special mode bits.
    EXPECT_EQ(fs::status(*folder / "vellumkite-automation-bridge.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ServiceStandIns, GatewayCreatesKeepsAndRefusesItsConnectionFile)
{
    // The file does not exist yet, so the first start has to create it, with a usable port and an
    // empty list of links.
    auto const file = home.root() / "mcp-connections.json";
    auto first = wait(start_gateway_server(file));
    ASSERT_TRUE(first) << first.error().message;
    auto json = core::parse_json(*core::read_file(file, 4096), 4096);
    ASSERT_TRUE(json);
    auto port = core::json_to_u64((*json)["port"]);
    ASSERT_TRUE(port && *port > 0);
    EXPECT_EQ((*json)["links"], core::json::array());

    // The same port again while the first listener holds it: the start fails, no other port is tried.
    auto second = wait(start_gateway_server(file));
    EXPECT_FALSE(second);

    // Every request is answered with an error status.
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({ asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(*port) });
    std::string const request = "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    asio::write(socket, asio::buffer(request));
    std::string reply;
    boost::system::error_code ec;
    // Reads until the server closes the connection. The end of the stream then arrives as an error
    // in `ec`, so only the reply is checked.
    asio::read(socket, asio::dynamic_buffer(reply), ec);
    EXPECT_THAT(reply, ::testing::StartsWith("HTTP/1.1 503 "));

    // A port above 65535, a fractional port, a list in place of the object, port zero and text
    // that is not JSON: each makes the start fail.
    for (char const* bad : { "{\"port\": 70000, \"links\": []}", "{\"port\": 1.5, \"links\": []}", "[]", "{\"port\": 0}", "not json" }) {
        SCOPED_TRACE(bad);
        ASSERT_TRUE(core::replace_file_atomically(file, bad));
        EXPECT_FALSE(wait(start_gateway_server(file)));
    }
}

} // namespace
} // namespace vk::desktop
