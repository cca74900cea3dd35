/*
 * Exercises the files kept beside a browser profile that tell whether its data still waits to be
 * synced: a revision or "dirty" marker, and a digest of the cookie databases. The tests work on
 * real files in a temporary folder, writing a state by hand or through the library and then asking
 * the library what it means. The last test goes through the runtime manager, where an account id
 * is checked first and then mapped to a folder under a temporary home.
 */
#include <vk/engine/profile_sync/sync_state.hpp>

#include <vk/core/crypto.hpp>
#include <vk/core/encoding.hpp>
#include <vk/core/files.hpp>
#include <vk/test/file_text.hpp>
#include <vk/test/loopback.hpp>
#include <vk/test/temp_dir.hpp>
#include <vk/test/temp_home.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace vk;
using namespace vk::engine;
using ::testing::HasSubstr;

namespace {

using test::read_text;
using test::write_text;

// Uses lstat, so a symbolic link would report its own mode rather than its target's. The zeroed
// struct makes a failed call return 0 after the failure is recorded.
unsigned mode_of(fs::path const& path)
{
    struct stat info { };
    EXPECT_EQ(::lstat(path.c_str(), &info), 0);
    return info.st_mode & 0777;
}

// The digest the cookie state must hold, built independently of the code under test.
std::string expected_digest(std::vector<std::pair<std::string, std::string>> const& databases)
{
    std::string fed;
    for (auto const& [path, content] : databases) {
        fed += path;
        // The length goes in as eight bytes, lowest first, so 3 becomes 03 followed by seven zero
        // bytes. Without it, the end of one content and the start of the next path could shift
        // against each other and still give the same input.
        auto size = static_cast<std::uint64_t>(content.size());
        for (int i = 0; i < 8; ++i, size >>= 8)
            fed += static_cast<char>(size & 0xff);
        fed += content;
    }
    return "sha256:" + core::hex_encode(*core::sha256(fed));
}

class SyncStateTest : public ::testing::Test {
protected:
    // Must stay declared before the two paths, whose initialisers use it. Only the paths are built
    // here; creating the folders is left to the tests or to the code they call.
    test::TempDir m_dir;
    fs::path m_profile = m_dir / "account" / "user-data";
    fs::path m_state = m_dir / "account" / ".user-data-sync-state";
};

} // namespace

TEST_F(SyncStateTest, CleanOnlyForAPlainRevision)
{
    struct Case {
        std::string text;
        bool pending;
    };
    // The whole text must be one unsigned 64-bit decimal with at most one leading plus sign.
    // 18446744073709551615 is the largest that fits; one more overflows and counts as pending, as
    // does a trailing newline.
    Case const cases[] = { { "12", false }, { "+12", false }, { "007", false }, { "18446744073709551615", false },
        { "12\n", true }, { "", true }, { "-1", true }, { "18446744073709551616", true }, { "dirty", true },
        { " 12", true }, { "++1", true }, { "+", true } };
    fs::create_directories(m_profile);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        write_text(m_state, c.text);
        auto pending = has_pending_user_data(m_profile);
        ASSERT_TRUE(pending) << pending.error();
        EXPECT_EQ(*pending, c.pending);
    }
}

TEST_F(SyncStateTest, WithoutStateFilePendingIsWhetherTheProfileExists)
{
    EXPECT_EQ(has_pending_user_data(m_profile), false);
    fs::create_directories(m_profile);
    EXPECT_EQ(has_pending_user_data(m_profile), true);
    // The root is refused with an error, which is distinct from an answer of true or false.
    EXPECT_EQ(has_pending_user_data("/"), std::unexpected(std::string("浏览器数据目录无效")));
}

TEST_F(SyncStateTest, WritesPrivatelyAndReplaces)
{
    // The account folder does not exist yet, so this call must also create it, open to its owner
    // only.
    ASSERT_TRUE(mark_profile_dirty(m_profile));
    EXPECT_EQ(read_text(m_state), "dirty");
    EXPECT_EQ(mode_of(m_state), 0600u);
    EXPECT_EQ(mode_of(m_state.parent_path()), 0700u);
    ASSERT_TRUE(write_sync_state(m_profile, "12"));
    EXPECT_EQ(read_text(m_state), "12");
    EXPECT_FALSE(fs::exists(m_dir / "account" / ".user-data-sync-state.tmp"));
}

TEST_F(SyncStateTest, AFolderInPlaceOfTheStateIsReportedNotRemoved)
{
    // The child keeps the folder non-empty, so not even a plain rmdir could clear the way for the
    // new file.
    fs::create_directories(m_state / "inside");
    auto written = write_sync_state(m_profile, "3");
    ASSERT_FALSE(written);
    EXPECT_THAT(written.error(), HasSubstr("Is a directory"));
    EXPECT_TRUE(fs::exists(m_state / "inside"));
}

TEST_F(SyncStateTest, CookieDigestCoversBothDatabasesInOrder)
{
    EXPECT_EQ(cookie_db_digest(m_profile), std::nullopt);
    write_text(m_profile / "Default/Network/Cookies", "net");
    EXPECT_EQ(cookie_db_digest(m_profile), expected_digest({ { "Default/Network/Cookies", "net" } }));
    write_text(m_profile / "Default/Cookies", "");
    // Default/Cookies was written second but is fed first: the order is fixed and does not follow
    // creation.
    auto const both = expected_digest({ { "Default/Cookies", "" }, { "Default/Network/Cookies", "net" } });
    EXPECT_EQ(cookie_db_digest(m_profile), both);
    // A 0-byte database still counts: its path and zero length are fed.
    fs::remove(m_profile / "Default/Network/Cookies");
    EXPECT_EQ(cookie_db_digest(m_profile), expected_digest({ { "Default/Cookies", "" } }));
    EXPECT_NE(cookie_db_digest(m_profile), std::nullopt);
}

TEST_F(SyncStateTest, CookieStateRecordsMatchesAndIsRemovedWithoutDatabases)
{
    auto const state = m_dir / "account" / ".user-data-cookie-state";
    write_text(m_profile / "Default/Cookies", "jar");
    EXPECT_FALSE(cookie_state_matches(m_profile));
    ASSERT_TRUE(record_cookie_state(m_profile));
    EXPECT_EQ(read_text(state), *cookie_db_digest(m_profile));
    EXPECT_EQ(mode_of(state), 0600u);
    EXPECT_TRUE(cookie_state_matches(m_profile));

    // The comparison is exact, so even a trailing newline breaks the match.
    write_text(state, *cookie_db_digest(m_profile) + "\n");
    EXPECT_FALSE(cookie_state_matches(m_profile));

    write_text(m_profile / "Default/Cookies", "changed");
    EXPECT_FALSE(cookie_state_matches(m_profile));

    // With no database left there is no digest, so recording deletes the old state instead of
    // writing one. Having neither a digest nor a state does not count as a match.
    fs::remove(m_profile / "Default/Cookies");
    ASSERT_TRUE(record_cookie_state(m_profile));
    EXPECT_FALSE(fs::exists(state));
    EXPECT_FALSE(cookie_state_matches(m_profile));
    ASSERT_TRUE(record_cookie_state(m_profile)); // nothing to remove is success

    auto refused = record_cookie_state("/");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "failed to sync cookies: profile has no parent directory");
}

TEST(WriteFileAtomically, TemporaryNameReplacesTheExtension)
{
    EXPECT_EQ(atomic_temporary_path("/p/vellumkite-cookies.json"), fs::path("/p/vellumkite-cookies.tmp"));
    // In std::filesystem a leading dot does not start an extension, so here the suffix is appended
    // and nothing is cut off.
    EXPECT_EQ(atomic_temporary_path("/p/.user-data-cookie-state"), fs::path("/p/.user-data-cookie-state.tmp"));
    test::TempDir dir;
    ASSERT_TRUE(write_file_atomically(dir / "a.json", "1"));
    ASSERT_TRUE(write_file_atomically(dir / "a.json", "2"));
    EXPECT_EQ(read_text(dir / "a.json"), "2");
    EXPECT_FALSE(fs::exists(dir / "a.tmp"));
    // The parent folder must already exist; this call does not create it, whereas
    // mark_profile_dirty does.
    auto refused = write_file_atomically(dir / "missing" / "a.json", "3");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::CookieSyncFailed);
}

class PendingCommandTest : public test::LoopbackTest {
protected:
    // Declared before the manager, so the temporary home is in place when the manager is built and
    // outlives it.
    test::TempHome m_home;
    RuntimeManager m_manager { std::nullopt };
};

TEST_F(PendingCommandTest, ChecksTheIdBeforeTheGateAndUsesTheLowerCaseFolder)
{
    auto const account = m_home.data_home() / "com.vellumkite.desktop/accounts/0123abcd-0000-4000-8000-00000000000a";
    run([&]() -> asio::awaitable<void> {
        // Held exclusively: a call that reached the gate would wait here until the deadline.
        auto exclusive = co_await m_manager.operation_gate().acquire_exclusive();
        auto refused = co_await account_has_pending_user_data(m_manager, "123");
        EXPECT_EQ(refused, std::unexpected(std::string("账号标识无效")));
    }());
    fs::create_directories(account / "user-data");
    write_text(account / ".user-data-sync-state", "4");
    for (auto const* id : { "0123ABCD-0000-4000-8000-00000000000A", "{0123abcd-0000-4000-8000-00000000000a}",
             "0123abcd000040008000 00000000000a" }) {
        SCOPED_TRACE(id);
        auto pending = run(account_has_pending_user_data(m_manager, id));
        if (std::string_view(id).find(' ') != std::string_view::npos) {
            EXPECT_FALSE(pending);
            continue;
        }
        EXPECT_EQ(pending, false);
    }
    write_text(account / ".user-data-sync-state", "dirty");
    // A folder named after the raw id would hold neither profile nor state and so read as false.
    // True shows that the urn form reaches the lower-case folder.
    EXPECT_EQ(run(account_has_pending_user_data(m_manager, "urn:uuid:0123abcd-0000-4000-8000-00000000000a")), true);
}
