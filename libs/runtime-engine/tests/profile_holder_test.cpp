#include <vk/engine/launch/profile_holder.hpp>

#include <vk/core/process.hpp>
#include <vk/test/paths.hpp>
#include <vk/test/processes.hpp>
#include <vk/test/temp_dir.hpp>

#include <gtest/gtest.h>

#include <climits>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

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

// A stand-in browser started with the switch every browser of `profile` carries.
core::Child browser_of(fs::path const& profile)
{
    core::ProcessOptions options;
    options.program = vk::test::test_program("fake_browser");
    options.arguments = { "--no-first-run", "--user-data-dir=" + profile.string(), "about:blank" };
    auto child = core::spawn(options);
    EXPECT_TRUE(child) << child.error().message;
    return std::move(*child);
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
    struct Case {
        char const* name;
        std::optional<std::string> link; // the lock's target; nothing: a regular file in its place
        bool held;
    };
    Case const cases[] = {
        { "this computer, the profile's browser", host + "-" + pid(browser), true },
        { "this computer, a browser of another profile", host + "-" + pid(other_browser), false },
        { "this computer, another program", host + "-" + pid(*sleeper), false },
        { "this computer, this program", host + "-" + std::to_string(::getpid()), false },
        { "this computer, an ended process", host + "-" + std::to_string(ended_pid), false },
        { "another computer, an ended process", "other.example-" + std::to_string(ended_pid), true },
        { "another computer whose name holds a dash", "build-host-7-" + pid(browser), true },
        { "no process id", host + "-", false },
        { "not a number", host + "-12x", false },
        { "id zero", host + "-0", false },
        { "no host name", "-" + pid(browser), false },
        { "no dash at all", pid(browser), false },
        { "a regular file", std::nullopt, false },
    };
    auto const lock = profile / browser_lock_name;
    EXPECT_FALSE(profile_held_by_browser(profile)) << "no lock";
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(lock);
        if (c.link)
            fs::create_symlink(*c.link, lock);
        else
            std::ofstream(lock) << host << "-" << browser.pid();
        EXPECT_EQ(profile_held_by_browser(profile), c.held);
    }

    // The browser ends: its lock stays behind, stale.
    fs::remove(lock);
    fs::create_symlink(host + "-" + pid(browser), lock);
    EXPECT_TRUE(profile_held_by_browser(profile));
    ASSERT_TRUE(browser.kill_group());
    ASSERT_TRUE(reap(browser));
    EXPECT_FALSE(profile_held_by_browser(profile));
}
