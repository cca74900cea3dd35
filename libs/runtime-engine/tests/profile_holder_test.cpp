#include <vk/engine/launch/profile_holder.hpp>

#include <vk/core/process.hpp>
#include <vk/test/paths.hpp>
#include <vk/test/processes.hpp>
#include <vk/test/scoped_env.hpp>
#include <vk/test/temp_dir.hpp>

#include <gtest/gtest.h>

#include <climits>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace vk;
using namespace vk::engine;

namespace {

std::string host_name()
{
    char name[HOST_NAME_MAX + 1] = {};
    EXPECT_EQ(::gethostname(name, sizeof name - 1), 0);
    return name;
}

// A stand-in browser started with the switch every browser of a profile carries, spelled as given.
core::Child browser_with(std::string const& user_data_dir, std::optional<fs::path> working_directory = std::nullopt)
{
    core::ProcessOptions options;
    options.program = vk::test::test_program("fake_browser");
    options.arguments = { "--no-first-run", "--user-data-dir=" + user_data_dir, "about:blank" };
    options.working_directory = std::move(working_directory);
    auto child = core::spawn(options);
    EXPECT_TRUE(child) << child.error().message;
    // Until it has executed, the child still shows this program's command line.
    for (int i = 0; i < 500 && vk::test::processes_naming(options.arguments[1]) == 0; ++i)
        ::usleep(10'000);
    return std::move(*child);
}

core::Child browser_of(fs::path const& profile)
{
    return browser_with(profile.string());
}

// Waits up to 5 s for the child to end and reaps it.
bool reap(core::Child& child)
{
    for (int i = 0; i < 500; ++i) {
        auto status = child.try_wait();
        if (!status || *status)
            return status.has_value();
        ::usleep(10'000);
    }
    return false;
}

} // namespace

// The lock in a profile as Chromium leaves it, read against the processes it may name.
TEST(ProfileHolder, OnlyALiveBrowserOfTheProfileOrAnotherComputerHoldsIt)
{
    vk::test::TempDir root;
    auto const profile = root / "accounts/a/user-data";
    auto const elsewhere = root / "accounts/b/user-data";
    fs::create_directories(profile);
    auto browser = browser_of(profile);
    auto other_browser = browser_of(elsewhere);
    auto sleeper = vk::test::spawn_sleeper();
    ASSERT_TRUE(sleeper);
    // An id no process has: a reaped child's, unless the system has handed it out again already.
    auto ended = vk::test::spawn_sleeper(0);
    ASSERT_TRUE(ended);
    auto const ended_pid = ended->pid();
    ASSERT_TRUE(reap(*ended));
    ASSERT_FALSE(core::is_process_alive(ended_pid));

    auto const host = host_name();
    auto const pid = [](core::Child const& child) { return std::to_string(child.pid()); };
    enum class Held { No, Here, OtherHost };
    struct Case {
        char const* name;
        std::optional<std::string> link; // the lock's target; nothing: a regular file in its place
        Held held;
    };
    Case const cases[] = {
        { "this computer, the profile's browser", host + "-" + pid(browser), Held::Here },
        { "this computer, a browser of another profile", host + "-" + pid(other_browser), Held::No },
        { "this computer, another program", host + "-" + pid(*sleeper), Held::No },
        { "this computer, this program", host + "-" + std::to_string(::getpid()), Held::No },
        { "this computer, an ended process", host + "-" + std::to_string(ended_pid), Held::No },
        { "another computer, an ended process", "other.example-" + std::to_string(ended_pid), Held::OtherHost },
        { "another computer whose name holds a dash", "build-host-7-" + pid(browser), Held::OtherHost },
        { "no process id", host + "-", Held::No },
        { "not a number", host + "-12x", Held::No },
        { "id zero", host + "-0", Held::No },
        { "no host name", "-" + pid(browser), Held::No },
        { "no dash at all", pid(browser), Held::No },
        { "a regular file", std::nullopt, Held::No },
    };
    auto const lock = profile / browser_lock_name;
    auto const held = [&] {
        auto const holder = browser_holding_profile(profile);
        return !holder ? Held::No : holder->other_host ? Held::OtherHost : Held::Here;
    };
    EXPECT_EQ(held(), Held::No) << "no lock";
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(lock);
        if (c.link)
            fs::create_symlink(*c.link, lock);
        else
            std::ofstream(lock) << host << "-" << browser.pid();
        EXPECT_EQ(held(), c.held);
    }
    fs::remove(lock);
    fs::create_symlink("build-host-7-42", lock);
    EXPECT_EQ(browser_holding_profile(profile)->lock, (BrowserLock { "build-host-7", 42 }));

    // The browser ends: its lock stays behind, stale.
    fs::remove(lock);
    fs::create_symlink(host + "-" + pid(browser), lock);
    EXPECT_EQ(held(), Held::Here);
    ASSERT_TRUE(browser.kill_group());
    ASSERT_TRUE(reap(browser));
    EXPECT_EQ(held(), Held::No);
}

// A browser names its folder as whoever started it spelled the path, and the program that checks
// the lock may reach the folder another way: the folder itself is compared, not its spelling.
TEST(ProfileHolder, TheProfileIsHeldHoweverItsPathIsSpelled)
{
    vk::test::TempDir root;
    auto const data = root / "data";
    auto const profile = data / "accounts/a/user-data";
    fs::create_directories(profile);
    fs::create_directories(root / "elsewhere/accounts/a/user-data");
    fs::create_directory_symlink(data, root / "linked");
    auto const linked = root / "linked/accounts/a/user-data";
    auto const text = profile.string();
    auto const slashes = (data / "accounts").string() + "//a///user-data";
    struct Case {
        char const* name;
        fs::path checked; // the path the check is given
        std::string user_data_dir; // the browser's switch value
        std::optional<fs::path> cwd; // the browser's working folder
        bool held;
    };
    Case const cases[] = {
        { "the same text", profile, text, std::nullopt, true },
        { "a trailing slash", profile, text + "/", std::nullopt, true },
        { "a trailing /.", profile, text + "/.", std::nullopt, true },
        { "doubled slashes", profile, slashes, std::nullopt, true },
        { "a leading //", profile, "/" + text, std::nullopt, true },
        { "started through a link, checked directly", profile, linked.string(), std::nullopt, true },
        { "started directly, checked through a link", linked, text, std::nullopt, true },
        { "relative to the browser's working folder", profile, "accounts/a/user-data", data, true },
        { "relative through .. and a link", profile, "../linked/accounts/a/./user-data", root / "elsewhere", true },
        { "the same relative path from another folder", profile, "accounts/a/user-data", root / "elsewhere", false },
        { "a folder of the same name elsewhere", profile, (root / "elsewhere/accounts/a/user-data").string(),
            std::nullopt, false },
        { "a folder that does not exist", profile, (root / "gone").string(), std::nullopt, false },
    };
    auto const host = host_name();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto browser = browser_with(c.user_data_dir, c.cwd);
        fs::remove(profile / browser_lock_name);
        fs::create_symlink(host + "-" + std::to_string(browser.pid()), profile / browser_lock_name);
        auto const holder = browser_holding_profile(c.checked);
        EXPECT_EQ(holder.has_value(), c.held);
        EXPECT_FALSE(holder && holder->other_host);
        ASSERT_TRUE(browser.kill_group());
        ASSERT_TRUE(reap(browser));
    }
}

// A browser ended by a signal leaves, beside its lock, Chromium's links to a socket folder in the
// temporary folder. The folder goes with the lock, but only when it is Chromium's own there: a link
// that leads anywhere else costs nothing but the link.
TEST(ProfileHolder, AnEndedBrowsersSocketFolderGoesOnlyWhenItIsChromiumsInTheTemporaryFolder)
{
    vk::test::TempDir root;
    auto const temporary = root / "tmp";
    auto const outside = root / "outside";
    auto const profile = root / "profile";
    vk::test::ScopedEnv tmpdir("TMPDIR", temporary.c_str());
    auto ended = vk::test::spawn_sleeper(0);
    ASSERT_TRUE(ended);
    auto const ended_pid = ended->pid();
    ASSERT_TRUE(reap(*ended));
    ASSERT_FALSE(core::is_process_alive(ended_pid));

    auto const chromiums = temporary / "org.chromium.Chromium.aB3xY9";
    auto const fill = [](fs::path const& folder) {
        fs::create_directories(folder);
        std::ofstream(folder / "SingletonSocket") << "";
        fs::create_symlink("4242", folder / "SingletonCookie");
    };
    struct Case {
        char const* name;
        fs::path named; // the folder the profile's socket link leads to
        std::function<void()> arrange; // makes it
        std::int64_t lock_pid;
        std::optional<fs::path> kept; // what must be left; nothing: the folder goes
    };
    Case const cases[] = {
        { "Chromium's folder", chromiums, [&] { fill(chromiums); }, ended_pid, std::nullopt },
        { "Chromium's name outside the temporary folder", outside / chromiums.filename(),
            [&] { fill(outside / chromiums.filename()); }, ended_pid,
            outside / chromiums.filename() / "SingletonSocket" },
        { "another name", temporary / "org.chromium.Chromium.aB3xY9z",
            [&] { fill(temporary / "org.chromium.Chromium.aB3xY9z"); }, ended_pid,
            temporary / "org.chromium.Chromium.aB3xY9z/SingletonSocket" },
        { "a link to a folder outside", chromiums,
            [&] {
                fill(outside / "real");
                fs::create_directory_symlink(outside / "real", chromiums);
            },
            ended_pid, outside / "real/SingletonSocket" },
        { "more than Chromium's entries", chromiums,
            [&] {
                fill(chromiums);
                std::ofstream(chromiums / "keep") << "keep";
            },
            ended_pid, chromiums / "keep" },
        { "the lock's browser still runs", chromiums, [&] { fill(chromiums); }, ::getpid(),
            chromiums / "SingletonSocket" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto const& folder : { temporary, outside, profile }) {
            fs::remove_all(folder);
            fs::create_directories(folder);
        }
        c.arrange();
        fs::create_symlink(c.named / "SingletonSocket", profile / "SingletonSocket");
        fs::create_symlink("4242", profile / "SingletonCookie");
        fs::create_symlink(host_name() + "-" + std::to_string(c.lock_pid), profile / browser_lock_name);
        remove_ended_browser_lock(profile, c.lock_pid);
        bool const ended_here = c.lock_pid == ended_pid;
        for (auto const* link : { "SingletonSocket", "SingletonCookie", "SingletonLock" })
            EXPECT_EQ(fs::is_symlink(profile / link), !ended_here) << link;
        if (c.kept)
            EXPECT_TRUE(fs::exists(fs::symlink_status(*c.kept))) << *c.kept;
        else
            EXPECT_FALSE(fs::exists(fs::symlink_status(c.named)));
    }
}

// The accounts the next run must show as running outside it: a window browser of a run that was
// killed lives on, a child of the system's reaper by then. This program's own browsers, browsers
// of another computer and stale locks are not outside browsers.
TEST(ProfileHolder, AccountsHeldOutsideAreThoseOfBrowsersThisProgramDidNotStart)
{
    vk::test::TempDir root;
    auto const accounts = root / "accounts";
    EXPECT_TRUE(accounts_held_outside(accounts).empty()) << "no accounts folder";
    for (auto const* account : { "left", "own", "other-host", "stale", "no-lock" })
        fs::create_directories(accounts / account / "user-data");
    fs::create_directory_symlink(accounts / "left", accounts / "link-to-left");

    // Started through a shell that ends at once, as the browser of a program that was killed.
    auto const left_profile = (accounts / "left" / "user-data").string();
    core::ProcessOptions orphaning;
    orphaning.program = "/bin/sh";
    orphaning.arguments = { "-c", "\"$0\" --user-data-dir=\"$1\" </dev/null >/dev/null 2>&1 & echo $!",
        vk::test::test_program("fake_browser").string(), left_profile };
    auto const started = core::run_program(orphaning, 4096, std::chrono::seconds(30));
    ASSERT_TRUE(started && started->status.success());
    pid_t const left = std::atoi(started->standard_output.c_str());
    ASSERT_GT(left, 0);
    struct Ender {
        pid_t pid;
        ~Ender() { (void)::kill(pid, SIGKILL); }
    } const ender { left };
    for (int i = 0; i < 500 && vk::test::processes_naming("--user-data-dir=" + left_profile) == 0; ++i)
        ::usleep(10'000);
    auto own = browser_of(accounts / "own" / "user-data");
    auto ended = vk::test::spawn_sleeper(0);
    ASSERT_TRUE(ended);
    auto const ended_pid = ended->pid();
    ASSERT_TRUE(reap(*ended));

    auto const host = host_name();
    fs::create_symlink(host + "-" + std::to_string(left), accounts / "left" / "user-data" / browser_lock_name);
    fs::create_symlink(host + "-" + std::to_string(own.pid()), accounts / "own" / "user-data" / browser_lock_name);
    fs::create_symlink(
        "other.example-" + std::to_string(own.pid()), accounts / "other-host" / "user-data" / browser_lock_name);
    fs::create_symlink(host + "-" + std::to_string(ended_pid), accounts / "stale" / "user-data" / browser_lock_name);

    EXPECT_EQ(accounts_held_outside(accounts), std::vector<std::string> { "left" });
    ASSERT_EQ(::kill(left, SIGKILL), 0);
    for (int i = 0; i < 500 && !accounts_held_outside(accounts).empty(); ++i)
        ::usleep(10'000);
    EXPECT_TRUE(accounts_held_outside(accounts).empty()) << "the left browser has ended";
    ASSERT_TRUE(own.kill_group());
    ASSERT_TRUE(reap(own));
}
