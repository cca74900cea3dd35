#include "launch_fixture.hpp"

#include <vk/engine/launch/browser_launch.hpp>
#include <vk/engine/launch/fingerprint.hpp>

#include <vk/core/json.hpp>
#include <vk/test/paths.hpp>
#include <vk/test/scoped_env.hpp>
#include <vk/test/temp_dir.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace fs = std::filesystem;
using namespace vk;
using namespace vk::engine;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using vk::engine::test::launch_request;
using vk::engine::test::read_text;
using vk::engine::test::write_extension_source;
using vk::engine::test::write_text;

namespace {

std::string const instagram = "https://api.instagram.com";
std::string const tiktok = "https://www.tiktok.com";
std::string const bootstrap_prefix = "chrome-extension://hkapnjcgfbmdelioaphkgjncbmdefloi/bootstrap.html#";
fs::path const fake_chromium = "/usr/local/fake/chromium";

// The common seven arguments every mode starts with.
std::vector<std::string> common_arguments(StartAccountRequest const& request)
{
    return { "--user-data-dir=" + request.user_data_path, "--disk-cache-dir=" + request.cache_path, "--no-first-run",
        "--no-default-browser-check", "--disable-sync", "--disable-component-update",
        "--fingerprint-profile=" + request.user_data_path + "/vellumkite-fingerprint.json" };
}

std::vector<std::string> plus(std::vector<std::string> list, std::vector<std::string> const& more)
{
    list.insert(list.end(), more.begin(), more.end());
    return list;
}

ProxyConnection some_proxy()
{
    return { "p-1", 1, "http", "proxy.example", 3128, std::nullopt, std::nullopt };
}

} // namespace

TEST(StartUrl, AcceptsOnlyTheAllowedPagesAndHttpStartPages)
{
    struct Case {
        char const* name;
        std::optional<std::string> authorization;
        std::optional<std::string> startup;
        std::optional<std::string> expected; // nothing: refused with the field's text
    };
    Case const cases[] = {
        { "first page", instagram + "/oauth/authorize", {}, instagram + "/oauth/authorize" },
        { "second page with query", tiktok + "/v2/auth/authorize/?client_key=a&state=b#", {},
            std::nullopt }, // an empty fragment is still a fragment
        { "second page, query kept", tiktok + "/v2/auth/authorize/?client_key=a&state=b", {},
            tiktok + "/v2/auth/authorize/?client_key=a&state=b" },
        { "upper-case host passed as the parser serialises it", "https://API.Instagram.COM/oauth/authorize",
            "https://ignored.example/", instagram + "/oauth/authorize" },
        { "default port dropped by the parser", instagram + ":443/oauth/authorize", {},
            instagram + "/oauth/authorize" },
        { "a space or a quote in the query passes encoded", instagram + "/oauth/authorize?state=a b\"c --x", {},
            instagram + "/oauth/authorize?state=a%20b%22c%20--x" },
        { "other port", instagram + ":8443/oauth/authorize", {}, std::nullopt },
        { "user name", "https://u@api.instagram.com/oauth/authorize", {}, std::nullopt },
        { "password only", "https://:p@api.instagram.com/oauth/authorize", {}, std::nullopt },
        { "fragment", instagram + "/oauth/authorize#x", {}, std::nullopt },
        { "http", "http://api.instagram.com/oauth/authorize", {}, std::nullopt },
        { "second path without its slash", tiktok + "/v2/auth/authorize", {}, std::nullopt },
        { "paths belong to their host", tiktok + "/oauth/authorize", {}, std::nullopt },
        { "dot segment normalised", instagram + "/x/../oauth/authorize", {}, instagram + "/oauth/authorize" },
        { "empty authorization does not fall back", "", "https://example.com/", std::nullopt },
        { "line break inside", instagram + "/oauth/\nauthorize", {}, std::nullopt },
        { "no start page", {}, {}, "about:blank" },
        { "spaces only", {}, " \t\u3000 ", "about:blank" },
        { "trimmed, fragment free", {}, "\u00a0 https://example.com:8443/a?b#c \n", "https://example.com:8443/a?b#c" },
        { "http, passed as the parser serialises it", {}, "http://Example.COM", "http://example.com/" },
        { "a space passes encoded, never as a second switch", {}, "http://a.test/ --headless=old",
            "http://a.test/%20--headless=old" },
        { "a space in the query", {}, "https://a.test/?q=x --y", "https://a.test/?q=x%20--y" },
        { "other scheme", {}, "ftp://example.com/", std::nullopt },
        { "credentials", {}, "https://u:p@example.com/", std::nullopt },
        { "not a URL", {}, "example.com", std::nullopt },
        { "control inside", {}, "https://exa\tmple.com/", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = launch_request("/unused");
        request.authorization_url = c.authorization;
        request.startup_url = c.startup;
        auto chosen = choose_start_url(request);
        if (c.expected) {
            ASSERT_TRUE(chosen) << chosen.error();
            EXPECT_EQ(*chosen, *c.expected);
        } else {
            ASSERT_FALSE(chosen);
            EXPECT_EQ(chosen.error(),
                c.authorization ? "invalid platform authorization URL" : "invalid platform startup URL");
        }
    }
}

TEST(Preferences, MergesTheFiveSettingsIntoWhatTheBrowserWrote)
{
    struct Case {
        char const* name;
        std::string existing;
        std::string expected;
    };
    std::string const only_settings = R"({"autofill":{"credit_card_enabled":false},"credentials_enable_service":false,)"
                                      R"("download":{"default_directory":"/d","prompt_for_download":false},)"
                                      R"("profile":{"password_manager_enabled":false}})";
    Case const cases[] = {
        { "missing", "", only_settings },
        { "not JSON", "{\"download\": ", only_settings },
        { "not an object", "[1,2]", only_settings },
        { "nested members kept, wrong-typed ones replaced, all sorted",
            R"({ "zeta": {"b": 1, "a": {"y": true, "x": null}}, "download": "old", "profile": {"name": "P", "exit_type": "Crashed"},
                 "autofill": 3, "credentials_enable_service": true, "alpha": [ {"k": 2, "j": 1} ] })",
            R"({"alpha":[{"j":1,"k":2}],"autofill":{"credit_card_enabled":false},"credentials_enable_service":false,)"
            R"("download":{"default_directory":"/d","prompt_for_download":false},)"
            R"("profile":{"exit_type":"Crashed","name":"P","password_manager_enabled":false},)"
            R"("zeta":{"a":{"x":null,"y":true},"b":1}})" },
        { "existing download settings kept beside ours",
            R"({"download":{"directory_upgrade":true,"prompt_for_download":true}})",
            R"({"autofill":{"credit_card_enabled":false},"credentials_enable_service":false,)"
            R"("download":{"default_directory":"/d","directory_upgrade":true,"prompt_for_download":false},)"
            R"("profile":{"password_manager_enabled":false}})" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(merge_preferences(c.existing, "/d"), c.expected);
    }
}

TEST(BrandedBrowser, IsRecognisedByItsInstallPath)
{
    struct Case {
        char const* path;
        bool branded;
    };
    Case const cases[] = {
        { "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome", true },
        { "C:/Program Files/Google/Chrome/Application/chrome.exe", true },
        { "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe", false },
        { "/opt/google/chrome/chrome", true },
        { "/opt/google/chrome-beta/chrome", true },
        { "/usr/lib/chromium/chromium", false },
        { "/opt/Google/chrome/chrome", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(is_branded_chrome(c.path), c.branded) << c.path;
}

TEST(BrowserCommand, WindowHeadlessAndCookieTransferArguments)
{
    vk::test::TempDir folder;
    auto request = launch_request(folder.path());

    auto window = build_browser_command(fake_chromium, request, std::nullopt, LaunchMode::Window);
    ASSERT_TRUE(window) << window.error().message;
    EXPECT_EQ(window->program, fake_chromium);
    EXPECT_EQ(window->arguments, plus(common_arguments(request), { "--new-window", "about:blank" }));
    // A window is the user's and stays; headless browsers end with the program.
    EXPECT_FALSE(window->process_options().ends_with_program);

    request.startup_url = " https://example.com/start ";
    request.fingerprint_config = core::json::parse(R"({"locale":{"primary":""}})");
    request.connection = some_proxy();
    fs::create_directories(folder / "ext,a");
    fs::create_directories(folder / "ext-b");
    write_text(folder / "ext-b" / "manifest.json", "{}");
    request.extension_paths = { (folder / "ext-b").string(), (folder / "ext-b").string() };
    auto headless = build_browser_command(fake_chromium, request, "http://127.0.0.1:4321", LaunchMode::Headless);
    ASSERT_TRUE(headless) << headless.error().message;
    EXPECT_EQ(headless->arguments,
        plus(common_arguments(request),
            { "--headless=new", "https://example.com/start",
                "--load-extension=" + (folder / "ext-b").string() + "," + (folder / "ext-b").string(),
                "--lang=", "--proxy-server=http://127.0.0.1:4321" }));
    EXPECT_TRUE(headless->process_options().ends_with_program);

    // Cookie transfer: no gateway needed, no extension copied, no host registered, no start page.
    request.automation_bootstrap_url = bootstrap_prefix + "nonce";
    auto transfer = build_cookie_transfer_command(fake_chromium, request);
    ASSERT_TRUE(transfer) << transfer.error().message;
    EXPECT_EQ(transfer->arguments,
        plus(common_arguments(request),
            { "--headless=new", "--remote-debugging-pipe", "--no-startup-window", "--disable-extensions",
                "--disable-background-networking", "--proxy-server=http://127.0.0.1:9",
                "--proxy-bypass-list=<-loopback>" }));
    EXPECT_TRUE(transfer->process_options().ends_with_program);
    EXPECT_FALSE(fs::exists(folder / "cache" / "automation-extension"));
    EXPECT_FALSE(fs::exists(folder / "profile" / "NativeMessagingHosts"));
}

TEST(BrowserCommand, WritesTheProfileFilesInPrivateFolders)
{
    vk::test::TempDir folder;
    auto request = launch_request(folder / "deep");
    fs::create_directories(folder / "deep" / "profile" / "Default");
    write_text(folder / "deep" / "profile" / "Default" / "Preferences", R"({"session":{"restore_on_startup":1}})");

    ASSERT_TRUE(build_browser_command(fake_chromium, request, std::nullopt, LaunchMode::Window));
    EXPECT_EQ(read_text(folder / "deep" / "profile" / "Default" / "Preferences"),
        merge_preferences(R"({"session":{"restore_on_startup":1}})", request.download_path));
    EXPECT_EQ(read_text(folder / "deep" / "profile" / "vellumkite-fingerprint.json"),
        fingerprint_text(request, pinned_major_version()));
    for (auto const* name : { "deep/cache", "deep/downloads" }) {
        struct stat info { };
        ASSERT_EQ(::stat((folder / name).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u) << name;
    }
}

TEST(BrowserCommand, FailuresInTheirOrder)
{
    struct Case {
        char const* name;
        std::function<void(StartAccountRequest&, fs::path const&)> change;
        std::optional<fs::path> browser;
        LaunchMode mode;
        ErrorKind kind;
        std::string message;
        bool files_written;
    };
    std::string const branded_text = "failed to launch browser: Google Chrome no longer supports loading an unpacked "
                                     "extension by launch flag; use a compatible Chromium or the formal browser";
    Case const cases[] = {
        { "bad start page, even for a cookie transfer", [](auto& r, auto&) { r.startup_url = "file:///etc/passwd"; },
            fake_chromium, LaunchMode::CookieTransfer, ErrorKind::LaunchFailed,
            "failed to launch browser: invalid platform startup URL", false },
        { "bad authorization page before the missing browser",
            [](auto& r, auto&) { r.authorization_url = "https://evil.example/oauth/authorize"; }, std::nullopt,
            LaunchMode::Window, ErrorKind::LaunchFailed, "failed to launch browser: invalid platform authorization URL",
            false },
        { "no browser", [](auto&, auto&) {}, std::nullopt, LaunchMode::Window, ErrorKind::NotConfigured,
            "browser sidecar is not configured", false },
        { "bootstrap URL without a nonce", [](auto& r, auto&) { r.automation_bootstrap_url = bootstrap_prefix; },
            fake_chromium, LaunchMode::Headless, ErrorKind::LaunchFailed,
            "failed to launch browser: invalid automation bootstrap URL", true },
        { "bootstrap URL of another extension",
            [](auto& r, auto&) { r.automation_bootstrap_url = "chrome-extension://x/bootstrap.html#nonce"; },
            fake_chromium, LaunchMode::Window, ErrorKind::LaunchFailed,
            "failed to launch browser: invalid automation bootstrap URL", true },
        { "branded browser with automation",
            [](auto& r, auto&) { r.automation_bootstrap_url = bootstrap_prefix + "n"; },
            fs::path("/opt/google/chrome/chrome"), LaunchMode::Window, ErrorKind::LaunchFailed, branded_text, true },
        { "branded browser with extension paths", [](auto& r, auto&) { r.extension_paths = { "/x" }; },
            fs::path("C:/Google/Chrome/Application/chrome.exe"), LaunchMode::Window, ErrorKind::LaunchFailed,
            branded_text, true },
        { "extension source without a manifest",
            [](auto& r, auto& root) {
                r.automation_bootstrap_url = bootstrap_prefix + "n";
                ::setenv("VELLUMKITE_AUTOMATION_EXTENSION_PATH", (root / "empty").c_str(), 1);
            },
            fake_chromium, LaunchMode::Window, ErrorKind::LaunchFailed,
            "failed to launch browser: automation extension is not installed", true },
        { "empty extension source setting",
            [](auto& r, auto& root) {
                r.automation_bootstrap_url = bootstrap_prefix + "n";
                ::setenv("VELLUMKITE_AUTOMATION_EXTENSION_PATH", "", 1);
                // Even with a manifest in the working folder.
                fs::current_path(root);
                write_text(root / "manifest.json", "{}");
            },
            fake_chromium, LaunchMode::Window, ErrorKind::LaunchFailed,
            "failed to launch browser: automation extension is not installed", true },
        { "relative extension path", [](auto& r, auto&) { r.extension_paths = { "ext" }; }, fake_chromium,
            LaunchMode::Window, ErrorKind::LaunchFailed,
            "failed to launch browser: browser extension is not installed: ext", true },
        { "extension path with a comma",
            [](auto& r, auto& root) {
                fs::create_directories(root / "a,b");
                write_text(root / "a,b" / "manifest.json", "{}");
                r.extension_paths = { (root / "a,b").string() };
            },
            fake_chromium, LaunchMode::Headless, ErrorKind::LaunchFailed, "", true },
        { "proxy without a gateway", [](auto& r, auto&) { r.connection = some_proxy(); }, fake_chromium,
            LaunchMode::Window, ErrorKind::LaunchFailed, "failed to launch browser: local proxy gateway is unavailable",
            true },
    };
    auto const working_folder = fs::current_path();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        vk::test::TempDir folder;
        vk::test::ScopedEnv extension("VELLUMKITE_AUTOMATION_EXTENSION_PATH", nullptr);
        auto request = launch_request(folder.path());
        c.change(request, folder.path());
        auto built = build_browser_command(c.browser, request, std::nullopt, c.mode);
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error().kind, c.kind);
        if (!c.message.empty())
            EXPECT_EQ(built.error().message, c.message);
        else
            EXPECT_EQ(built.error().message,
                "failed to launch browser: browser extension is not installed: " + request.extension_paths.front());
        EXPECT_EQ(fs::exists(folder / "profile" / "vellumkite-fingerprint.json"), c.files_written);
        EXPECT_FALSE(fs::exists(folder / "profile" / "NativeMessagingHosts"));
        fs::current_path(working_folder);
    }
}

TEST(BrowserCommand, AutomationPutsTheCopyFirstAndRegistersTheHost)
{
    vk::test::TempDir folder;
    write_extension_source(folder / "extension");
    vk::test::ScopedEnv extension("VELLUMKITE_AUTOMATION_EXTENSION_PATH", (folder / "extension").c_str());
    vk::test::ScopedEnv host("VELLUMKITE_AUTOMATION_NATIVE_HOST_PATH", vk::test::test_program("fake_browser").c_str());
    fs::create_directories(folder / "more");
    write_text(folder / "more" / "manifest.json", "{}");
    auto request = launch_request(folder.path());
    request.automation_bootstrap_url = bootstrap_prefix + "the-nonce";
    request.extension_paths = { (folder / "more").string() };

    auto built = build_browser_command(fake_chromium, request, std::nullopt, LaunchMode::Window);
    ASSERT_TRUE(built) << built.error().message;
    auto const copy = fs::canonical(folder / "cache" / "automation-extension");
    EXPECT_EQ(built->arguments.at(9), "--load-extension=" + copy.string() + "," + (folder / "more").string());
    EXPECT_TRUE(fs::exists(copy / nonce_worker_file_name("the-nonce")));
    EXPECT_TRUE(fs::exists(folder / "profile" / "NativeMessagingHosts" / "com.vellumkite.automation.json"));
    // The nonce travels in the copy, never on the command line other users can read.
    for (auto const& argument : built->arguments)
        EXPECT_EQ(argument.find("the-nonce"), std::string::npos) << argument;

    // Without a host to register the build stops after the copy.
    vk::test::ScopedEnv missing_host("VELLUMKITE_AUTOMATION_NATIVE_HOST_PATH", (folder / "none").c_str());
    auto refused = build_browser_command(fake_chromium, request, std::nullopt, LaunchMode::Headless);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "failed to launch browser: automation native messaging host is not installed");
}

TEST(LaunchBrowser, StartsTheBuiltCommandWithItsArguments)
{
    vk::test::TempDir folder;
    auto const record = folder / "argv";
    vk::test::ScopedEnv recording("VK_FAKE_BROWSER_RECORD", record.c_str());
    vk::test::ScopedEnv exit_code("VK_FAKE_BROWSER_EXIT", "0");
    auto request = launch_request(folder.path());
    request.headless = true;
    request.connection = some_proxy();

    auto child = launch_browser(vk::test::test_program("fake_browser"), request, "http://127.0.0.1:5555");
    ASSERT_TRUE(child) << child.error().message;
    for (int i = 0; i < 1000 && !fs::exists(record); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string recorded = read_text(record);
    std::vector<std::string> arguments;
    for (std::size_t start = 0, end; (end = recorded.find('\0', start)) != std::string::npos; start = end + 1)
        arguments.push_back(recorded.substr(start, end - start));
    EXPECT_EQ(arguments,
        plus(common_arguments(request), { "--headless=new", "about:blank", "--proxy-server=http://127.0.0.1:5555" }));

    auto missing = launch_browser(folder / "no-such-browser", request, "http://127.0.0.1:5555");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::LaunchFailed);
    EXPECT_TRUE(missing.error().message.starts_with("failed to launch browser: ")) << missing.error().message;
}

TEST(PinnedRuntime, MajorVersionByPlatform)
{
    EXPECT_EQ(chromium_major_version("win-x64"), 153u);
    EXPECT_EQ(chromium_major_version("mac-x64"), 150u);
    EXPECT_EQ(chromium_major_version("unknown"), 153u);
    EXPECT_EQ(pinned_major_version(), 153u);
}
