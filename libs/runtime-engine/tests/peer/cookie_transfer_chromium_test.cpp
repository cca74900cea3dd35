#include <vk/engine/launch/browser_launch.hpp>
#include <vk/engine/profile_sync/cookie_transfer.hpp>
#include <vk/engine/profile_sync/devtools.hpp>
#include <vk/engine/profile_sync/sync_state.hpp>

#include <vk/test/loopback.hpp>
#include <vk/test/paths.hpp>
#include <vk/test/processes.hpp>
#include <vk/test/temp_dir.hpp>
#include <vk/test/temp_home.hpp>

#include <boost/asio/steady_timer.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

namespace fs = std::filesystem;
using namespace vk;
using namespace vk::engine;
using core::json;
using namespace std::chrono_literals;

namespace {

class CookieTransferWithChromium : public test::LoopbackTest {
protected:
    CookieTransferWithChromium() { m_manager.use_blocking_pool(runtime().blocking_pool()); }

    StartAccountRequest request() const { return request_under(m_home.root()); }

    static StartAccountRequest request_under(fs::path const& root)
    {
        StartAccountRequest request;
        request.account_id = "0a1b2c3d-4e5f-4789-abcd-ef0123456789";
        request.user_data_path = (root / "account/user-data").string();
        request.cache_path = (root / "account/cache").string();
        request.download_path = (root / "account/downloads").string();
        request.lease = LeaseBinding { "l", "s", "d", 1 };
        return request;
    }

    Result<json> transfer(CookieTransferWork const& work, TransferEnd end) { return transfer(request(), work, end); }

    Result<json> transfer(StartAccountRequest const& r, CookieTransferWork const& work, TransferEnd end)
    {
        return run([&]() -> asio::awaitable<Result<json>> {
            co_return co_await run_cookie_transfer_browser(m_manager, r, work, end);
        }());
    }

    // The import's work on a transfer browser: the cookies set, no result.
    static CookieTransferWork importing(std::vector<json> const& cookies)
    {
        return [&cookies](DevToolsConnection& connection, core::Child& child) -> asio::awaitable<MessageResult<json>> {
            auto done = co_await import_cookies(connection, child, cookies);
            if (!done)
                co_return std::unexpected(done.error());
            co_return json(nullptr);
        };
    }

    test::TempHome m_home;
    RuntimeManager m_manager { test::source_dir() / "tests/support/chromium-wrapper" };
};

} // namespace

// Cookies written by one transfer browser come back from the next one; Chromium keeps no session
// cookie past the browser's end, so only the persistent ones survive.
TEST_F(CookieTransferWithChromium, ImportedCookiesComeBackFromTheNextBrowser)
{
    if (!fs::exists("/usr/lib/chromium/chromium"))
        GTEST_SKIP() << "Chromium is not installed";
    double const expires = 4102444800; // 2100-01-01
    std::vector<json> cookies {
        { { "name", "persistent" }, { "value", "p1" }, { "domain", "example.test" }, { "path", "/" },
            { "expires", expires } },
        { { "name", "strict" }, { "value", "s1" }, { "domain", "example.test" }, { "path", "/" }, { "secure", true },
            { "sameSite", "None" }, { "expires", expires } },
        { { "name", "hidden" }, { "value", "h1" }, { "domain", "example.test" }, { "path", "/" }, { "httpOnly", true },
            { "expires", expires } },
        { { "name", "session" }, { "value", "x1" }, { "domain", "example.test" }, { "path", "/" } },
        // Refused by the browser (no name): the batch fails and every cookie goes alone.
        { { "name", "" }, { "value", "" }, { "domain", "" } },
    };
    CookieTransferWork const import = importing(cookies);
    // Held to what the account start holds an import to: Chromium exits cleanly after Browser.close.
    auto imported = transfer(import, TransferEnd::CleanExit);
    ASSERT_TRUE(imported) << imported.error().message;
    // Debian's Chromium 156 keeps the database under Default/Cookies.
    EXPECT_TRUE(cookie_db_digest(request().user_data_path));

    CookieTransferWork const exporting
        = [](DevToolsConnection& connection, core::Child& child) { return export_cookies(connection, child); };
    auto exported = transfer(exporting, TransferEnd::AnyExit);
    ASSERT_TRUE(exported) << exported.error().message;
    std::map<std::string, json> by_name;
    for (auto const& cookie : *exported)
        by_name[cookie["name"].get<std::string>()] = cookie;
    EXPECT_EQ(by_name.count("session"), 0u);
    ASSERT_EQ(by_name.count("persistent"), 1u);
    ASSERT_EQ(by_name.count("strict"), 1u);
    ASSERT_EQ(by_name.count("hidden"), 1u);
    EXPECT_EQ(by_name["persistent"]["value"], "p1");
    EXPECT_EQ(by_name["strict"]["secure"], true);
    EXPECT_EQ(by_name["strict"]["sameSite"], "None");
    EXPECT_EQ(by_name["hidden"]["httpOnly"], true);
    // What the export gives, the import takes back unchanged.
    EXPECT_TRUE(cookie_to_set_param(by_name["strict"]));
}

// Chromium writes what an import set only in the clean shutdown that follows Browser.close: a
// browser that answered every call and then died (here the real browser, followed by a crash of
// the process the transfer waits on) has stored nothing, and the import must not count.
TEST_F(CookieTransferWithChromium, AnImportCountsOnlyWhenTheBrowserThenEndsCleanly)
{
    if (!fs::exists("/usr/lib/chromium/chromium"))
        GTEST_SKIP() << "Chromium is not installed";
    fs::path const crashing = m_home.root() / "crashing-chromium";
    std::ofstream(crashing) << "#!/bin/sh\n\"" << (test::source_dir() / "tests/support/chromium-wrapper").string()
                            << "\" \"$@\"\nkill -SEGV $$\n";
    fs::permissions(crashing, fs::perms::owner_all);
    RuntimeManager manager(crashing);
    manager.use_blocking_pool(runtime().blocking_pool());
    std::vector<json> const cookies { { { "name", "signed-in" }, { "value", "1" }, { "domain", "example.test" },
        { "path", "/" }, { "expires", 4102444800.0 } } };
    CookieTransferWork const import = importing(cookies);
    auto const r = request();
    auto imported = run([&]() -> asio::awaitable<Result<json>> {
        co_return co_await run_cookie_transfer_browser(manager, r, import, TransferEnd::CleanExit);
    }());
    ASSERT_FALSE(imported);
    EXPECT_THAT(imported.error().message, ::testing::HasSubstr("headless browser exited with"));
}

TEST_F(CookieTransferWithChromium, ABrowserThatNeverAnswersTimesOut)
{
    RuntimeTimings timings;
    timings.cookie_transfer_limit = std::chrono::milliseconds(500);
    timings.cookie_transfer_exit_wait = std::chrono::milliseconds(200);
    RuntimeManager manager(test::test_program("fake_browser"), timings);
    auto const r = request();
    CookieTransferWork const exporting
        = [](DevToolsConnection& connection, core::Child& child) { return export_cookies(connection, child); };
    auto result = run([&]() -> asio::awaitable<Result<json>> {
        co_return co_await run_cookie_transfer_browser(manager, r, exporting, TransferEnd::AnyExit);
    }());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "failed to sync cookies: headless browser timed out");
}

// Run by the test below in a process of its own, which it kills while the transfer runs: starts a
// headless browser (as a headless disposable session does) on the profile under
// VK_TRANSFER_DRIVER_ROOT/headless, holds a transfer browser open on the one under
// VK_TRANSFER_DRIVER_ROOT and then says so by creating the file "ready" there.
TEST_F(CookieTransferWithChromium, DriverHoldsATransferOpen)
{
    char const* root = std::getenv("VK_TRANSFER_DRIVER_ROOT");
    if (!root)
        GTEST_SKIP() << "started by NeitherListensNorOutlivesAKilledProgram only";
    auto headless_request = request_under(fs::path(root) / "headless");
    headless_request.platform = "instagram";
    headless_request.fingerprint_digest = "sha256:" + std::string(64, 'a');
    headless_request.headless = true;
    auto headless
        = launch_browser(test::source_dir() / "tests/support/chromium-wrapper", headless_request, std::nullopt);
    ASSERT_TRUE(headless) << headless.error().message;
    fs::path const ready = fs::path(root) / "ready";
    CookieTransferWork const hold
        = [&ready](DevToolsConnection& connection, core::Child&) -> asio::awaitable<MessageResult<json>> {
        std::string method = "Browser.getVersion";
        json params = json::object();
        auto version = co_await cdp_call(connection, method, params);
        if (!version)
            co_return std::unexpected(version.error());
        std::ofstream(ready) << "up\n";
        asio::steady_timer timer(co_await asio::this_coro::executor, 10min);
        co_await timer.async_wait(core::use_tuple);
        co_return json(nullptr);
    };
    auto held = transfer(request_under(root), hold, TransferEnd::AnyExit);
    FAIL() << "the transfer ended: " << (held ? "done" : held.error().message);
}

// DevTools is reached through the descriptors the browser inherits, so no other local user can
// connect to it; and a program killed in the middle of a transfer takes its headless browsers,
// helpers and all, with it, so the account's profile is free for its next start.
TEST_F(CookieTransferWithChromium, NeitherListensNorOutlivesAKilledProgram)
{
    if (!fs::exists("/usr/lib/chromium/chromium"))
        GTEST_SKIP() << "Chromium is not installed";
    test::TempDir root;
    core::ProcessOptions options;
    options.program = fs::read_symlink("/proc/self/exe");
    options.arguments = { "--gtest_filter=CookieTransferWithChromium.DriverHoldsATransferOpen" };
    options.environment_additions = { { "VK_TRANSFER_DRIVER_ROOT", root.path().string() } };
    auto driver = core::spawn(options);
    ASSERT_TRUE(driver) << driver.error().message;
    auto const deadline = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(root / "ready") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(fs::exists(root / "ready")) << "the transfer browser never answered";

    std::string const transfer_browser = "--user-data-dir=" + request_under(root.path()).user_data_path;
    std::string const headless_browser = "--user-data-dir=" + request_under(root / "headless").user_data_path;
    EXPECT_GT(test::processes_naming(transfer_browser), 0);
    EXPECT_GT(test::processes_naming(headless_browser), 0);
    EXPECT_THAT(test::listening_sockets_of(transfer_browser), ::testing::IsEmpty());

    ASSERT_TRUE(driver->kill_group(SIGKILL));
    ASSERT_TRUE(run(driver->wait(executor())));
    auto const gone_by = std::chrono::steady_clock::now() + 20s;
    auto const left
        = [&] { return test::processes_naming(transfer_browser) + test::processes_naming(headless_browser); };
    while (left() > 0 && std::chrono::steady_clock::now() < gone_by)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(test::processes_naming(transfer_browser), 0) << "the transfer browser outlived the program";
    EXPECT_EQ(test::processes_naming(headless_browser), 0) << "the headless browser outlived the program";
}
