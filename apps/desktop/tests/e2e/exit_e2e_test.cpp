// The exit sequence, save-as downloads and the shell's own operations in a real window: Xvfb with
// a window manager (closing a window is a request the manager carries), WebKitGTK and the embedded
// UI. One program runs for the suite; its last test ends it through finish_desktop_exit.

#include "e2e_support.hpp"

#include <vk/core/files.hpp>
#include <vk/core/json.hpp>
#include <vk/core/process.hpp>
#include <vk/mcp/http_api.hpp>
#include <vk/test/fake_platform.hpp>
#include <vk/test/processes.hpp>
#include <vk/test/temp_home.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

namespace vk::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Evaluated by the program in its page every 300 ms; its answer lands in report.txt. The first run
// subscribes to the exit event through the page's own module; `actions` (from the test) run once each.
constexpr char const* probe_prefix = R"JS((() => {
  if (!window.__e2e) {
    window.__e2e = { exitEvents: [], done: {}, results: {} };
    import('/ipc.js').then((ipc) => {
      window.__e2e.ipc = ipc;
      ipc.listen('desktop-exit-requested', (payload) => window.__e2e.exitEvents.push(payload));
    });
    import('/save.js').then((save) => { window.__e2e.save = save; });
  }
  const e2e = window.__e2e;
  const record = (name, promise) => promise.then((value) => { e2e.results[name] = { ok: value }; },
                                                 (error) => { e2e.results[name] = { error }; });
  const actions = {)JS";
constexpr char const* probe_suffix = R"JS(};
  if (e2e.ipc && e2e.save) {
    for (const [name, action] of Object.entries(actions)) {
      if (e2e.done[name]) continue;
      e2e.done[name] = true;
      try { action(e2e.ipc, e2e.save, record); } catch (error) { e2e.results[name] = { error: String(error) }; }
    }
  }
  return JSON.stringify({ loaded: document.documentElement.dataset.loaded === 'true' && !!e2e.ipc && !!e2e.save,
    exitEvents: e2e.exitEvents, results: e2e.results });
})())JS";

using e2e::eventually;
using e2e::read_text;

class ExitWindow : public e2e::WindowSuite<ExitWindow> {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(open_session()) << "Xvfb reported no display";
        set_actions("");
        if (!start_window_manager() || !start_desktop())
            return;
        loaded = eventually([] { return report()["loaded"] == true; }, startup_deadline);
    }

    // Replaces the page's actions: a JS object body of `name: (ipc, save, record) => ...` entries.
    static void set_actions(std::string const& actions)
    {
        (void)core::replace_file_atomically(e2e_dir / "probe.js", std::string(probe_prefix) + actions + probe_suffix);
    }

    static core::json report()
    {
        auto parsed = core::parse_json(read_text(e2e_dir / "report.txt"), 1 << 20);
        return parsed && parsed->is_object() ? *parsed : core::json::object();
    }

    static core::json result(std::string const& name)
    {
        core::json value;
        eventually(
            [&] {
                auto r = report();
                if (!r.contains("results") || !r["results"].contains(name))
                    return false;
                value = r["results"][name];
                return true;
            },
            60s);
        return value;
    }

    static std::size_t exit_events() { return report().value("exitEvents", core::json::array()).size(); }

    static bool still_running()
    {
        auto status = desktop->try_wait();
        return status && !*status;
    }
};

TEST_F(ExitWindow, ClosingTheWindowKeepsItOpenAndAsksThePage)
{
    ASSERT_TRUE(loaded) << read_text(e2e_dir / "report.txt");
    std::size_t const before = exit_events();
    ASSERT_TRUE(eventually(
        [] {
            auto closed = run_x_tool("/usr/bin/wmctrl", { "-c", "Vellum Kite" });
            return closed && closed->status.success();
        },
        60s));
    ASSERT_TRUE(eventually([&] { return exit_events() > before; }, 60s)) << read_text(e2e_dir / "report.txt");
    EXPECT_EQ(report()["exitEvents"].back(), nullptr);
    EXPECT_THAT(read_text(e2e_dir / "shell.log"), HasSubstr("close request"));
    EXPECT_TRUE(still_running());
    auto found = run_x_tool("/usr/bin/xdotool", { "search", "--onlyvisible", "--name", "^Vellum Kite$" });
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->status.success()) << "window \"main\" is gone";
}

TEST_F(ExitWindow, TerminationSignalIsHeldBack)
{
    ASSERT_TRUE(loaded);
    std::size_t const before = exit_events();
    ASSERT_EQ(::kill(desktop->pid(), SIGTERM), 0);
    ASSERT_TRUE(eventually([&] { return exit_events() > before; }, 60s));
    EXPECT_THAT(read_text(e2e_dir / "shell.log"), HasSubstr("exit request - held back"));
    EXPECT_TRUE(still_running());
}

TEST_F(ExitWindow, BlobDownloadLandsAtTheChosenPlaceAndNothingElseDownloads)
{
    ASSERT_TRUE(loaded);
    fs::path const target = home->root() / "chosen" / "clip.txt";
    fs::create_directories(target.parent_path());
    (void)core::replace_file_atomically(e2e_dir / "save-answer.txt", target.string());
    set_actions(R"JS(
    saved: (ipc, save, record) => record('saved', save.saveAs('clip.txt', new Blob(['hello from the page']))),
    stray: (ipc, save, record) => {
      const link = document.createElement('a');
      link.href = URL.createObjectURL(new Blob(['not registered']));
      link.download = 'stray.txt';
      document.body.append(link);
      link.click();
      record('stray', Promise.resolve(link.href));
    },
    badName: (ipc, save, record) => record('badName', ipc.invoke('choose_download_destination', { name: 'a/b' })),
    )JS");
    EXPECT_EQ(result("saved"), (core::json { { "ok", true } }));
    ASSERT_TRUE(eventually([&] { return read_text(target) == "hello from the page"; }, 60s));
    std::string const log = read_text(e2e_dir / "shell.log");
    EXPECT_THAT(log, HasSubstr("save-dialog title=选择下载保存位置 name=clip.txt owner=main"));
    EXPECT_THAT(log, HasSubstr("download allowed " + target.string()));

    auto const stray = result("stray");
    ASSERT_TRUE(stray.contains("ok"));
    EXPECT_TRUE(eventually(
        [&] {
            return read_text(e2e_dir / "shell.log").find("download refused " + stray["ok"].get<std::string>())
                != std::string::npos;
        },
        60s));
    EXPECT_EQ(result("badName"), (core::json { { "error", "文件名无效" } }));
}

// The API document needs no gateway: the real dialog (answered from a file here) picks the place.
TEST_F(ExitWindow, ApiDocumentIsSavedWhereTheDialogSays)
{
    ASSERT_TRUE(loaded);
    fs::path const target = home->root() / "documents" / "api.md";
    fs::create_directories(target.parent_path());
    (void)core::replace_file_atomically(e2e_dir / "save-answer.txt", target.string());
    set_actions(R"JS(
    doc: (ipc, save, record) => record('doc', ipc.invoke('mcp_download_http_api_doc')),
    )JS");
    EXPECT_EQ(result("doc"), (core::json { { "ok", "api.md" } }));
    EXPECT_EQ(read_text(target), std::string(mcp::http_api_document()));
    EXPECT_THAT(read_text(e2e_dir / "shell.log"),
                HasSubstr("save-dialog title=下载 HTTP API 文档 name=vellumkite-http-api.md owner=main filter=Markdown:*.md"));
}

TEST_F(ExitWindow, BuiltinOperationsAreCheckedAgainstTheAllowList)
{
    ASSERT_TRUE(loaded);
    set_actions(R"JS(
    title: (ipc, save, record) => record('title', ipc.builtin('window', 'set_title', { title: 'x' })),
    show: (ipc, save, record) => record('show', ipc.builtin('window', 'show')),
    updater: (ipc, save, record) => record('updater', ipc.builtin('updater', 'check')),
    register: (ipc, save, record) => record('register', ipc.builtin('deep_link', 'register', { protocol: 'x' })),
    name: (ipc, save, record) => record('name', ipc.builtin('app', 'name')),
    data: (ipc, save, record) => record('data', ipc.builtin('path', 'resolve_directory', { directory: 'appData' })),
    links: (ipc, save, record) => record('links', ipc.builtin('deep_link', 'get_current')),
    health: (ipc, save, record) => record('health', ipc.invoke('health')),
    windowTitle: (ipc, save, record) => record('windowTitle', ipc.builtin('window', 'title')),
    innerSize: (ipc, save, record) => record('innerSize', ipc.builtin('window', 'inner_size')),
    fullscreenOn: (ipc, save, record) => record('fullscreenOn', ipc.builtin('window', 'set_fullscreen', { fullscreen: true })),
    )JS");
    EXPECT_EQ(result("windowTitle"), (core::json { { "ok", "Vellum Kite" } }));
    auto const size = result("innerSize");
    ASSERT_TRUE(size.contains("ok")) << size;
    EXPECT_GT(size["ok"].value("width", 0), 0);
    EXPECT_GT(size["ok"].value("height", 0), 0);
    EXPECT_EQ(result("title"), (core::json { { "error", "window.set_title not allowed" } }));
    EXPECT_EQ(result("show"), (core::json { { "error", "window.show not allowed" } }));
    EXPECT_EQ(result("updater"), (core::json { { "error", "updater.check not allowed" } }));
    EXPECT_EQ(result("register"), (core::json { { "error", "deep_link.register not allowed" } }));
    EXPECT_EQ(result("name"), (core::json { { "error", "app.name is not supported by this shell" } }));
    EXPECT_EQ(result("data"), (core::json { { "ok", (home->data_home() / "com.vellumkite.desktop").string() } }));
    EXPECT_EQ(result("links"), (core::json { { "ok", nullptr } }));
    EXPECT_EQ(result("health")["ok"]["status"], "ok");
    EXPECT_EQ(result("fullscreenOn"), (core::json { { "ok", nullptr } }));
    set_actions(R"JS(
    isFullscreen: (ipc, save, record) => {
      const poll = () => ipc.builtin('window', 'is_fullscreen').then((on) => on ? record('isFullscreen', Promise.resolve(on))
                                                                              : setTimeout(poll, 200));
      poll();
    },
    )JS");
    EXPECT_EQ(result("isFullscreen"), (core::json { { "ok", true } }));
}

TEST_F(ExitWindow, TheUiShowsACommandErrorsMessageOnly)
{
    ASSERT_TRUE(loaded);
    set_actions(R"JS(
    shown: (ipc, save, record) => record('shown', ipc.invoke('start_account', {}).then(
      () => 'answered', (error) => import('/app.js').then((app) => app.errorText(error)))),
    )JS");
    EXPECT_EQ(result("shown"),
        (core::json { { "ok", "invalid argument \"request\" of command \"start_account\": the key is missing" } }));
    set_actions(R"JS(
    coded: (ipc, save, record) => record('coded', import('/app.js').then(
      (app) => app.errorText({ code: 'USER_DATA_SYNC_FAILED', message: '请先同步' }))),
    )JS");
    EXPECT_EQ(result("coded"), (core::json { { "ok", "请先同步" } }));
}

// The card once compared the link's start only, so a link to a host that merely begins with
// "invite" showed as an invitation. Non-ASCII characters of the path and query are shown decoded
// (they were shown percent-encoded); ASCII escapes, a fragment, malformed UTF-8 and invisible
// characters (a right-to-left override) stay encoded.
TEST_F(ExitWindow, TheInvitationCardTakesLinksToTheInviteHostOnly)
{
    ASSERT_TRUE(loaded);
    set_actions(R"JS(
    invitations: (ipc, save, record) => record('invitations', import('/app.js').then((app) => [
      'vellumkite://invite/x', 'VELLUMKITE://Invite/Z', 'vellumkite://invite:7/x',
      'vellumkite://invitee.example/x', 'vellumkite://invite.example/x', 'vellumkite:invite', 'https://invite/x',
      'vellumkite://', 42, 'vellumkite://invite/%E5%9B%A2?q=%E5%BC%A0%20a%2Fb#%E5%BC%A0',
      'vellumkite://invite?q=%E5%BC%A0', 'vellumkite://invite/%E5%9B', 'vellumkite://invite/%E2%80%AEgnp.exe',
      ].map((link) => app.invitationText(link)))),
    )JS");
    EXPECT_EQ(result("invitations"),
        (core::json { { "ok",
            { "vellumkite://invite/x", "VELLUMKITE://Invite/Z", "vellumkite://invite:7/x", nullptr, nullptr, nullptr,
                nullptr, nullptr, nullptr, "vellumkite://invite/团?q=张%20a%2Fb#%E5%BC%A0", "vellumkite://invite?q=张",
                "vellumkite://invite/%E5%9B", "vellumkite://invite/%E2%80%AEgnp.exe" } } }));
}

// Only controls and blanks stayed encoded: Hangul fillers, the braille blank, variation selectors and
// other code points drawn as nothing, a mark over a letter and look-alikes of / ? # @ were shown
// decoded, so a path could read as another. A run holding one of them stays encoded whole; readable
// text (Chinese, Korean) is still shown decoded.
TEST_F(ExitWindow, TheInvitationCardKeepsWhatCannotBeSeenEncoded)
{
    ASSERT_TRUE(loaded);
    char const* const hidden[] = {
        "%E1%85%9F", "%E1%85%A0", "%E3%85%A4", "%EF%BE%A0", // Hangul fillers
        "%E2%A0%80", // braille blank
        "%EF%B8%8F", "%F3%A0%84%80", "%CD%8F", // variation selectors, combining grapheme joiner
        "%CC%B8", // a long solidus over the letter before it
        "%EF%BC%8F", "%E2%81%84", "%E2%88%95", "%E2%A7%B8", // look-alikes of /
        "%EF%BC%9F", "%EF%B9%96", "%E2%81%87", // of ?
        "%EF%BC%83", "%EF%B9%9F", "%EF%BC%A0", "%EF%B9%AB", // of # and @
        "%E4%B8%AD%E3%85%A4", // readable text with a filler in the same run
    };
    core::json links = core::json::array();
    core::json expected = core::json::array();
    for (char const* encoded : hidden) {
        std::string const link = std::string("vellumkite://invite/a") + encoded + "b";
        links.push_back(link);
        expected.push_back(link);
    }
    links.push_back("vellumkite://invite/%E4%B8%AD%E6%96%87?q=%ED%95%9C");
    expected.push_back("vellumkite://invite/中文?q=한");
    set_actions(R"JS(
    hidden: (ipc, save, record) => record('hidden', import('/app.js').then((app) => )JS"
        + links.dump() + R"JS(.map((link) => app.invitationText(link)))),
    )JS");
    EXPECT_EQ(result("hidden"), (core::json { { "ok", expected } }));
}

TEST_F(ExitWindow, ALinkToAnotherOriginKeepsTheAppAndTheExitEvent)
{
    // Before, a plain link took the window off the app for good: no page heard the exit request
    // any more, and only SIGKILL ended the program.
    ASSERT_TRUE(loaded);
    test::FakeHttpServer outside;
    outside.route("GET", "/outside", [](auto const&) {
        return test::FakeResponse { .headers = { { "Content-Type", "text/html" } }, .body = "<p>outside</p>" };
    });
    std::size_t const before = exit_events();
    set_actions(R"JS(
    leave: (ipc, save, record) => {
      const link = document.createElement('a');
      link.href = ')JS"
        + outside.base_url() + R"JS(/outside';
      document.body.append(link);
      link.click();
      record('leave', Promise.resolve(true));
    },
    )JS");
    EXPECT_EQ(result("leave"), (core::json { { "ok", true } }));
    EXPECT_TRUE(eventually(
        [] {
            return read_text(e2e_dir / "shell.log").find("navigation refused http://127.0.0.1") != std::string::npos;
        },
        30s));
    ASSERT_TRUE(eventually(
        [] {
            auto closed = run_x_tool("/usr/bin/wmctrl", { "-c", "Vellum Kite" });
            return closed && closed->status.success();
        },
        60s));
    EXPECT_TRUE(eventually([&] { return exit_events() > before && report()["loaded"] == true; }, 60s))
        << read_text(e2e_dir / "report.txt");
    EXPECT_TRUE(outside.requests().empty());
}

// Last: it ends the program.
TEST_F(ExitWindow, FinishEndsTheProgramWithStatusZero)
{
    ASSERT_TRUE(loaded);
    set_actions(R"JS(
    check: (ipc, save, record) => record('check', ipc.invoke('check_desktop_can_leave')),
    )JS");
    EXPECT_EQ(result("check"), (core::json { { "ok", nullptr } }));
    // Two disposable-session folders of this program: one whose browser has gone but whose removal
    // never ran (the runtime drops queued work when it stops), one whose browser still runs.
    auto browser = vk::test::spawn_sleeper();
    ASSERT_TRUE(browser);
    auto const sessions = home->data_home() / "com.vellumkite.desktop" / "ephemeral-sessions";
    auto const runtime = std::to_string(desktop->pid());
    auto const plant = [&](std::string const& id, std::string const& browser_pid) {
        fs::create_directories(sessions / id / "user-data");
        std::ofstream(sessions / id / ".vellumkite-ephemeral.json")
            << "{\"runtime\":" << runtime << ",\"browser\":" << browser_pid << "}";
        return sessions / id;
    };
    auto const dropped = plant("dropped", "null");
    auto const running = plant("running", std::to_string(browser->pid()));
    set_actions(R"JS(
    finish: (ipc, save, record) => record('finish', ipc.invoke('finish_desktop_exit')),
    )JS");
    ASSERT_TRUE(eventually([] { return !still_running(); }, 60s));
    auto status = desktop->try_wait();
    ASSERT_TRUE(status && *status);
    EXPECT_TRUE((*status)->success()) << core::exit_status_text(**status);
    EXPECT_FALSE(fs::exists(dropped));
    EXPECT_TRUE(fs::exists(running / "user-data"));
}

} // namespace
} // namespace vk::desktop
