// Leaving while a transfer runs, in a real window: each test starts the program, sets a blocking
// transfer going from the page, asks the program to end and times how long it takes to be gone.

#include "e2e_support.hpp"

#include "../update_fixture.hpp"

#include <vk/core/files.hpp>
#include <vk/core/json.hpp>
#include <vk/core/process.hpp>
#include <vk/test/fake_platform.hpp>
#include <vk/test/paths.hpp>
#include <vk/test/silent_server.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace vk::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::eventually;
using e2e::read_text;

class LeavingWindow : public e2e::WindowSuite<LeavingWindow> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(open_session()) << "Xvfb reported no display";
        run_in_page("", "");
        ASSERT_TRUE(start_program());
    }

    // The program with the stand-in browser, which takes its profile's lock as Chromium does.
    static bool start_program()
    {
        if (!start_desktop(test::test_program("fake_browser").string(), { { "VK_FAKE_BROWSER_LOCK", "1" } }))
            return false;
        loaded = eventually([] { return reported("\"loaded\":true"); }, startup_deadline);
        return true;
    }
    void TearDown() override { TearDownTestSuite(); }

    // Has the page run `script` once, under `name`, once the page's command module is loaded.
    static void run_in_page(std::string const& name, std::string const& script)
    {
        (void)core::replace_file_atomically(e2e_dir / "probe.js",
            R"JS((() => {
  if (!window.__leave) {
    window.__leave = { done: {} };
    import('/ipc.js').then((ipc) => { window.__leave.ipc = ipc; });
  }
  const state = window.__leave;
  const name = ')JS"
                + name + R"JS(';
  if (state.ipc && name && !state.done[name]) {
    state.done[name] = true;
    const ipc = state.ipc;
    )JS" + script
                + R"JS(
  }
  const dialog = document.getElementById('exit-dialog');
  return JSON.stringify({ loaded: document.documentElement.dataset.loaded === 'true' && !!state.ipc,
    asked: dialog?.open === true, result: state.result ?? null,
    runtimes: document.getElementById('runtimes').textContent,
    sessions: document.getElementById('sessions').textContent,
    restoring: state.ipc ? state.ipc.pendingCalls('restore_account_user_data') : 0,
    exitDialog: { open: dialog.open, message: document.getElementById('exit-message').textContent,
      cancel: !document.getElementById('exit-cancel').disabled, confirm: !document.getElementById('exit-confirm').disabled } });
})())JS");
    }

    static core::json exit_dialog()
    {
        auto parsed = core::parse_json(read_text(e2e_dir / "report.txt"), 1 << 20);
        return parsed && parsed->is_object() ? parsed->value("exitDialog", core::json::object()) : core::json::object();
    }

    // Has the page start a restore from a platform server that never answers (its limit is 120 s).
    static void start_stalled_restore(test::SilentServer const& platform)
    {
        auto const profile = home->data_home() / "com.vellumkite.desktop" / "accounts" / "0a1b-2c3d" / "user-data";
        run_in_page("restore",
            "ipc.invoke('restore_account_user_data', { accountId: '0a1b-2c3d', userDataPath: '" + profile.string()
                + "', grantedRevision: 1, apiBaseUrl: '" + platform.base_url() + "', authToken: 'token' });");
    }

    static fs::path data_folder() { return home->data_home() / "com.vellumkite.desktop"; }

    // Has the page start the account's browser as the platform's app does; the page's state.result
    // becomes "started" or the refusal.
    static void start_account(std::string const& name, std::string const& account, bool headless)
    {
        auto const folder = data_folder() / "accounts" / account;
        run_in_page(name,
            "ipc.invoke('start_account', { request: { fingerprintSeed: null, userDataMode: 'persistent', accountId: '"
                + account
                + "', platform: 'instagram', environmentOs: 'windows', fingerprintConfig: {}, fingerprintDigest: "
                  "'sha256:"
                + std::string(64, 'a') + "', userDataPath: '" + (folder / "user-data").string() + "', cachePath: '"
                + (folder / "cache").string() + "', downloadPath: '" + (folder / "downloads").string()
                + "', connection: { mode: 'direct' }, lease: { leaseId: 'lease-1', sessionId: 'session-1', deviceId: "
                  "'device-1', fencingToken: 1 }, headless: "
                + (headless ? "true" : "false")
                + " } }).then(() => { state.result = 'started'; }, (error) => { state.result = error; });");
    }

    static bool reported(std::string const& text)
    {
        return read_text(e2e_dir / "report.txt").find(text) != std::string::npos;
    }

    static core::json report()
    {
        auto parsed = core::parse_json(read_text(e2e_dir / "report.txt"), 1 << 20);
        return parsed && parsed->is_object() ? *parsed : core::json::object();
    }

    // Ends the page's web process; the start page comes back in a new one, with nothing of the
    // page before it.
    static bool reload_page()
    {
        std::size_t const ends = e2e::logged_times(e2e_dir / "shell.log", "web process ended").size();
        fs::remove(e2e_dir / "report.txt");
        for (pid_t const pid : e2e::web_processes(desktop->pid()))
            if (::kill(pid, SIGKILL) != 0)
                return false;
        return eventually(
                   [&] { return e2e::logged_times(e2e_dir / "shell.log", "web process ended").size() > ends; }, 60s)
            && eventually([] { return reported("\"loaded\":true"); }, 90s);
    }

    static bool logged(std::string const& line)
    {
        return read_text(e2e_dir / "shell.log").find(line) != std::string::npos;
    }

    static bool close_window()
    {
        return eventually(
            [] {
                auto closed = run_x_tool("/usr/bin/wmctrl", { "-c", "Vellum Kite" });
                return closed && closed->status.success();
            },
            30s);
    }

    // The program's windows on the screen: window "main" and the native question while it is up.
    static std::vector<std::string> shown_windows()
    {
        auto found
            = run_x_tool("/usr/bin/xdotool", { "search", "--onlyvisible", "--pid", std::to_string(desktop->pid()) });
        std::vector<std::string> ids;
        if (!found || !found->status.success())
            return ids;
        std::istringstream lines(found->standard_output);
        for (std::string id; std::getline(lines, id);)
            if (!id.empty())
                ids.push_back(id);
        return ids;
    }

    // Answers the native question with 退出 as a user does, from the keyboard: the question holds
    // the focus, 取消 first, 退出 next.
    static bool answer_leave()
    {
        return run_x_tool("/usr/bin/xdotool", { "key", "--clearmodifiers", "Tab", "space" }).has_value();
    }

    static std::optional<core::ExitStatus> ended()
    {
        auto status = desktop->try_wait();
        return status && *status ? **status : std::optional<core::ExitStatus>();
    }
};

// A restore waits on a platform server that never answers (its limit is 120 s). The session ends
// with SIGHUP, and termination signals keep coming while the program tears down: it must be gone
// within seconds, ended by itself and not by a signal's default action.
TEST_F(LeavingWindow, SighupDuringAStalledRestoreEndsTheProgramAtOnce)
{
    ASSERT_TRUE(loaded) << read_text(e2e_dir / "report.txt");
    test::SilentServer platform;
    start_stalled_restore(platform);
    ASSERT_TRUE(eventually([&] { return platform.accepted() > 0; }, 60s));

    auto const asked = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(desktop->pid(), SIGHUP), 0);
    std::optional<core::ExitStatus> status;
    while (!(status = ended()) && std::chrono::steady_clock::now() - asked < 30s) {
        (void)::kill(desktop->pid(), SIGTERM);
        std::this_thread::sleep_for(20ms);
    }
    auto const took = std::chrono::steady_clock::now() - asked;
    ASSERT_TRUE(status) << "still running 30 s after SIGHUP";
    EXPECT_LT(took, 10s);
    EXPECT_TRUE(status->success()) << core::exit_status_text(*status);
}

// Asked to end during a stalled restore, the page's exit check waits for the restore (a commit is
// never cut off). The dialog used to read "checking" for the restore's whole time-out, and again
// on a page loaded after the restore had started, which knows nothing of it; the program names
// what the check waits for, the dialog says it, and 取消 closes it while the wait goes on.
TEST_F(LeavingWindow, TheExitDialogSaysItWaitsForTheTransferAndCanBeCancelled)
{
    ASSERT_TRUE(loaded) << read_text(e2e_dir / "report.txt");
    test::SilentServer platform;
    start_stalled_restore(platform);
    ASSERT_TRUE(eventually([&] { return platform.accepted() > 0; }, 60s));
    run_in_page("", ""); // the page that comes back starts no restore of its own
    ASSERT_TRUE(reload_page()) << read_text(e2e_dir / "shell.log");

    ASSERT_EQ(::kill(desktop->pid(), SIGTERM), 0);
    ASSERT_TRUE(eventually([] { return exit_dialog()["open"] == true; }, 60s)) << read_text(e2e_dir / "report.txt");
    std::this_thread::sleep_for(2s); // the check is still waiting
    EXPECT_EQ(exit_dialog(),
        (core::json {
            { "open", true }, { "message", "正在等待账号数据同步结束…" }, { "cancel", true }, { "confirm", false } }));

    run_in_page("cancel", "document.getElementById('exit-cancel').click();");
    EXPECT_TRUE(eventually([] { return exit_dialog()["open"] == false; }, 60s)) << read_text(e2e_dir / "report.txt");
    EXPECT_FALSE(ended()) << "the program ended";
}

// The window is closed and the page confirms while the update package has stopped coming in part
// of the way (the download's own limit is 30 minutes): the program must be gone within seconds,
// ended by itself, and leave no partial package behind.
TEST_F(LeavingWindow, ClosingTheWindowDuringAStalledUpdateDownloadEndsTheProgramAtOnce)
{
    ASSERT_TRUE(loaded) << read_text(e2e_dir / "report.txt");
    ASSERT_TRUE(start_window_manager());
    test_support::MinisignKey key;
    test::FakeHttpServer platform(test::Transport::Tls, &test::shared_test_certificates());
    std::string const package(8 << 20, 'p');
    platform.route("GET", "/packages/*", [&](test::FakeRequest const&) {
        test::FakeResponse stalled { 200, { { "Content-Type", "application/gzip" } }, package };
        stalled.stall_after_body_bytes = 1 << 20;
        return stalled;
    });
    auto const manifest = core::json {
        { "version", "99.0.0" },
        { "platforms",
            { { "linux-x86_64-tgz",
                { { "url", platform.base_url() + "/packages/package.tar.gz" },
                    { "signature", key.sign(package) } } } } }
    }.dump();
    platform.route("GET", "/api/v1/desktop-updates/manifest",
        [&](test::FakeRequest const&) { return test::FakeResponse::json(200, manifest); });
    ASSERT_TRUE(core::replace_file_atomically(e2e_dir / "updater.json",
        core::json { { "apiBase", platform.base_url() + "/api/v1" }, { "publicKey", key.public_key() },
            { "caFile", test::shared_test_certificates().ca_file.string() } }
            .dump()));

    auto const partial = home->data_home() / "com.vellumkite.desktop" / "desktop-updates" / "pending-update.tmp";
    run_in_page("download",
        "ipc.invoke('download_desktop_update', { releaseId: '" + std::string(test_support::release_id) + "' });");
    ASSERT_TRUE(eventually(
        [&] {
            std::error_code ec;
            return fs::file_size(partial, ec) >= (1u << 20);
        },
        60s))
        << read_text(e2e_dir / "shell.log");

    ASSERT_TRUE(eventually(
        [] {
            auto closed = run_x_tool("/usr/bin/wmctrl", { "-c", "Vellum Kite" });
            return closed && closed->status.success();
        },
        30s));
    ASSERT_TRUE(
        eventually([] { return read_text(e2e_dir / "shell.log").find("close request") != std::string::npos; }, 30s));
    auto const asked = std::chrono::steady_clock::now();
    run_in_page("confirm", "ipc.invoke('finish_desktop_exit');");
    std::optional<core::ExitStatus> status;
    while (!(status = ended()) && std::chrono::steady_clock::now() - asked < 60s)
        std::this_thread::sleep_for(20ms);
    auto const took = std::chrono::steady_clock::now() - asked;
    ASSERT_TRUE(status) << "still running 60 s after the exit was confirmed";
    EXPECT_LT(took, 10s);
    EXPECT_TRUE(status->success()) << core::exit_status_text(*status);
    EXPECT_FALSE(fs::exists(partial));
}

// The page's script hangs, so the exit request handed to it is never run. Before, closing the window
// then did nothing at all; now the program asks natively once the page has not taken the request up
// within a few seconds, and 退出 ends the program. The question says that the page does not answer
// (it used to say that the window showed no page, with the page on the screen), under its own
// title, and a second close gives the page its full time again (the question used to come a
// moment after it, on the first close's timer).
TEST_F(LeavingWindow, AHungPageIsAskedAboutNativelyAndLeavingEndsTheProgram)
{
    ASSERT_TRUE(loaded) << read_text(e2e_dir / "report.txt");
    ASSERT_TRUE(start_window_manager());
    run_in_page("hang", "setTimeout(() => { for (;;) {} }, 0);");
    std::this_thread::sleep_for(1s); // the probe runs the script within 300 ms
    auto const log = e2e_dir / "shell.log";
    ASSERT_TRUE(close_window());
    ASSERT_TRUE(eventually([&] { return e2e::logged_times(log, "close request").size() == 1; }, 30s));
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(close_window());
    ASSERT_TRUE(eventually([] { return logged("exit confirmation buttons [取消] [退出]"); }, 30s))
        << read_text(e2e_dir / "shell.log");
    EXPECT_TRUE(logged("the page did not take the exit request up"));
    EXPECT_TRUE(logged("exit confirmation shown: 退出 Vellum Kite | 页面没有响应。要退出 Vellum Kite 吗？"))
        << read_text(e2e_dir / "shell.log");
    auto const closes = e2e::logged_times(log, "close request");
    auto const shown = e2e::logged_times(log, "exit confirmation shown");
    ASSERT_EQ(closes.size(), 2u) << read_text(log);
    ASSERT_EQ(shown.size(), 1u) << read_text(log);
    ASSERT_LT(closes[1], shown[0]) << "the question came before the second close; the test did not test";
    EXPECT_GE(shown[0] - closes[1], 2900) << read_text(log);
    ASSERT_TRUE(eventually([] { return shown_windows().size() == 2; }, 30s)) << "the question is not on the screen";
    auto titled = run_x_tool("/usr/bin/xdotool", { "search", "--onlyvisible", "--name", "^退出 Vellum Kite$" });
    EXPECT_TRUE(titled && titled->status.success() && !titled->standard_output.empty())
        << "no window titled 退出 Vellum Kite on the screen";
    ASSERT_TRUE(answer_leave());
    std::optional<core::ExitStatus> status;
    ASSERT_TRUE(eventually([&] { return (status = ended()).has_value(); }, 30s)) << "still running after 退出";
    EXPECT_TRUE(status->success()) << core::exit_status_text(*status);
}

// The question asked while no page could hear the request says that the window shows no page.
// Before, it stayed on top after the page had come back, its text then false; now it goes once the
// page listens again, and the page has the request.
TEST_F(LeavingWindow, TheNativeQuestionGivesWayToThePageWhenItIsBack)
{
    ASSERT_TRUE(loaded) << read_text(e2e_dir / "report.txt");
    ASSERT_TRUE(start_window_manager());
    run_in_page("hang", "setTimeout(() => { for (;;) {} }, 0);");
    std::this_thread::sleep_for(1s);
    run_in_page("", ""); // the page that comes back must not hang again
    ASSERT_TRUE(close_window());
    ASSERT_TRUE(eventually([] { return logged("exit confirmation shown"); }, 30s)) << read_text(e2e_dir / "shell.log");
    ASSERT_TRUE(eventually([] { return shown_windows().size() == 2; }, 30s));

    // The hung page's web process ends; the start page comes back in a new one.
    fs::remove(e2e_dir / "report.txt");
    for (pid_t const pid : e2e::web_processes(desktop->pid()))
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(eventually([] { return logged("exit confirmation withdrawn"); }, 90s))
        << read_text(e2e_dir / "shell.log");
    EXPECT_TRUE(eventually([] { return reported("\"asked\":true"); }, 60s)) << read_text(e2e_dir / "report.txt");
    EXPECT_TRUE(eventually([] { return shown_windows().size() == 1; }, 30s)) << "the question is still on the screen";
    EXPECT_FALSE(ended());
}

// An account browser started after the page had loaded: the runtime card used to say for good that
// none ran, while the exit refusal said one did and sent the user to an account list this window
// does not have. The card follows the browser as it starts and ends, and the refusal says how to
// end what runs: a window browser by closing its window; a headless one, which shows none, from
// where it was started (the refusal used to send the user to a window that does not exist).
TEST_F(LeavingWindow, AnAccountBrowserStartedAfterTheLoadShowsAndTheRefusalFitsWhatRuns)
{
    ASSERT_TRUE(loaded) << read_text(e2e_dir / "report.txt");
    ASSERT_TRUE(start_window_manager());
    struct Row {
        std::string name;
        bool headless;
        std::string account;
        std::string refusal;
    };
    Row const rows[] = {
        { "window", false, "0a1b2c3d-4e5f-4789-abcd-ef0123456789",
            "本机账号浏览器仍在运行，请先关闭该账号的浏览器窗口，再退出。" },
        { "headless", true, "1a1b2c3d-4e5f-4789-abcd-ef0123456789",
            "本机账号浏览器仍在后台运行（无窗口），请先在平台应用或启动它的智能体中停止它，再退出；"
            "也可再次发送终止信号，结束它并退出。" },
    };
    EXPECT_EQ(report()["runtimes"], "本机没有账号浏览器在运行");
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto const runtimes = [] { return report().value("runtimes", std::string()); };
        start_account("start-" + row.name, row.account, row.headless);
        ASSERT_TRUE(eventually([] { return report()["result"] == "started"; }, 60s))
            << read_text(e2e_dir / "report.txt");
        EXPECT_TRUE(eventually([&] { return runtimes().find(row.account + " · 运行中") != std::string::npos; }, 30s))
            << read_text(e2e_dir / "report.txt");

        ASSERT_TRUE(close_window());
        EXPECT_TRUE(eventually([&] { return exit_dialog()["message"] == row.refusal; }, 60s))
            << read_text(e2e_dir / "report.txt");
        EXPECT_FALSE(ended());

        run_in_page("stop-" + row.name,
            "state.result = null; ipc.invoke('stop_account', { accountId: '" + row.account + "' });");
        EXPECT_TRUE(eventually([&] { return runtimes().find(row.account + " · 已停止") != std::string::npos; }, 60s))
            << read_text(e2e_dir / "report.txt");
    }
}

// 取消 during a stalled restore used to leave the exit check queued for the operation gate behind
// the restore, and every command made after it queued behind the check: the cards froze, and a
// disposable session started after 取消 answered only when the restore ended (its limit is 120 s).
TEST_F(LeavingWindow, CommandsAnswerAfterTheExitIsCancelledDuringAStalledRestore)
{
    ASSERT_TRUE(loaded) << read_text(e2e_dir / "report.txt");
    ASSERT_TRUE(start_window_manager());
    test::SilentServer platform;
    start_stalled_restore(platform);
    ASSERT_TRUE(eventually([&] { return platform.accepted() > 0; }, 60s));
    ASSERT_TRUE(close_window());
    ASSERT_TRUE(eventually([] { return exit_dialog()["message"] == "正在等待账号数据同步结束…"; }, 60s))
        << read_text(e2e_dir / "report.txt");
    run_in_page("cancel", "document.getElementById('exit-cancel').click();");
    ASSERT_TRUE(eventually([] { return exit_dialog()["open"] == false; }, 60s)) << read_text(e2e_dir / "report.txt");

    std::string const session = "session-after-cancel";
    auto const folder = data_folder() / "ephemeral-sessions" / session;
    run_in_page("session",
        "ipc.invoke('start_ephemeral_session', { request: { fingerprintSeed: 'seed-1', userDataMode: 'ephemeral', "
        "accountId: 'a-disposable', platform: 'instagram', environmentOs: 'windows', fingerprintConfig: {}, "
        "fingerprintDigest: 'sha256:"
            + std::string(64, 'a') + "', userDataPath: '" + (folder / "user-data").string() + "', cachePath: '"
            + (folder / "cache").string() + "', downloadPath: '" + (folder / "downloads").string()
            + "', connection: { mode: 'direct' }, lease: { leaseId: 'lease-2', sessionId: '" + session
            + "', deviceId: 'device-1', fencingToken: 1 }, headless: true }, idleTimeoutSecs: 600 })"
              ".then(() => { state.result = 'started'; }, (error) => { state.result = error; });");
    // Well within the restore's own limit: a start queued behind the check would wait for all of it.
    EXPECT_TRUE(eventually([] { return report()["result"] == "started"; }, 20s)) << read_text(e2e_dir / "report.txt");
    EXPECT_TRUE(eventually([&] { return report()["sessions"] == session + " · 运行中"; }, 20s))
        << read_text(e2e_dir / "report.txt");
    EXPECT_EQ(report()["restoring"], 1) << "the restore no longer stalls; the test did not test";
    EXPECT_FALSE(ended());
}

// The profile's lock names the browser that holds it: "<host name>-<process id>".
pid_t lock_holder(fs::path const& profile)
{
    std::error_code error;
    auto const target = fs::read_symlink(profile / "SingletonLock", error).string();
    auto const dash = target.rfind('-');
    return error || dash == std::string::npos ? 0 : static_cast<pid_t>(std::atoi(target.c_str() + dash + 1));
}

// A window browser outlives a program that was killed, and still writes its profile. The next start's
// runtime card said that no account browser ran, and its exit went ahead; the card now names the
// account as running outside this program and the exit is refused, until that browser ends.
TEST_F(LeavingWindow, AWindowBrowserLeftByAKilledRunShowsAndHoldsTheExit)
{
    ASSERT_TRUE(loaded) << read_text(e2e_dir / "report.txt");
    std::string const account = "2a1b2c3d-4e5f-4789-abcd-ef0123456789";
    auto const profile = data_folder() / "accounts" / account / "user-data";
    start_account("start", account, false);
    ASSERT_TRUE(eventually([] { return report()["result"] == "started"; }, 60s)) << read_text(e2e_dir / "report.txt");
    pid_t const browser = lock_holder(profile);
    ASSERT_GT(browser, 0);
    struct Ender {
        pid_t pid;
        ~Ender() { (void)::kill(pid, SIGKILL); }
    } const ender { browser };

    run_in_page("", ""); // the next run's page starts nothing
    ASSERT_EQ(::kill(desktop->pid(), SIGKILL), 0);
    desktop.reset();
    ASSERT_EQ(::kill(browser, 0), 0) << "the window browser ended with the program";
    fs::remove(e2e_dir / "report.txt");
    ASSERT_TRUE(start_program());
    ASSERT_TRUE(loaded) << read_text(e2e_dir / "report.txt");
    ASSERT_TRUE(start_window_manager());

    std::string const outside = account + " · 在本程序之外运行，请关闭该账号的浏览器窗口";
    EXPECT_TRUE(eventually([&] { return report()["runtimes"] == outside; }, 30s)) << read_text(e2e_dir / "report.txt");
    ASSERT_TRUE(close_window());
    EXPECT_TRUE(eventually(
        [] { return exit_dialog()["message"] == "本机账号浏览器仍在运行，请先关闭该账号的浏览器窗口，再退出。"; }, 60s))
        << read_text(e2e_dir / "report.txt");

    ASSERT_EQ(::kill(browser, SIGKILL), 0);
    EXPECT_TRUE(eventually([] { return report()["runtimes"] == "本机没有账号浏览器在运行"; }, 30s))
        << read_text(e2e_dir / "report.txt");
    ASSERT_TRUE(close_window());
    EXPECT_TRUE(eventually([] { return exit_dialog()["confirm"] == true; }, 60s)) << read_text(e2e_dir / "report.txt");
    EXPECT_EQ(exit_dialog()["message"], "确定要退出 Vellum Kite 吗？");
}

} // namespace
} // namespace vk::desktop
