/*
 * Pins down which folders the core library picks for application data and runtime files, and when
 * it refuses or creates them. Most tests build a temporary tree, point the XDG variables at it
 * through ScopedEnv, then compare the returned path, mode bits or error text. The environment
 * belongs to the whole process, so these tests must not run side by side on threads. Cases that
 * hand a folder to another user need the right to chown, which ordinary accounts lack.
 */
#include <vk/core/folders.hpp>
#include <vk/test/scoped_env.hpp>
#include <vk/test/temp_dir.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

namespace fs = std::filesystem;
using namespace vk::core;
using ::testing::HasSubstr;

namespace {

using TempFolder = vk::test::TempDir;

using vk::test::ScopedEnv;

// Uses lstat, so a link would report its own mode and not that of its target. The mask drops the
// file type but keeps setuid, setgid and sticky, so 040700 becomes 0700 and a stray special bit
// would still fail the comparison. If lstat fails, the zeroed struct makes this return 0.
mode_t mode_of(fs::path const& path)
{
    struct stat info { };
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

uid_t nobody()
{
    // The entry lives in static storage that a later lookup may overwrite, so the uid is copied
    // out at once. The fixed number serves systems without such an account.
    passwd const* entry = ::getpwnam("nobody");
    return entry ? entry->pw_uid : 65534;
}

} // namespace

TEST(AppDataDir, UsesXdgDataHomeOnlyWhenAbsolute)
{
    struct Case {
        char const* name;
        char const* xdg_data_home;
        char const* expected;
    };
    // An empty or relative value counts as no value at all, so the last three rows share the path
    // below HOME.
    Case const cases[] = {
        { "absolute", "/data/home", "/data/home/com.vellumkite.desktop" },
        { "unset", nullptr, "/home/user/.local/share/com.vellumkite.desktop" },
        { "empty", "", "/home/user/.local/share/com.vellumkite.desktop" },
        { "relative", "data", "/home/user/.local/share/com.vellumkite.desktop" },
    };
    // Fixes HOME for the whole table, so the fallback rows do not depend on who runs the test.
    ScopedEnv home("HOME", "/home/user");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv xdg("XDG_DATA_HOME", c.xdg_data_home);
        auto const path = app_data_dir();
        ASSERT_TRUE(path) << path.error().message;
        EXPECT_EQ(path->native(), c.expected);
        EXPECT_EQ(local_app_data_dir()->native(), c.expected);
    }

    // With neither variable there is nothing to build on, and the result is an error instead of a
    // guessed or relative path.
    ScopedEnv xdg("XDG_DATA_HOME", nullptr);
    ScopedEnv no_home("HOME", nullptr);
    EXPECT_FALSE(app_data_dir());
}

// Every spelling of one data folder gives one path and one instance key: through a link, with
// "." or "//" in it, and also for a folder still to be made (or removed) below an existing link.
TEST(AppDataDir, FollowsSymbolicLinksAlsoBelowThemToFoldersThatDoNotExist)
{
    TempFolder folder;
    fs::create_directories(folder / "real" / "share");
    fs::create_directory_symlink(folder / "real", folder / "link");
    // The temporary folder may itself sit below a link, so the expected paths must start from its
    // resolved form.
    fs::path const real = fs::canonical(folder.path()) / "real";
    struct Case {
        std::string data_home;
        fs::path expected;
    } const cases[] = {
        { (folder / "real" / "share").string(), real / "share" / "com.vellumkite.desktop" },
        { (folder / "link" / "share").string(), real / "share" / "com.vellumkite.desktop" },
        { (folder / "link").string() + "//./share/", real / "share" / "com.vellumkite.desktop" },
        { (folder / "link" / "not-yet" / "share").string(), real / "not-yet" / "share" / "com.vellumkite.desktop" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.data_home);
        ScopedEnv xdg("XDG_DATA_HOME", c.data_home.c_str());
        auto const path = app_data_dir();
        ASSERT_TRUE(path) << path.error().message;
        // Comparing native strings is stricter than comparing fs::path values, which treat "a//b"
        // and "a/b" as equal.
        EXPECT_EQ(path->native(), c.expected.native());
        EXPECT_EQ(instance_key(*path, app_identifier).value(), instance_key(c.expected, app_identifier).value());
        // Here instance_key gets the raw spelling, so it has to resolve links itself and cannot
        // lean on app_data_dir having done so.
        EXPECT_EQ(instance_key(fs::path(c.data_home) / "com.vellumkite.desktop", app_identifier).value(),
                  instance_key(c.expected, app_identifier).value());
    }
    // Guards against a key that ignores its folder, which would satisfy the equalities above.
    EXPECT_NE(instance_key(real / "share", app_identifier).value(), instance_key(real / "other", app_identifier).value());
}

TEST(AppDataDir, EnsureCreatesThePrivateFolder)
{
    TempFolder folder;
    // "share" does not exist yet, so the call has to create two levels, and both are checked for
    // 0700 below.
    ScopedEnv xdg("XDG_DATA_HOME", (folder / "share").c_str());
    auto const path = ensure_app_data_dir();
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_EQ(*path, folder / "share" / "com.vellumkite.desktop");
    EXPECT_EQ(mode_of(*path), 0700u);
    EXPECT_EQ(mode_of(folder / "share"), 0700u);
    // The folder exists by now, so this also shows that ensuring it a second time succeeds.
    EXPECT_TRUE(ensure_local_app_data_dir());
}

TEST(PrivateRuntimeDir, UsesXdgRuntimeDirOnlyWhenPrivate)
{
    TempFolder folder;
    fs::create_directory(folder / "runtime");
    ScopedEnv data("XDG_DATA_HOME", (folder / "data").c_str());
    auto const fallback = folder / "data" / "com.vellumkite.desktop" / "runtime";

    ::chmod((folder / "runtime").c_str(), 0700);
    {
        ScopedEnv runtime("XDG_RUNTIME_DIR", (folder / "runtime").c_str());
        EXPECT_EQ(*private_runtime_dir(), folder / "runtime");
    }
    struct Case {
        char const* name;
        // Changes one property of an otherwise acceptable folder.
        std::function<void()> spoil;
    };
    Case const cases[] = {
        { "group bits", [&] { ::chmod((folder / "runtime").c_str(), 0750); } },
        { "other owner", [&] { ASSERT_EQ(::chown((folder / "runtime").c_str(), nobody(), 0), 0); } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ::chmod((folder / "runtime").c_str(), 0700);
        // Owner and mode are reset before each row, so a row is rejected for its own change and
        // not for what the previous one left behind.
        ASSERT_EQ(::chown((folder / "runtime").c_str(), ::geteuid(), ::getegid()), 0);
        // An ASSERT inside the lambda returns from the lambda alone; the test body would carry on
        // after it.
        c.spoil();
        ScopedEnv runtime("XDG_RUNTIME_DIR", (folder / "runtime").c_str());
        auto const path = private_runtime_dir();
        ASSERT_TRUE(path) << path.error().message;
        EXPECT_EQ(*path, fallback);
    }
    ScopedEnv relative("XDG_RUNTIME_DIR", "runtime");
    EXPECT_EQ(*private_runtime_dir(), fallback);
}

TEST(PrivateRuntimeDir, FallsBackUnderTheApplicationDataFolderWhateverTheTemporaryFolderHolds)
{
    TempFolder folder;
    ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
    ScopedEnv data("XDG_DATA_HOME", (folder / "data").c_str());
    // Another user took the name a shared temporary folder would have given us.
    fs::create_directory(folder / "tmp");
    // For uid 1000 this is "vellumkite-1000", now owned by someone else.
    auto const planted = folder / "tmp" / ("vellumkite-" + std::to_string(::geteuid())).c_str();
    fs::create_directory(planted);
    ASSERT_EQ(::chown(planted.c_str(), nobody(), 0), 0);
    ScopedEnv tmpdir("TMPDIR", (folder / "tmp").c_str());

    auto const path = private_runtime_dir();
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_EQ(*path, folder / "data" / "com.vellumkite.desktop" / "runtime");
    EXPECT_EQ(mode_of(*path), 0700u);
    EXPECT_EQ(mode_of(path->parent_path()), 0700u);
    EXPECT_EQ(*private_runtime_dir(), *path); // the existing folder is accepted
}

TEST(PrivateRuntimeDir, RefusesAFallbackSomeoneElseCouldControl)
{
    struct Case {
        char const* name;
        // Receives the fallback path, still free at that moment, and a second path that the link
        // case uses as its target.
        std::function<void(fs::path const& path, fs::path const& elsewhere)> plant;
        char const* complaint;
    };
    Case const cases[] = {
        { "group bits",
            [](fs::path const& path, fs::path const&) {
                fs::create_directory(path);
                ::chmod(path.c_str(), 0770);
            },
            "open to other users" },
        { "other owner",
            [](fs::path const& path, fs::path const&) {
                fs::create_directory(path);
                ::chmod(path.c_str(), 0700);
                ASSERT_EQ(::chown(path.c_str(), nobody(), 0), 0);
            },
            "another user" },
        { "link to a private folder",
            [](fs::path const& path, fs::path const& elsewhere) {
                // The target is private and belongs to us, so the link itself is the sole ground
                // for refusal.
                fs::create_directory(elsewhere);
                ::chmod(elsewhere.c_str(), 0700);
                fs::create_directory_symlink(elsewhere, path);
            },
            "symbolic link" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
        ScopedEnv data("XDG_DATA_HOME", folder.path().c_str());
        // The plant functions use create_directory, which makes one level and needs this parent to
        // exist.
        fs::create_directory(folder / "com.vellumkite.desktop");
        c.plant(folder / "com.vellumkite.desktop" / "runtime", folder / "elsewhere");
        auto const path = private_runtime_dir();
        // A bad XDG_RUNTIME_DIR leads to the fallback, but a bad fallback has nothing behind it
        // and must end in an error.
        ASSERT_FALSE(path);
        EXPECT_EQ(path.error().kind, ErrorKind::Unsafe);
        EXPECT_THAT(path.error().message, HasSubstr(c.complaint));
    }
}

TEST(ExecutablePath, NamesTheRunningProgram)
{
    auto const path = executable_path();
    ASSERT_TRUE(path) << path.error().message;
    // Tied to the name of the test binary; renaming that target means changing this string.
    EXPECT_EQ(path->filename(), "core_tests");
    EXPECT_TRUE(path->is_absolute());
    EXPECT_EQ(*executable_dir(), path->parent_path());
}
