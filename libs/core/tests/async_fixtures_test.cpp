/*
 * Tests two fixtures: one that points the user-folder variables at a temporary tree and undoes
 * this on destruction, and one that drives a coroutine to its end under a deadline and hands back
 * its value or exception. The first test changes the process environment, so it depends on nothing
 * else touching these variables meanwhile.
 */
#include <vk/test/loopback.hpp>
#include <vk/test/temp_home.hpp>

#include <vk/core/async.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>

using namespace std::chrono_literals;
namespace core = vk::core;
namespace asio = boost::asio;

namespace {

std::optional<std::string> environment(char const* name)
{
    char const* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

TEST(TempHome, PointsTheUserFoldersIntoAPrivateFolderAndRestoresThem)
{
    ::setenv("XDG_DATA_HOME", "/nonexistent/data", 1);
    ::unsetenv("XDG_RUNTIME_DIR");
    // One variable starts set, one unset, and HOME is whatever the process had, so restoring must
    // cover both a value and an absence.
    auto const home_before = environment("HOME");
    std::filesystem::path root;
    {
        vk::test::TempHome temp;
        // Copied out because temp is gone when the path is checked again.
        root = temp.root();
        EXPECT_EQ(environment("XDG_DATA_HOME"), temp.data_home().string());
        EXPECT_EQ(environment("XDG_RUNTIME_DIR"), temp.runtime_dir().string());
        EXPECT_EQ(environment("HOME"), temp.home().string());
        for (auto const& folder : { temp.root(), temp.data_home(), temp.runtime_dir(), temp.home() }) {
            struct stat info {};
            // lstat does not follow links, so a symlink to a folder would fail the S_ISDIR check.
            ASSERT_EQ(::lstat(folder.c_str(), &info), 0) << folder;
            EXPECT_TRUE(S_ISDIR(info.st_mode)) << folder;
            // The mask drops the file-type bits; what remains must be owner-only access.
            EXPECT_EQ(info.st_mode & 0777, 0700U) << folder;
        }
        // Whatever a test leaves behind goes with the folder.
        std::filesystem::create_directories(temp.data_home() / "a" / "b");
    }
    EXPECT_FALSE(std::filesystem::exists(root));
    EXPECT_EQ(environment("XDG_DATA_HOME"), "/nonexistent/data");
    EXPECT_EQ(environment("XDG_RUNTIME_DIR"), std::nullopt);
    EXPECT_EQ(environment("HOME"), home_before);
    ::unsetenv("XDG_DATA_HOME");
}

class LoopbackFixtureTest : public vk::test::LoopbackTest { };

TEST_F(LoopbackFixtureTest, ReturnsValuesAndRethrows)
{
    EXPECT_EQ(run([]() -> asio::awaitable<int> { co_return 5; }()), 5);
    // The post suspends the coroutine once, so the exception is thrown after a resumption and
    // still has to reach the caller of run().
    EXPECT_THROW(run([]() -> asio::awaitable<void> {
        co_await asio::post(asio::use_awaitable);
        throw std::invalid_argument("from the coroutine");
    }()),
                 std::invalid_argument);
}

TEST_F(LoopbackFixtureTest, MissedDeadlineFailsWithAnException)
{
    // The one-shot is never sent while run() waits: the coroutine is stuck on purpose.
    auto never = core::make_one_shot<int>();
    // The sender stays alive inside never; dropping it would end the receive with Closed instead
    // of letting the deadline pass.
    EXPECT_THROW(run(never.receiver.receive(), 50ms), std::runtime_error);
    // The fixture stays usable for the rest of the test.
    EXPECT_EQ(run([]() -> asio::awaitable<int> { co_return 1; }()), 1);
}

} // namespace
