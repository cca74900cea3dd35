/*
 * Takes one account's profile through a whole move between computers with a real Chromium. A local
 * site sets a cookie, the browser stops, and the profile is committed to a fake platform over TLS.
 * A second temporary home then stands for another computer, where the profile is restored and the
 * browser started again. The site's record of requests shows whether the cookie came back. The
 * fixture keeps the site, the platform and the manager for both halves, while the profile path
 * follows the current home.
 */
#include <vk/engine/account_start.hpp>
#include <vk/engine/profile_sync/profile_sync.hpp>
#include <vk/engine/profile_sync/user_data_client.hpp>

#include <vk/core/folders.hpp>
#include <vk/test/fake_platform.hpp>
#include <vk/test/loopback.hpp>
#include <vk/test/paths.hpp>
#include <vk/test/temp_home.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

namespace fs = std::filesystem;
using namespace vk;
using namespace vk::engine;
using ::testing::HasSubstr;

namespace {

constexpr char const* token = "tok-e2e-secret";
constexpr char const* account = "1a2b3c4d-0000-4000-8000-00000000000e";
// The fixture gives the fake platform the same ids and the same 7, so the lease sent with start,
// stop and commit is the one the platform knows.
LeaseBinding const lease { "lease-1", "session-1", "device-1", 7 };

class ProfileRoundTripWithChromium : public test::LoopbackTest {
protected:
    // The CA variable is set before any request to the platform, whose certificate comes from the
    // test CA.
    ProfileRoundTripWithChromium()
    {
        ::setenv(api_ca_file_variable, test::shared_test_certificates().ca_file.c_str(), 1);
        m_manager.use_blocking_pool(runtime().blocking_pool());
        m_platform.set_lease(account, test::FakeLease { lease.lease_id, lease.session_id, lease.device_id, 7 });
        // Max-Age makes the cookie persistent. A session cookie would not outlive the browser, and
        // there would be nothing to carry over.
        m_site.route("GET", "/set", [](test::FakeRequest const&) {
            return test::FakeResponse { .status = 200,
                .headers = { { "Set-Cookie", "sid=kept-across-computers; Max-Age=86400; Path=/" },
                    { "Content-Type", "text/html" } },
                .body = "<p>set</p>" };
        });
        // This page sets no cookie, so one sent with its request must come from the restored
        // profile.
        m_site.route("GET", "/check", [](test::FakeRequest const&) {
            return test::FakeResponse {
                .status = 200, .headers = { { "Content-Type", "text/html" } }, .body = "<p>check</p>"
            };
        });
    }
    ~ProfileRoundTripWithChromium() override { ::unsetenv(api_ca_file_variable); }

    // Worked out at each call and not stored: once the test creates its second TempHome, the same
    // call names the folder on the fresh computer.
    std::string profile() const { return (*core::app_data_dir() / "accounts" / account / "user-data").string(); }

    StartAccountRequest request(std::string const& page) const
    {
        StartAccountRequest request;
        request.account_id = account;
        request.platform = "instagram";
        request.environment_os = EnvironmentOs::Windows;
        // The digest only has the right form, 64 hex digits, and is not computed from anything.
        request.fingerprint_digest = "sha256:" + std::string(64, 'a');
        request.user_data_path = profile();
        // Cache and downloads lie beside the user-data folder, not inside it.
        auto const account_dir = fs::path(profile()).parent_path();
        request.cache_path = (account_dir / "cache").string();
        request.download_path = (account_dir / "downloads").string();
        request.connection = DirectConnection {};
        request.lease = lease;
        request.startup_url = m_site.base_url() + page;
        request.headless = true;
        return request;
    }

    // Starts the account on `page` and waits until the page was asked for.
    void start_on(std::string const& page)
    {
        // Requests from an earlier start would end the wait below at once and would be found first
        // by the cookie check.
        m_site.clear_requests();
        auto started = run(start_account(m_manager, request(page), {}));
        ASSERT_TRUE(started) << (std::holds_alternative<Error>(started.error())
                ? std::get<Error>(started.error()).message
                : "exiting");
        // Waits at most 300 x 100 ms = 30 s.
        for (int i = 0; i < 300 && m_site.requests().empty(); ++i)
            ::usleep(100'000);
        ASSERT_FALSE(m_site.requests().empty()) << "the browser never opened " << page;
    }

    void stop()
    {
        auto stopped = run(stop_account(m_manager, account, lease));
        ASSERT_TRUE(stopped) << stopped.error().message;
    }

    // Declared first, so the temporary home exists before the other members are built and goes
    // away after them.
    test::TempHome m_home;
    RuntimeManager m_manager { test::source_dir() / "tests/support/chromium-wrapper" };
    test::FakePlatform m_platform { test::Transport::Tls, test::Transport::Plain, &test::shared_test_certificates(),
        token };
    test::FakeHttpServer m_site;
};

} // namespace

// A cookie set by a page travels with the profile: stop, commit, restore on a fresh computer,
// start again, and the page receives it.
TEST_F(ProfileRoundTripWithChromium, CookieSurvivesCommitAndRestoreElsewhere)
{
    if (!fs::exists("/usr/lib/chromium/chromium"))
        GTEST_SKIP() << "Chromium is not installed";
    start_on("/set");
    // Chromium writes its cookie store out every 30 s; headless Chromium 156 ends on SIGTERM
    // without writing it, so the test waits for the periodic write.
    ::sleep(32);
    stop();
    ProfileSyncHooks const no_hooks;
    // The commit passes 0 and returns 1, and the restore below asks for that same 1.
    auto committed = run(commit_account_user_data(m_manager,
        CommitRequest { account, profile(), "156.0", 0, lease, m_platform.api_base(), core::Secret(token) }, no_hooks));
    ASSERT_TRUE(committed) << committed.error();
    EXPECT_EQ(*committed, 1u);
    // Read before the second home exists, because profile() changes its answer then. A missing
    // file gives an empty string and fails the check.
    std::ifstream exported(fs::path(profile()) / "vellumkite-cookies.json");
    std::string const cookie_file { std::istreambuf_iterator<char>(exported), {} };
    EXPECT_THAT(cookie_file, HasSubstr("kept-across-computers"));

    test::TempHome fresh; // another computer: an empty application-data folder
    auto restored = run(restore_account_user_data(
        m_manager, RestoreRequest { account, profile(), 1, m_platform.api_base(), core::Secret(token) }, no_hooks));
    ASSERT_TRUE(restored) << restored.error();
    start_on("/check");
    auto const asked = m_site.requests();
    // A failed assertion inside start_on leaves only start_on, so the list is checked again before
    // front() is used.
    ASSERT_FALSE(asked.empty());
    // A missing header becomes an empty string, which fails the match with a readable message.
    EXPECT_THAT(asked.front().header("Cookie").value_or(""), HasSubstr("sid=kept-across-computers"));
    // The browser has to end before the fresh home it runs in is removed at the end of the test.
    stop();
}
