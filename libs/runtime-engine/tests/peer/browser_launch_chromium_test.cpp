// The launch path against Debian's Chromium: what the engine writes and passes is what a real
// browser reads.

#include "../launch_fixture.hpp"

#include <vk/engine/browser_resources.hpp>
#include <vk/engine/launch/browser_launch.hpp>
#include <vk/engine/launch/profile_holder.hpp>

#include <vk/core/json.hpp>
#include <vk/test/paths.hpp>
#include <vk/test/processes.hpp>
#include <vk/test/scoped_env.hpp>
#include <vk/test/temp_dir.hpp>
#include <vk/test/virtual_display.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <thread>

namespace fs = std::filesystem;
using namespace vk;
using namespace vk::engine;
using namespace std::chrono_literals;
using vk::engine::test::launch_request;
using vk::engine::test::read_text;
using vk::engine::test::write_text;

namespace {

bool have_chromium()
{
    return fs::exists("/usr/lib/chromium/chromium");
}

fs::path chromium_wrapper()
{
    return vk::test::source_dir() / "tests/support/chromium-wrapper";
}

bool eventually(std::function<bool()> const& condition, std::chrono::seconds deadline = 60s)
{
    auto const end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(100ms);
    }
    return condition();
}

// Asks the browser to close as a user would, so it writes its profile, then ends what is left.
void stop(core::Child& browser)
{
    (void)browser.kill_group(SIGTERM);
    eventually([&] {
        auto waited = browser.try_wait();
        return !waited || waited->has_value();
    });
    (void)browser.kill_group(SIGKILL);
}

} // namespace

// Ended by a signal, as a disposable session is, and then cleaned up as the engine does once it
// has reaped a browser: nothing is left, in the temporary folder (Chromium's socket folder) either.
TEST(ChromiumLaunch, HeadlessBrowserStaysUpAndStopsWithNothingLeft)
{
    if (!have_chromium())
        GTEST_SKIP() << "Chromium is not installed";
    vk::test::TempDir temporary("vk-tmpdir");
    vk::test::ScopedEnv tmpdir("TMPDIR", temporary.path().c_str());
    vk::test::TempDir folder;
    auto request = launch_request(folder.path());
    request.headless = true;
    auto const marker = "--user-data-dir=" + request.user_data_path;
    auto const socket_folders = [&] {
        std::vector<std::string> names;
        for (auto const& entry : fs::directory_iterator(temporary.path()))
            if (entry.path().filename().string().starts_with("org.chromium.Chromium."))
                names.push_back(entry.path().filename().string());
        return names;
    };

    auto browser = launch_browser(chromium_wrapper(), request, std::nullopt);
    ASSERT_TRUE(browser) << browser.error().message;
    EXPECT_TRUE(eventually([&] { return vk::test::processes_naming(marker) >= 2; })) << "no helper processes appeared";
    auto const running = browser->try_wait();
    ASSERT_TRUE(running);
    EXPECT_FALSE(running->has_value()) << "the browser exited on its own";

    EXPECT_TRUE(eventually([&] { return !socket_folders().empty(); })) << "the browser keeps its socket elsewhere";

    stop(*browser);
    remove_ended_browser_lock(request.user_data_path, browser->pid());
    EXPECT_TRUE(eventually([&] { return vk::test::processes_naming(marker) == 0; }, 30s));
    EXPECT_EQ(socket_folders(), std::vector<std::string> {});
    for (auto const* link : { "SingletonLock", "SingletonSocket", "SingletonCookie" })
        EXPECT_FALSE(fs::is_symlink(fs::path(request.user_data_path) / link)) << link;
}

TEST(ChromiumLaunch, WindowBrowserKeepsTheDownloadFolderThroughItsOwnRewrite)
{
    if (!have_chromium() || !fs::exists("/usr/bin/Xvfb"))
        GTEST_SKIP() << "Chromium or Xvfb is not installed";
    vk::test::VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    vk::test::ScopedEnv on_display("DISPLAY", display.name().c_str());
    vk::test::ScopedEnv no_wayland("WAYLAND_DISPLAY", nullptr);
    vk::test::TempDir folder;
    auto const request = launch_request(folder.path());
    auto const preferences = fs::path(request.user_data_path) / "Default" / "Preferences";

    auto browser = launch_browser(chromium_wrapper(), request, std::nullopt);
    ASSERT_TRUE(browser) << browser.error().message;
    auto const ours = read_text(preferences);
    // The browser has taken over the profile once its own state files appear.
    EXPECT_TRUE(eventually([&] { return fs::exists(fs::path(request.user_data_path) / "Local State"); }));
    std::this_thread::sleep_for(2s);
    stop(*browser);

    auto const written = read_text(preferences);
    EXPECT_NE(written, ours) << "the browser did not rewrite Preferences";
    auto const document = core::json::parse(written, nullptr, false);
    ASSERT_TRUE(document.is_object());
    auto const directory = document.value("/download/default_directory"_json_pointer, std::string());
    EXPECT_EQ(directory, request.download_path);
}

TEST(ChromiumLaunch, BrowserStartsTheRegisteredHostForTheAutomationExtension)
{
    if (!have_chromium())
        GTEST_SKIP() << "Chromium is not installed";
    vk::test::TempDir folder;
    // The project's test extension stands in for the shipped one: its key fixes its id, and its
    // worker opens the native port at once.
    auto const source = folder / "extension-source";
    vk::engine::test::write_extension_source(
        source, read_text(vk::test::source_dir() / "tests/support/extension/manifest.json"));
    write_text(source / "service-worker.js",
        "chrome.runtime.connectNative('com.vellumkite.automation').postMessage({ kind: 'hello' });\n");
    auto const host_record = folder / "host-arguments";
    // The browser passes our environment on to the host it starts; the fake browser records its
    // arguments and then stays up like a host would.
    vk::test::ScopedEnv record("VK_FAKE_BROWSER_RECORD", host_record.c_str());
    ASSERT_TRUE(configure_browser_resources(
        BrowserResources { source, vk::test::test_program("fake_browser"), VK_TEST_EXTENSION_ID }));

    auto request = launch_request(folder.path());
    request.headless = true;
    request.automation_bootstrap_url = "chrome-extension://" VK_TEST_EXTENSION_ID "/bootstrap.html#nonce-1";
    auto browser = launch_browser(chromium_wrapper(), request, std::nullopt);
    ASSERT_TRUE(browser) << browser.error().message;

    EXPECT_TRUE(eventually([&] { return fs::exists(host_record); }, 90s)) << "the browser never started the host";
    auto const arguments = read_text(host_record);
    EXPECT_EQ(arguments.substr(0, arguments.find('\0')), "chrome-extension://" VK_TEST_EXTENSION_ID "/");
    stop(*browser);
}
