// The real program in a real window: Xvfb, WebKitGTK, the embedded UI and its command channel.
// One program runs for the whole suite; every wait has a deadline sized for a loaded 2-core machine.

#include "e2e_support.hpp"

#include "startup/single_instance.hpp"

#include <vk/bridge/wire.hpp>
#include <vk/core/files.hpp>
#include <vk/core/folders.hpp>
#include <vk/core/json.hpp>
#include <vk/core/process.hpp>
#include <vk/test/temp_home.hpp>
#include <vk/test/virtual_display.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vk::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Evaluated by the program in its page every 300 ms (test runs only); its answer lands in report.txt.
// The first run adds an inline script, which the policy must block, a frame of another origin,
// whose command call the gate must refuse, and a text field in the window's top left corner.
constexpr char const* probe_script = R"JS((() => {
  if (!window.__e2e) {
    window.__e2e = { violation: null, foreign: null };
    document.addEventListener('securitypolicyviolation', (e) => { window.__e2e.violation = e.violatedDirective; });
    window.addEventListener('message', (e) => { if (e.data && e.data.foreign) window.__e2e.foreign = e.data.foreign; });
    const s = document.createElement('script'); s.textContent = 'window.__e2eInlineRan = true'; document.head.append(s);
    const f = document.createElement('iframe'); f.src = 'vellumkite-e2e://foreign/frame.html'; document.body.append(f);
    const t = document.createElement('input'); t.style.cssText = 'position:fixed;left:0;top:0;width:120px;height:30px;z-index:9';
    document.body.append(t);
  }
  const text = (id) => document.getElementById(id)?.textContent ?? null;
  return JSON.stringify({ loaded: document.documentElement.dataset.loaded === 'true', health: text('health-status'),
    deepLink: text('deep-link'), version: text('version'), inlineRan: window.__e2eInlineRan === true, violation: window.__e2e.violation,
    foreign: window.__e2e.foreign, url: location.href });
})())JS";

using e2e::eventually;
using e2e::read_text;
using e2e::web_processes;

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

    // Start-up left the bridge's port file, named after the instance, and the agent connection file
    // behind.
    auto const key = core::instance_key(home->data_home() / "com.vellumkite.desktop", core::app_identifier);
    ASSERT_TRUE(key);
    auto const port_file = home->runtime_dir() / bridge::wire::port_file_name(*key);
    EXPECT_TRUE(fs::exists(port_file));
    EXPECT_TRUE(fs::exists(home->data_home() / "com.vellumkite.desktop" / "mcp-connections.json"));
    // What the program starts is told that port file: the browsers pass it on to the native host.
    auto const pages = web_processes(desktop->pid());
    ASSERT_FALSE(pages.empty());
    std::string environment = read_text("/proc/" + std::to_string(pages.front()) + "/environ");
    std::replace(environment.begin(), environment.end(), '\0', '\n');
    EXPECT_THAT("\n" + environment,
        HasSubstr("\n" + std::string(bridge::wire::port_file_variable) + "=" + port_file.string() + "\n"));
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

    auto const pages = web_processes(desktop->pid());
    ASSERT_FALSE(pages.empty());
    for (pid_t const pid : pages) {
        auto environment = text_of("/proc/" + std::to_string(pid) + "/environ");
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

// The running instance is the data folder's: a start whose session names no private folder, or
// another one (su, ssh, cron, a launcher that drops XDG_RUNTIME_DIR), or that reaches the data
// folder through a symbolic link, hands over to it all the same. Before, such a start opened a
// second window on the same data folder.
TEST_F(DesktopWindow, SecondStartHandsOverItsDeepLinkAndExitsZero)
{
    ASSERT_TRUE(loaded);
    fs::path const other_runtime = home->root() / "other-runtime";
    fs::create_directories(other_runtime);
    fs::permissions(other_runtime, fs::perms::owner_all);
    fs::path const linked_data_home = home->root() / "link-to-data";
    if (!fs::is_symlink(linked_data_home))
        fs::create_directory_symlink(home->data_home(), linked_data_home);
    struct Case {
        std::string runtime_dir; // XDG_RUNTIME_DIR of the second start
        std::string data_home; // its XDG_DATA_HOME
        std::string link;
    } const cases[] = {
        { home->runtime_dir().string(), home->data_home().string(), "vellumkite://invite/e2e" },
        { "", home->data_home().string(), "vellumkite://invite/no-runtime-folder" },
        { other_runtime.string(), home->data_home().string(), "vellumkite://invite/other-runtime-folder" },
        { home->runtime_dir().string(), linked_data_home.string(), "vellumkite://invite/data-home-through-a-link" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.link);
        auto ran = run_another_start(c.link, { { "XDG_RUNTIME_DIR", c.runtime_dir }, { "XDG_DATA_HOME", c.data_home } });
        ASSERT_TRUE(ran) << ran.error().message;
        EXPECT_TRUE(ran->status.success()) << core::exit_status_text(ran->status) << ran->standard_error;

        EXPECT_TRUE(eventually(
            [&] { return read_text(e2e_dir / "shell.log").find("deep-link " + c.link) != std::string::npos; }, 60s));
        EXPECT_TRUE(eventually([&] { return report()["deepLink"] == c.link; }, 60s));
    }
    auto still = desktop->try_wait();
    ASSERT_TRUE(still);
    EXPECT_FALSE(*still) << "the running instance ended";
}

// "--help" and "--version" are answered by the start itself, also while an instance runs, instead
// of being handed over to it.
TEST_F(DesktopWindow, HelpAndVersionAreAnsweredAndNotHandedOver)
{
    ASSERT_TRUE(loaded);
    struct Case {
        std::string argument;
        std::string printed;
    } const cases[] = {
        { "--version", "vellumkite-desktop 0.1.24\n" },
        { "--help",
            "usage: vellumkite-desktop [vellumkite://LINK] - opens the Vellum Kite window, or hands LINK to the window "
            "already open for this data folder; --version prints the version\n" },
    };
    for (auto const& c : cases) {
        auto ran = run_another_start(c.argument);
        ASSERT_TRUE(ran) << ran.error().message;
        EXPECT_TRUE(ran->status.success()) << core::exit_status_text(ran->status) << ran->standard_error;
        EXPECT_EQ(ran->standard_output, c.printed);
        EXPECT_EQ(ran->standard_error, "");
    }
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
        // Shown decoded, path and query; it used to be shown percent-encoded.
        { "vellumkite://invite/%E5%9B%A2%E9%98%9F?name=%E5%BC%A0%E4%B8%89", "vellumkite://invite/团队?name=张三" },
    };
    for (auto const& c : cases) {
        auto ran = run_another_start(c.argument);
        ASSERT_TRUE(ran) << ran.error().message;
        EXPECT_TRUE(ran->status.success()) << core::exit_status_text(ran->status) << ran->standard_error;
        EXPECT_TRUE(eventually([&] { return report()["deepLink"] == c.shown; }, 60s))
            << c.shown.substr(0, 40) << " " << report()["deepLink"].dump().substr(0, 300);
    }
}

// A right-click used to open WebKit's own menu (Back, Forward, Stop, Reload, in English) beside
// the Chinese page. Outside a text field no menu opens at all; a text field's menu has its editing
// entries only, labelled in the page's language (they used to follow the system's locale).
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

    clicked = run_x_tool("/usr/bin/xdotool", { "mousemove", "--window", id, "40", "15", "click", "3" });
    ASSERT_TRUE(clicked && clicked->status.success());
    ASSERT_TRUE(eventually(
        [] { return read_text(e2e_dir / "shell.log").find("context menu trimmed") != std::string::npos; }, 60s));
    EXPECT_THAT(read_text(e2e_dir / "shell.log"), HasSubstr("context menu trimmed [剪切] [复制] [粘贴] [删除] [全选]\n"));
    (void)run_x_tool("/usr/bin/xdotool", { "key", "Escape" });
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

// A start that cannot go on names what failed and says what the user can do about that cause.
// Before, a read-only data folder gave the bare system error, a file in the data folder's place and
// a private folder open to others were told to make the data folder writable, and the display
// failure named no display.
TEST(DesktopStart, EachStartFailureSaysWhatToDoAboutItsCause)
{
    test::TempHome home;
    auto const made = [&](std::string const& name) {
        auto const folder = home.root() / name;
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms::owner_all);
        return folder;
    };
    fs::path const data_is_a_file = home.root() / "data-is-a-file";
    std::ofstream(data_is_a_file) << "x";
    fs::path const file_data_home = made("file-data");
    std::ofstream(file_data_home / "com.vellumkite.desktop") << "x";
    fs::path const open_data_home = made("open-data");
    fs::path const open_runtime = open_data_home / "com.vellumkite.desktop" / "runtime";
    fs::create_directories(open_runtime);
    fs::permissions(open_runtime,
        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read
            | fs::perms::others_exec);
    fs::path const good_data_home = made("good-data");
    fs::path const runtime = made("runtime-private");

    struct Case {
        std::string cause;
        std::vector<std::pair<std::string, std::string>> environment;
        std::vector<std::string> says;
    } const cases[] = {
        { "a file in the data folder's place",
            { { "XDG_DATA_HOME", file_data_home.string() }, { "XDG_RUNTIME_DIR", runtime.string() } },
            { "failed to build VellumKite desktop app: the data folder cannot be used (",
                "a file is in the way); move the file " + (file_data_home / "com.vellumkite.desktop").string()
                    + " away\n" } },
        { "a file where the data folder's parent must be, and no private folder of the session",
            { { "XDG_DATA_HOME", data_is_a_file.string() }, { "XDG_RUNTIME_DIR", "" } },
            { "failed to build VellumKite desktop app: no private folder for the single-instance lock (",
                "a file is in the way); move the file " + data_is_a_file.string()
                    + " away, or set XDG_RUNTIME_DIR to a folder that only this user can open\n" } },
        { "a private folder open to others",
            { { "XDG_DATA_HOME", open_data_home.string() }, { "XDG_RUNTIME_DIR", "" } },
            { "is open to other users); chmod 700 " + open_runtime.string()
                + ", or set XDG_RUNTIME_DIR to a folder that only this user can open\n" } },
        { "a display that does not answer",
            { { "XDG_DATA_HOME", good_data_home.string() }, { "XDG_RUNTIME_DIR", runtime.string() },
                { "DISPLAY", ":31999" }, { "WAYLAND_DISPLAY", "" } },
            { "failed to build VellumKite desktop app: cannot open the display: the X display \":31999\" (DISPLAY) "
              "does "
              "not answer; check that it names a running display of this session\n" } },
        { "no display at all",
            { { "XDG_DATA_HOME", good_data_home.string() }, { "XDG_RUNTIME_DIR", runtime.string() }, { "DISPLAY", "" },
                { "WAYLAND_DISPLAY", "" } },
            { "cannot open the display: DISPLAY is not set; start the program in a graphical session, or set DISPLAY "
              "to the display to use\n" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.cause);
        core::ProcessOptions start;
        start.program = VK_DESKTOP_PROGRAM;
        start.environment_additions = c.environment;
        auto ran = core::run_program(start, 64 * 1024, 60s);
        ASSERT_TRUE(ran) << ran.error().message;
        EXPECT_EQ(ran->status, (core::ExitStatus { core::ExitStatus::Kind::Exited, 101 })) << ran->standard_error;
        for (auto const& part : c.says)
            EXPECT_THAT(ran->standard_error, HasSubstr(part));
    }

    // A data folder on a read-only file system, beside a private folder of the session that works:
    // the start stops before the window, with the folder and what to do. The read-only mount is made
    // in a user and mount namespace of the start's own.
    fs::path const read_only_data = made("read-only") / "com.vellumkite.desktop";
    fs::create_directories(read_only_data);
    core::ProcessOptions start;
    start.program = "/usr/bin/unshare";
    start.arguments = { "--user", "--map-root-user", "--mount", "/bin/sh", "-c",
        "mount --bind -o ro \"$1\" \"$1\" || exit 90; exec \"$2\"", "sh", read_only_data.string(), VK_DESKTOP_PROGRAM };
    start.environment_additions
        = { { "XDG_DATA_HOME", read_only_data.parent_path().string() }, { "XDG_RUNTIME_DIR", runtime.string() } };
    auto ran = core::run_program(start, 64 * 1024, 60s);
    ASSERT_TRUE(ran) << ran.error().message;
    if (ran->status.value != 101 && !ran->standard_error.starts_with("failed to build"))
        GTEST_SKIP() << "no read-only mount in a namespace of our own here: " << ran->standard_error;
    EXPECT_EQ(ran->status, (core::ExitStatus { core::ExitStatus::Kind::Exited, 101 }));
    EXPECT_EQ(ran->standard_error,
        "failed to build VellumKite desktop app: the data folder cannot be used (cannot write into folder "
            + read_only_data.string() + ": Read-only file system (os error 30)); make " + read_only_data.string()
            + " writable\n");
}

// Termination signals in the first moments of a start, before the event loop runs. Before, they
// took their default action: SIGHUP ended the program with 129, SIGTERM with 143. Now SIGHUP leaves
// with status 0 and SIGTERM is held back and reaches the page once it is there. The rows "held"
// signal as soon as the program can hold them, while its libraries still start (the handler came
// only after that, so these signals still ended it); the others once the handler is in place, with
// the start held in its first moments by the instance before it (bound, but leaving, so it takes no
// hand-over). Under nohup SIGHUP is left ignored (before, the program replaced that and left on
// it). The children the program starts (WebKit's processes) keep no signal blocked.
enum class Moment { WhileHeld, AfterHandler };
enum class Outcome { Leaves, PageAsks, Runs };
struct FirstMomentCase {
    char const* name;
    int number;
    Moment moment;
    std::chrono::milliseconds after;
    bool under_nohup;
    Outcome outcome;
};

void PrintTo(FirstMomentCase const& c, std::ostream* out)
{
    *out << c.name;
}

class FirstMoments : public ::testing::TestWithParam<FirstMomentCase> { };

TEST_P(FirstMoments, ASignalNeitherKillsNorIsLost)
{
    auto const& c = GetParam();
    test::TempHome home;
    fs::path const e2e_dir = home.root() / "e2e";
    fs::create_directories(e2e_dir);
    std::ofstream(e2e_dir / "probe.js")
        << R"JS(JSON.stringify({ loaded: document.documentElement.dataset.loaded === 'true',
  asked: document.getElementById('exit-dialog')?.open === true }))JS";
    test::VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb reported no display";
    auto const report = [&] {
        auto parsed = core::parse_json(read_text(e2e_dir / "report.txt"), 1 << 20);
        return parsed && parsed->is_object() ? *parsed : core::json::object();
    };
    // A signal set of /proc/<pid>/status: "SigBlk" (blocked) or "SigCgt" (caught).
    auto const signal_set = [](pid_t pid, std::string const& name) {
        std::string const status = read_text("/proc/" + std::to_string(pid) + "/status");
        auto const at = status.find("\n" + name + ":\t");
        return at == std::string::npos ? 0ULL : std::stoull(status.substr(at + name.size() + 3, 16), nullptr, 16);
    };
    constexpr unsigned long long termination_bits
        = (1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1)) | (1ULL << (SIGHUP - 1));

    std::optional<InstanceClaim> before;
    if (c.moment == Moment::AfterHandler) {
        InstanceFolders const folders { home.data_home() / "com.vellumkite.desktop", home.runtime_dir() };
        auto claimed = claim_single_instance(folders, "com.vellumkite.desktop", HandOver {});
        ASSERT_TRUE(claimed && claimed->role == InstanceRole::Primary);
        ASSERT_EQ(::shutdown(claimed->primary->listener.get(), SHUT_RDWR), 0); // leaving
        before = std::move(*claimed);
    }
    core::ProcessOptions options;
    options.program = VK_DESKTOP_PROGRAM;
    if (c.under_nohup) {
        options.program = "/usr/bin/nohup";
        options.arguments = { VK_DESKTOP_PROGRAM };
    }
    options.environment_additions = { { "DISPLAY", display.name() }, { "VELLUMKITE_E2E_DIR", e2e_dir.string() },
        { "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1" }, { "VELLUMKITE_BROWSER_PATH", "/nonexistent/chromium" },
        { "NO_AT_BRIDGE", "1" } };
    options.standard_error = core::StdioMode::Inherit;
    auto started = core::spawn(options);
    ASSERT_TRUE(started) << started.error().message;
    core::Child desktop = std::move(*started);
    // Loading the program's libraries comes first, and nothing of the program runs then: the
    // earliest moment is when it holds the signals, before any library's initialiser.
    if (c.moment == Moment::WhileHeld) {
        auto const end = std::chrono::steady_clock::now() + 60s;
        while ((signal_set(desktop.pid(), "SigBlk") & termination_bits) != termination_bits
            && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(100us);
        ASSERT_EQ(signal_set(desktop.pid(), "SigBlk") & termination_bits, termination_bits)
            << "the start never held its termination signals";
    } else {
        // Under nohup SIGHUP stays ignored, not caught.
        auto const caught = c.under_nohup ? termination_bits & ~(1ULL << (SIGHUP - 1)) : termination_bits;
        ASSERT_TRUE(eventually([&] { return (signal_set(desktop.pid(), "SigCgt") & caught) == caught; }, 60s))
            << "the start never took its termination signals over";
    }
    std::this_thread::sleep_for(c.after);
    ASSERT_EQ(::kill(desktop.pid(), c.number), 0);
    if (before) {
        std::this_thread::sleep_for(300ms);
        before.reset(); // the instance before is gone: the start goes on
    }

    std::optional<core::ExitStatus> ended;
    auto const gone = [&] {
        auto status = desktop.try_wait();
        if (status && *status)
            ended = **status;
        return ended.has_value();
    };
    switch (c.outcome) {
    case Outcome::Leaves:
        ASSERT_TRUE(eventually(gone, 60s)) << "still running after the signal";
        EXPECT_TRUE(ended->success()) << core::exit_status_text(*ended);
        return;
    case Outcome::PageAsks:
        // Held back, and handed to the page once it listens: the page asks the user.
        EXPECT_TRUE(eventually([&] { return gone() || report().value("asked", false); }, 120s))
            << read_text(e2e_dir / "report.txt");
        break;
    case Outcome::Runs:
        // Ignored then, and once more with the page up.
        EXPECT_TRUE(eventually([&] { return gone() || report().value("loaded", false); }, 120s))
            << read_text(e2e_dir / "report.txt");
        ASSERT_FALSE(ended) << core::exit_status_text(*ended);
        ASSERT_EQ(::kill(desktop.pid(), c.number), 0);
        EXPECT_FALSE(eventually(gone, 2s)) << core::exit_status_text(*ended);
        EXPECT_FALSE(report().value("asked", false));
        break;
    }
    ASSERT_FALSE(ended) << core::exit_status_text(*ended);
    ASSERT_FALSE(web_processes(desktop.pid()).empty());
    for (pid_t const child : e2e::child_processes(desktop.pid()))
        EXPECT_EQ(signal_set(child, "SigBlk") & termination_bits, 0ULL) << "child " << child;
}

INSTANTIATE_TEST_SUITE_P(DesktopStart, FirstMoments,
    ::testing::Values(FirstMomentCase { "SighupWhileHeld", SIGHUP, Moment::WhileHeld, 0ms, false, Outcome::Leaves },
        FirstMomentCase { "SigtermWhileHeld", SIGTERM, Moment::WhileHeld, 0ms, false, Outcome::PageAsks },
        FirstMomentCase { "SighupAtOnce", SIGHUP, Moment::AfterHandler, 0ms, false, Outcome::Leaves },
        FirstMomentCase { "SighupAfter400ms", SIGHUP, Moment::AfterHandler, 400ms, false, Outcome::Leaves },
        FirstMomentCase { "SigtermAtOnce", SIGTERM, Moment::AfterHandler, 0ms, false, Outcome::PageAsks },
        FirstMomentCase { "SigtermAfter400ms", SIGTERM, Moment::AfterHandler, 400ms, false, Outcome::PageAsks },
        FirstMomentCase { "SighupUnderNohup", SIGHUP, Moment::AfterHandler, 0ms, true, Outcome::Runs }),
    [](::testing::TestParamInfo<FirstMomentCase> const& row) { return std::string(row.param.name); });

// The first window took its configured 1440 x 900 whatever the screen: on a smaller one, with no
// window manager to move it, the third card and the buttons of the top right lay past the screen's
// edge for good. It takes the screen's work area when that is smaller, and never less than its
// minimum size.
TEST(DesktopStart, TheFirstWindowFitsTheScreenDownToItsMinimumSize)
{
    struct Case {
        char const* screen;
        int width;
        int height;
    } const cases[] = { { "1280x800x24", 1280, 800 }, { "1024x600x24", 1100, 720 } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.screen);
        test::TempHome home;
        test::VirtualDisplay display(c.screen);
        ASSERT_FALSE(display.name().empty()) << "Xvfb reported no display";
        core::ProcessOptions options;
        options.program = VK_DESKTOP_PROGRAM;
        options.environment_additions
            = { { "DISPLAY", display.name() }, { "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1" },
                  { "VELLUMKITE_BROWSER_PATH", "/nonexistent/chromium" }, { "NO_AT_BRIDGE", "1" } };
        options.standard_error = core::StdioMode::Inherit;
        auto started = core::spawn(options);
        ASSERT_TRUE(started) << started.error().message;
        core::Child const desktop = std::move(*started);

        auto const x_tool = [&](fs::path tool, std::vector<std::string> arguments) {
            core::ProcessOptions run;
            run.program = std::move(tool);
            run.arguments = std::move(arguments);
            run.environment_additions = { { "DISPLAY", display.name() } };
            return core::run_program(run, 64 * 1024, 60s);
        };
        std::string id;
        ASSERT_TRUE(eventually(
            [&] {
                auto found = x_tool("/usr/bin/xdotool", { "search", "--onlyvisible", "--name", "^Vellum Kite$" });
                if (!found || !found->status.success() || found->standard_output.empty())
                    return false;
                id = found->standard_output.substr(0, found->standard_output.find('\n'));
                return true;
            },
            120s));
        auto info = x_tool("/usr/bin/xwininfo", { "-id", id });
        ASSERT_TRUE(info && info->status.success());
        auto const field = [&](std::string const& name) {
            auto const at = info->standard_output.find(name + ": ");
            return at == std::string::npos ? -1 : std::atoi(info->standard_output.c_str() + at + name.size() + 2);
        };
        EXPECT_EQ(field("Absolute upper-left X"), 0);
        EXPECT_EQ(field("Absolute upper-left Y"), 0);
        EXPECT_EQ(field("Width"), c.width);
        EXPECT_EQ(field("Height"), c.height);
    }
}

// A start that reached an instance which does not answer (stopped, or hung) ignored Ctrl+C and
// SIGTERM and ended with 101 when its wait ran out, 10 s later. The signal ends it at once, with the
// status a shell expects of it, and the session's hang-up with 0. It ends before any display is
// needed.
TEST(DesktopStart, ASignalEndsAStartWaitingOnAnInstanceThatDoesNotAnswer)
{
    test::TempHome home;
    InstanceFolders const folders { home.data_home() / "com.vellumkite.desktop", home.runtime_dir() };
    auto silent = claim_single_instance(folders, "com.vellumkite.desktop", HandOver {});
    ASSERT_TRUE(silent && silent->role == InstanceRole::Primary); // listening, never serving
    // Whether the start has taken its termination signals over: caught, or held blocked.
    auto const signals_taken = [](pid_t pid) {
        std::string const status = read_text("/proc/" + std::to_string(pid) + "/status");
        unsigned long long taken = 0;
        for (std::string const name : { "SigCgt", "SigBlk" })
            if (auto const at = status.find("\n" + name + ":\t"); at != std::string::npos)
                taken |= std::stoull(status.substr(at + name.size() + 3, 16), nullptr, 16);
        constexpr unsigned long long bits = (1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1)) | (1ULL << (SIGHUP - 1));
        return (taken & bits) == bits;
    };
    struct Case {
        int number;
        int status;
    } const cases[] = { { SIGINT, 130 }, { SIGTERM, 143 }, { SIGHUP, 0 } };
    for (auto const& c : cases) {
        SCOPED_TRACE(strsignal(c.number));
        core::ProcessOptions options;
        options.program = VK_DESKTOP_PROGRAM;
        options.arguments = { "vellumkite://invite/never-taken" };
        options.standard_error = core::StdioMode::Inherit;
        auto started = core::spawn(options);
        ASSERT_TRUE(started) << started.error().message;
        core::Child start = std::move(*started);
        ASSERT_TRUE(eventually([&] { return signals_taken(start.pid()); }, 60s));
        std::this_thread::sleep_for(1s); // on its way to the instance, or waiting for its answer
        ASSERT_EQ(::kill(start.pid(), c.number), 0);
        std::optional<core::ExitStatus> ended;
        ASSERT_TRUE(eventually(
            [&] {
                auto status = start.try_wait();
                if (status && *status)
                    ended = **status;
                return ended.has_value();
            },
            60s));
        EXPECT_EQ(*ended, (core::ExitStatus { core::ExitStatus::Kind::Exited, c.status })) << core::exit_status_text(*ended);
    }
}

} // namespace
} // namespace vk::desktop
