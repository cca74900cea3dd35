// A proxied account starts through its own local gateway in front of a real tinyproxy, and a page
// the browser opens travels through both: headless, and in the window mode users see, on a private
// X server.

#include "proxy_peers.hpp"

#include <vk/engine/account_start.hpp>
#include <vk/engine/proxy/gateway.hpp>

#include <vk/core/folders.hpp>
#include <vk/test/fake_platform.hpp>
#include <vk/test/loopback.hpp>
#include <vk/test/paths.hpp>
#include <vk/test/processes.hpp>
#include <vk/test/scoped_env.hpp>
#include <vk/test/temp_home.hpp>
#include <vk/test/virtual_display.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

namespace fs = std::filesystem;
using namespace vk;
using namespace vk::engine;
using namespace vk::engine::test;
using ::testing::HasSubstr;

namespace {

class AccountStartThroughProxy : public vk::test::LoopbackTest {
protected:
    void start_and_stop(bool headless);
};

} // namespace

TEST_F(AccountStartThroughProxy, PageLoadsThroughTheGatewayAndTinyproxy)
{
    if (!fs::exists("/usr/lib/chromium/chromium") || !peers_installed())
        GTEST_SKIP() << "Chromium or a proxy program is not installed";
    start_and_stop(true);
}

TEST_F(AccountStartThroughProxy, WindowModeLoadsThePageAndStopsWithoutATrace)
{
    if (!fs::exists("/usr/lib/chromium/chromium") || !peers_installed() || !fs::exists("/usr/bin/Xvfb"))
        GTEST_SKIP() << "Chromium, a proxy program or Xvfb is not installed";
    vk::test::VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    vk::test::ScopedEnv on_display("DISPLAY", display.name().c_str());
    vk::test::ScopedEnv no_wayland("WAYLAND_DISPLAY", nullptr);
    start_and_stop(false);
}

void AccountStartThroughProxy::start_and_stop(bool headless)
{
    vk::test::TempHome home;
    GatewayUpstreams upstreams(runtime());
    auto& peers = upstreams.peers();
    vk::test::FakeHttpServer site;
    site.route("GET", "/page", [](auto const&) {
        return vk::test::FakeResponse { 200, { { "Content-Type", "text/html" } }, "<p>through</p>" };
    });
    // Chromium sends loopback pages past any proxy unless told otherwise.
    auto const browser = home.root() / "browser";
    std::ofstream(browser) << "#!/bin/sh\nexec '"
                           << (vk::test::source_dir() / "tests/support/chromium-wrapper").string()
                           << "' '--proxy-bypass-list=<-loopback>' \"$@\"\n";
    fs::permissions(browser, fs::perms::owner_all);

    RuntimeManager manager(browser);
    manager.use_blocking_pool(runtime().blocking_pool());
    manager.set_proxy_config(upstreams.config());

    std::string const account = "2b3c4d5e-0000-4000-8000-00000000000f";
    auto const account_dir = *core::app_data_dir() / "accounts" / account;
    StartAccountRequest request;
    request.account_id = account;
    request.platform = "instagram";
    request.environment_os = EnvironmentOs::Windows;
    request.fingerprint_digest = "sha256:" + std::string(64, 'a');
    request.user_data_path = (account_dir / "user-data").string();
    request.cache_path = (account_dir / "cache").string();
    request.download_path = (account_dir / "downloads").string();
    request.connection = peers.http("user", "pass");
    request.lease = LeaseBinding { "lease-1", "session-1", "device-1", 7 };
    request.startup_url = site.base_url() + "/page";
    request.headless = headless;

    auto started = run(start_account(manager, request, {}));
    ASSERT_TRUE(started) << (std::holds_alternative<Error>(started.error()) ? std::get<Error>(started.error()).message
                                                                            : "exiting");
    for (int i = 0; i < 300 && site.requests().empty(); ++i)
        ::usleep(100'000);
    ASSERT_FALSE(site.requests().empty()) << "the page was never asked for; tinyproxy: " << peers.tinyproxy_log();
    EXPECT_THAT(peers.tinyproxy_log(), HasSubstr("/page"));
    std::string const browser_marker = "--user-data-dir=" + request.user_data_path;
    EXPECT_GT(vk::test::processes_naming(browser_marker), 0);
    auto stopped = run(stop_account(manager, account, request.lease));
    EXPECT_TRUE(stopped) << stopped.error().message;
    for (int i = 0; i < 300 && vk::test::processes_naming(browser_marker) > 0; ++i)
        ::usleep(100'000);
    EXPECT_EQ(vk::test::processes_naming(browser_marker), 0) << "a browser process outlived the stop";
}
