// The real program in a real window: Xvfb, WebKitGTK, the embedded UI and its command channel.
// One program runs for the whole suite; every wait has a deadline sized for a loaded 2-core machine.

#include "e2e_support.hpp"

#include <vk/core/files.hpp>
#include <vk/core/json.hpp>
#include <vk/core/process.hpp>
#include <vk/test/temp_home.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string_view>
#include <thread>
#include <vector>

#include <cstdio>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

namespace vk::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Evaluated by the program in its page every 300 ms (test runs only); its answer lands in report.txt.
// The first run adds an inline script, which the policy must block, and a frame of another origin,
// whose command call the gate must refuse.
constexpr char const* probe_script = R"JS((() => {
  if (!window.__e2e) {
    window.__e2e = { violation: null, foreign: null };
    document.addEventListener('securitypolicyviolation', (e) => { window.__e2e.violation = e.violatedDirective; });
    window.addEventListener('message', (e) => { if (e.data && e.data.foreign) window.__e2e.foreign = e.data.foreign; });
    const s = document.createElement('script'); s.textContent = 'window.__e2eInlineRan = true'; document.head.append(s);
    const f = document.createElement('iframe'); f.src = 'vellumkite-e2e://foreign/frame.html'; document.body.append(f);
  }
  const text = (id) => document.getElementById(id)?.textContent ?? null;
  return JSON.stringify({ loaded: document.documentElement.dataset.loaded === 'true', health: text('health-status'),
    deepLink: text('deep-link'), version: text('version'), inlineRan: window.__e2eInlineRan === true, violation: window.__e2e.violation,
    foreign: window.__e2e.foreign, url: location.href });
})())JS";

using e2e::eventually;
using e2e::read_text;

std::size_t count_lines(std::string const& text, std::string_view needle)
{
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

class DesktopWindow : public e2e::WindowSuite<DesktopWindow> {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(open_session()) << "Xvfb reported no display";
        std::ofstream(e2e_dir / "probe.js") << probe_script;
        if (!start_desktop())
            return;
        loaded
            = eventually([] { return read_text(e2e_dir / "report.txt").find("\"loaded\":true") != std::string::npos; },
                startup_deadline);
    }

    static core::json report()
    {
        auto parsed = core::parse_json(read_text(e2e_dir / "report.txt"), 1 << 20);
        return parsed ? *parsed : core::json();
    }
};

TEST_F(DesktopWindow, LoadsTheEmbeddedPageAndHealthAnswersThroughTheShim)
{
    ASSERT_TRUE(loaded) << read_text(e2e_dir / "report.txt");
    auto const r = report();
    EXPECT_EQ(r["url"], "vellumkite-app://app/index.html");
    EXPECT_EQ(r["health"], "ok（vellumkite-desktop）");
    EXPECT_EQ(r["version"], "0.1.24"); // the command's "version", not the raw reply
    EXPECT_THAT(read_text(e2e_dir / "shell.log"), HasSubstr("accepted health origin=-"));

    // Start-up left the bridge's port file and the agent connection file behind.
    EXPECT_TRUE(fs::exists(home->runtime_dir() / "vellumkite-automation-bridge.json"));
    EXPECT_TRUE(fs::exists(home->data_home() / "com.vellumkite.desktop" / "mcp-connections.json"));
}

TEST_F(DesktopWindow, PolicyBlocksAnInlineScript)
{
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(eventually([] { return report()["violation"].is_string(); }, 60s)) << read_text(e2e_dir / "report.txt");
    auto const r = report();
    EXPECT_THAT(r["violation"].get<std::string>(), HasSubstr("script-src"));
    EXPECT_EQ(r["inlineRan"], false);
}

TEST_F(DesktopWindow, FrameOfAnotherOriginCannotCallACommand)
{
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(eventually([] { return report()["foreign"].is_string(); }, 60s)) << read_text(e2e_dir / "report.txt");
    EXPECT_NE(report()["foreign"], "answered");
    std::string const log = read_text(e2e_dir / "shell.log");
    EXPECT_THAT(log,
        HasSubstr("refused command \"health\" refused: the calling page is not the application's own "
                  "origin=vellumkite-e2e://foreign"));
    EXPECT_THAT(log, ::testing::Not(HasSubstr("accepted health origin=vellumkite-e2e")));
}

// Xvfb offers no direct rendering, so GL could only be drawn in software. The window's process
// draws nothing with GL there and must load no GL driver (Mesa's software renderer alone costs it
// about 11 MiB), while its web process still finds GL and sees the environment unchanged.
TEST_F(DesktopWindow, TheWindowsProcessLoadsNoGlDriverOnASoftwareDisplay)
{
    ASSERT_TRUE(loaded);
    auto const text_of = [](fs::path const& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    auto const maps = text_of("/proc/" + std::to_string(desktop->pid()) + "/maps");
    ASSERT_FALSE(maps.empty());
    for (char const* driver : { "libGLX_mesa", "libEGL_mesa", "swrast_dri", "libLLVM" })
        EXPECT_THAT(maps, ::testing::Not(HasSubstr(driver)));

    std::vector<std::string> web_processes;
    for (auto const& entry : fs::directory_iterator("/proc")) {
        auto const status = text_of(entry.path() / "status");
        if (status.starts_with("Name:\tWebKitWebProces")
            && status.find("\nPPid:\t" + std::to_string(desktop->pid()) + "\n") != std::string::npos)
            web_processes.push_back(entry.path().filename().string());
    }
    ASSERT_FALSE(web_processes.empty());
    for (auto const& pid : web_processes) {
        auto environment = text_of("/proc/" + pid + "/environ");
        std::replace(environment.begin(), environment.end(), '\0', '\n');
        environment.insert(0, "\n");
        for (char const* name : { "\nGDK_GL=", "\n__EGL_VENDOR_LIBRARY_FILENAMES=", "\n__GLX_VENDOR_LIBRARY_NAME=" })
            EXPECT_THAT(environment, ::testing::Not(HasSubstr(name)));
    }
}

TEST_F(DesktopWindow, WindowHasTheConfiguredTitleAndSize)
{
    ASSERT_TRUE(loaded);
    std::string id;
    ASSERT_TRUE(eventually(
        [&] {
            auto found = run_x_tool("/usr/bin/xdotool", { "search", "--name", "^Vellum Kite$" });
            if (!found || !found->status.success() || found->standard_output.empty())
                return false;
            id = found->standard_output.substr(0, found->standard_output.find('\n'));
            return true;
        },
        60s));
    auto info = run_x_tool("/usr/bin/xwininfo", { "-id", id });
    ASSERT_TRUE(info && info->status.success());
    EXPECT_THAT(info->standard_output, HasSubstr("\"Vellum Kite\""));
    EXPECT_THAT(info->standard_output, HasSubstr("Width: 1440\n"));
    EXPECT_THAT(info->standard_output, HasSubstr("Height: 900\n"));
    // The application icon on the window, 32 x 32.
    auto icon = run_x_tool("/usr/bin/xprop", { "-id", id, "_NET_WM_ICON" });
    ASSERT_TRUE(icon && icon->status.success());
    EXPECT_THAT(icon->standard_output, HasSubstr("Icon (32 x 32)"));

    // The snapshot the program took of its page, kept as an artifact of the run.
    ASSERT_TRUE(eventually([] { return fs::exists(e2e_dir / "window.png"); }, 60s));
    fs::path const artifacts = fs::path(VK_BINARY_DIR) / "tests" / "artifacts";
    fs::create_directories(artifacts);
    fs::copy_file(e2e_dir / "window.png", artifacts / "desktop-window.png", fs::copy_options::overwrite_existing);
}

TEST_F(DesktopWindow, SecondStartHandsOverItsDeepLinkAndExitsZero)
{
    ASSERT_TRUE(loaded);
    core::ProcessOptions second;
    second.program = VK_DESKTOP_PROGRAM;
    second.arguments = { "vellumkite://invite/e2e" };
    second.environment_additions = { { "DISPLAY", display }, { "VELLUMKITE_E2E_DIR", e2e_dir.string() } };
    auto ran = core::run_program(second, 64 * 1024, 60s);
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_TRUE(ran->status.success()) << core::exit_status_text(ran->status) << ran->standard_error;

    EXPECT_TRUE(eventually(
        [] { return read_text(e2e_dir / "shell.log").find("deep-link vellumkite://invite/e2e") != std::string::npos; },
        60s));
    EXPECT_TRUE(eventually([] { return report()["deepLink"] == "vellumkite://invite/e2e"; }, 60s));
    auto still = desktop->try_wait();
    ASSERT_TRUE(still);
    EXPECT_FALSE(*still) << "the running instance ended";
}

// The page once dropped a link whose host was not in lower case, and showed a pasted 120 KB link
// in full, stretching its card to thousands of lines.
TEST_F(DesktopWindow, TheInvitationCardTakesAnyCaseAndShowsALongLinkCut)
{
    ASSERT_TRUE(loaded);
    std::string const long_link = "vellumkite://invite/" + std::string(120 * 1024, 'x');
    struct Case {
        std::string argument;
        std::string shown;
    } const cases[] = {
        { "VELLUMKITE://Invite/Z", "vellumkite://Invite/Z" },
        { long_link, long_link.substr(0, 200) + "…" },
    };
    for (auto const& c : cases) {
        core::ProcessOptions second;
        second.program = VK_DESKTOP_PROGRAM;
        second.arguments = { c.argument };
        second.environment_additions = { { "DISPLAY", display }, { "VELLUMKITE_E2E_DIR", e2e_dir.string() } };
        auto ran = core::run_program(second, 64 * 1024, 60s);
        ASSERT_TRUE(ran) << ran.error().message;
        EXPECT_TRUE(ran->status.success()) << core::exit_status_text(ran->status) << ran->standard_error;
        EXPECT_TRUE(eventually([&] { return report()["deepLink"] == c.shown; }, 60s))
            << c.shown.substr(0, 40) << " " << report()["deepLink"].dump().substr(0, 300);
    }
}

// A right-click used to open WebKit's own menu (Back, Forward, Stop, Reload, in English) beside
// the Chinese page. The page has no text field, so no menu opens at all.
TEST_F(DesktopWindow, ARightClickOnThePageOpensNoMenu)
{
    ASSERT_TRUE(loaded);
    // The program's mapped windows: window "main", and a menu while one is open.
    auto const shown_windows = [] {
        auto found
            = run_x_tool("/usr/bin/xdotool", { "search", "--onlyvisible", "--pid", std::to_string(desktop->pid()) });
        return found && found->status.success() ? count_lines(found->standard_output, "\n") : 0;
    };
    std::string id;
    ASSERT_TRUE(eventually(
        [&] {
            auto found = run_x_tool("/usr/bin/xdotool", { "search", "--onlyvisible", "--name", "^Vellum Kite$" });
            if (!found || !found->status.success() || found->standard_output.empty())
                return false;
            id = found->standard_output.substr(0, found->standard_output.find('\n'));
            return true;
        },
        60s));
    std::size_t const before = shown_windows();
    auto clicked = run_x_tool("/usr/bin/xdotool", { "mousemove", "--window", id, "700", "450", "click", "3" });
    ASSERT_TRUE(clicked && clicked->status.success());
    ASSERT_TRUE(eventually(
        [] { return read_text(e2e_dir / "shell.log").find("context menu suppressed") != std::string::npos; }, 60s));
    std::this_thread::sleep_for(1s); // time for a menu to map, had one opened
    EXPECT_EQ(shown_windows(), before);
    (void)run_x_tool("/usr/bin/xdotool", { "key", "Escape" });
}

// The program's WebKit web processes (the page's renderer), by their parent and name.
std::vector<pid_t> web_processes(pid_t parent)
{
    std::vector<pid_t> found;
    for (auto const& entry : fs::directory_iterator("/proc")) {
        std::string const name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // "pid (comm) state ppid ...": comm may hold blanks, so read from its closing parenthesis.
        std::string const stat = read_text(entry.path() / "stat");
        auto const open = stat.find('(');
        auto const close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        std::string const comm = stat.substr(open + 1, close - open - 1);
        char state = 0;
        int ppid = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent
            && comm.starts_with("WebKitWebProces"))
            found.push_back(std::stoi(name));
    }
    return found;
}

// Before, a crashed web process left an empty grey window for good. The start page comes back in a
// new web process; a page that keeps ending is reloaded three times, and then no more.
TEST_F(DesktopWindow, AnEndedWebProcessGetsTheStartPageBackWithinALimit)
{
    ASSERT_TRUE(loaded);
    for (int round = 1; round <= 4; ++round) {
        auto const pids = web_processes(desktop->pid());
        ASSERT_FALSE(pids.empty()) << "no web process in round " << round;
        std::size_t const ends_before = count_lines(read_text(e2e_dir / "shell.log"), "web process ended");
        for (pid_t const pid : pids)
            ASSERT_EQ(::kill(pid, SIGKILL), 0);
        ASSERT_TRUE(eventually(
            [&] { return count_lines(read_text(e2e_dir / "shell.log"), "web process ended") > ends_before; }, 60s));
        std::filesystem::remove(e2e_dir / "report.txt");
        bool const back
            = eventually([] { return read_text(e2e_dir / "report.txt").find("\"loaded\":true") != std::string::npos; },
                round <= 3 ? 90s : 10s);
        if (round <= 3) {
            ASSERT_TRUE(back) << "round " << round << ": " << read_text(e2e_dir / "report.txt");
            EXPECT_EQ(report()["url"], "vellumkite-app://app/index.html");
        } else {
            EXPECT_FALSE(back) << "a page that keeps ending is not reloaded for ever";
            EXPECT_THAT(read_text(e2e_dir / "shell.log"), HasSubstr("the page ended too often, not reloaded"));
        }
    }
    auto still = desktop->try_wait();
    ASSERT_TRUE(still && !*still) << "the program ended with its page";
}

// Last: it ends the program. At logout a session manager follows SIGTERM with SIGKILL; a second
// termination signal ends the disposable sessions and leaves instead of waiting for the page.
TEST_F(DesktopWindow, ASecondTerminationSignalEndsTheProgram)
{
    ASSERT_TRUE(loaded);
    // Run on its own, the page is still up: it is taken down for good as the test before does,
    // each time once the page is back (a web process killed while it starts takes WebKit down).
    if (read_text(e2e_dir / "shell.log").find("not reloaded") == std::string::npos) {
        for (int round = 1; round <= 4; ++round) {
            auto const pids = web_processes(desktop->pid());
            ASSERT_FALSE(pids.empty()) << "no web process in round " << round;
            std::size_t const ends_before = count_lines(read_text(e2e_dir / "shell.log"), "web process ended");
            std::filesystem::remove(e2e_dir / "report.txt");
            for (pid_t const pid : pids)
                ASSERT_EQ(::kill(pid, SIGKILL), 0);
            ASSERT_TRUE(eventually(
                [&] { return count_lines(read_text(e2e_dir / "shell.log"), "web process ended") > ends_before; }, 60s));
            if (round <= 3) {
                ASSERT_TRUE(eventually(
                    [] { return read_text(e2e_dir / "report.txt").find("\"loaded\":true") != std::string::npos; },
                    90s));
            }
        }
    }
    ASSERT_EQ(::kill(desktop->pid(), SIGTERM), 0);
    ASSERT_TRUE(eventually(
        [] { return read_text(e2e_dir / "shell.log").find("exit request - held back") != std::string::npos; }, 30s));
    auto running = desktop->try_wait();
    ASSERT_TRUE(running && !*running) << "the first SIGTERM must be held back";
    // The page is gone, so the program asks itself, in the text's language.
    EXPECT_TRUE(eventually(
        [] {
            return read_text(e2e_dir / "shell.log").find("exit confirmation buttons [取消] [退出]")
                != std::string::npos;
        },
        30s))
        << read_text(e2e_dir / "shell.log");
    ASSERT_EQ(::kill(desktop->pid(), SIGTERM), 0);
    ASSERT_TRUE(eventually(
        [] {
            auto status = desktop->try_wait();
            return status && *status;
        },
        30s));
    EXPECT_THAT(read_text(e2e_dir / "shell.log"), HasSubstr("session ending on signal 15"));
    auto status = desktop->try_wait();
    EXPECT_TRUE((*status)->success()) << core::exit_status_text(**status);
}

// Without a private folder of the session, the single-instance lock lives in the data folder. When
// that cannot be had, the start once ended with the bare system error; the fatal line says what the
// program needed, which folder failed and why, and what the user can do.
TEST(DesktopStart, ADataFolderThatCannotBeUsedIsNamedInTheFatalLine)
{
    test::TempHome home;
    auto const in_the_way = home.root() / "data-is-a-file";
    std::ofstream(in_the_way) << "x";
    core::ProcessOptions start;
    start.program = VK_DESKTOP_PROGRAM;
    start.environment_additions = { { "XDG_DATA_HOME", in_the_way.string() }, { "XDG_RUNTIME_DIR", "" } };
    auto ran = core::run_program(start, 64 * 1024, 60s);
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_EQ(ran->status, (core::ExitStatus { core::ExitStatus::Kind::Exited, 101 }));
    EXPECT_THAT(ran->standard_error,
        HasSubstr("failed to build VellumKite desktop app: no private folder for the single-instance lock ("));
    EXPECT_THAT(ran->standard_error, HasSubstr(in_the_way.string()));
    EXPECT_THAT(ran->standard_error, HasSubstr("a file is in the way"));
    EXPECT_THAT(ran->standard_error, HasSubstr("set XDG_RUNTIME_DIR to a folder that only this user can open"));
}

} // namespace
} // namespace vk::desktop
