#include <vk/engine/profile_sync/cookie_transfer.hpp>
#include <vk/engine/profile_sync/devtools.hpp>
#include <vk/engine/profile_sync/sync_state.hpp>

#include <vk/test/loopback.hpp>
#include <vk/test/paths.hpp>
#include <vk/test/temp_home.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace fs = std::filesystem;
using namespace vk;
using namespace vk::engine;
using core::json;

namespace {

class CookieTransferWithChromium : public test::LoopbackTest {
protected:
    CookieTransferWithChromium() { m_manager.use_blocking_pool(runtime().blocking_pool()); }

    StartAccountRequest request() const
    {
        StartAccountRequest request;
        request.account_id = "0a1b2c3d-4e5f-4789-abcd-ef0123456789";
        request.user_data_path = (m_home.root() / "account/user-data").string();
        request.cache_path = (m_home.root() / "account/cache").string();
        request.download_path = (m_home.root() / "account/downloads").string();
        request.lease = LeaseBinding { "l", "s", "d", 1 };
        return request;
    }

    Result<json> transfer(CookieTransferWork const& work)
    {
        auto const r = request();
        return run([&]() -> asio::awaitable<Result<json>> {
            co_return co_await run_cookie_transfer_browser(m_manager, r, work);
        }());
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
    CookieTransferWork const import
        = [&cookies](fs::path port_file, core::Child& child) -> asio::awaitable<MessageResult<json>> {
        auto done = co_await import_cookies(std::move(port_file), child, cookies);
        if (!done)
            co_return std::unexpected(done.error());
        co_return json(nullptr);
    };
    auto imported = transfer(import);
    ASSERT_TRUE(imported) << imported.error().message;
    // Debian's Chromium 156 keeps the database under Default/Cookies.
    EXPECT_TRUE(cookie_db_digest(request().user_data_path));

    CookieTransferWork const exporting
        = [](fs::path port_file, core::Child& child) { return export_cookies(std::move(port_file), child); };
    auto exported = transfer(exporting);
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

TEST_F(CookieTransferWithChromium, ABrowserThatNeverAnnouncesItselfTimesOut)
{
    RuntimeTimings timings;
    timings.cookie_transfer_limit = std::chrono::milliseconds(500);
    timings.cookie_transfer_exit_wait = std::chrono::milliseconds(200);
    RuntimeManager manager(test::test_program("fake_browser"), timings);
    auto const r = request();
    CookieTransferWork const exporting
        = [](fs::path port_file, core::Child& child) { return export_cookies(std::move(port_file), child); };
    auto result = run([&]() -> asio::awaitable<Result<json>> {
        co_return co_await run_cookie_transfer_browser(manager, r, exporting);
    }());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "failed to sync cookies: headless browser timed out");
}
