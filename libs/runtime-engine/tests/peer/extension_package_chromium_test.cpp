// A package prepared from the platform's download is one Chromium loads: its folder, passed as an
// extra extension path of a launch, starts the extension's service worker.

#include "../archive_fixture.hpp"
#include "../launch_fixture.hpp"

#include <vk/engine/extensions/extension_packages.hpp>
#include <vk/engine/launch/browser_launch.hpp>

#include <vk/core/crypto.hpp>
#include <vk/core/encoding.hpp>
#include <vk/core/http_client.hpp>
#include <vk/test/fake_platform.hpp>
#include <vk/test/paths.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

namespace fs = std::filesystem;
using namespace vk;
using namespace vk::engine;
using namespace std::chrono_literals;

// The test packs a two-file extension, serves it over HTTP, has prepare_browser_extensions fetch
// it, then launches Chromium and polls DevTools until the worker is listed.
TEST(ExtensionPackageInChromium, PreparedPackageRunsItsServiceWorker)
{
    if (!fs::exists("/usr/lib/chromium/chromium"))
        GTEST_SKIP() << "Chromium is not installed";
    vk::engine::testing::TempDir folder;
    // The manifest sits at the root of the archive and names worker.js, which must be the name of
    // the second entry and the path searched for in the target list below.
    std::string const archive = vk::engine::testing::gzip(
        vk::engine::testing::raw_entry("manifest.json",
            R"({"manifest_version":3,"name":"Package","version":"1.0","background":{"service_worker":"worker.js"}})")
        + vk::engine::testing::raw_entry("worker.js", "self.addEventListener('install', () => {});\n")
        + vk::engine::testing::end_blocks());
    vk::test::FakeHttpServer server;
    // The handler reads archive by reference, so archive is declared before the server and
    // outlives it.
    server.route("GET", "/package.tgz", [&](auto const&) { return vk::test::FakeResponse { 200, {}, archive }; });
    // The digest and the size are those of the gzip bytes as served, not of the tar stream inside
    // them.
    auto prepared = prepare_browser_extensions(folder.path() / "store",
        { { "Package", core::hex_encode(*core::sha256(archive)), archive.size(),
            server.base_url() + "/package.tgz" } });
    ASSERT_TRUE(prepared) << prepared.error();

    auto request = vk::engine::test::launch_request(folder.path());
    request.headless = true;
    request.extension_paths = *prepared;
    auto command = build_browser_command(
        vk::test::source_dir() / "tests/support/chromium-wrapper", request, std::nullopt, LaunchMode::Headless);
    ASSERT_TRUE(command) << command.error().message;
    // Port 0 lets Chromium pick a free port, which it writes to DevToolsActivePort in its user
    // data folder.
    command->arguments.push_back("--remote-debugging-port=0");
    auto browser = spawn_browser(*command);
    ASSERT_TRUE(browser) << browser.error().message;

    // DevTools lists the worker among its targets once the extension has loaded.
    auto const port_file = fs::path(request.user_data_path) / "DevToolsActivePort";
    bool found = false;
    for (auto end = std::chrono::steady_clock::now() + 90s; !found && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(200ms);
        auto const text = vk::engine::test::read_text(port_file);
        // Without a newline the file is not there yet or the port may be cut short. The jump goes
        // back to the loop condition, so the 90 s limit still holds.
        if (text.find('\n') == std::string::npos)
            continue;
        core::http::Request list;
        list.url = "http://127.0.0.1:" + text.substr(0, text.find('\n')) + "/json/list";
        list.timeout = 5s;
        auto reply = core::http::send(list);
        // A failed request or another status leaves found false, and the next pass asks again.
        found = reply && reply->status == 200 && reply->body.find("\"service_worker\"") != std::string::npos
            && reply->body.find("/worker.js") != std::string::npos;
    }
    // A failed expectation does not leave the test, so the browser is still ended below.
    EXPECT_TRUE(found) << "the package's service worker never appeared";
    (void)browser->kill_group(SIGTERM);
    // The browser gets up to 200 x 50 ms = 10 s to exit before SIGKILL ends what is left of its
    // group.
    for (int i = 0; i < 200; ++i) {
        auto waited = browser->try_wait();
        if (!waited || waited->has_value())
            break;
        std::this_thread::sleep_for(50ms);
    }
    (void)browser->kill_group(SIGKILL);
}
