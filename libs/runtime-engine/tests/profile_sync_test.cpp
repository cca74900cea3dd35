/*
 * Checks how an account's browser profile is packed and committed, restored, and kept whole when a
 * step fails or the process dies. Tests build a profile in a temporary home, run the real
 * coroutines against a fake platform, then compare the file tree, the sync-state file and the
 * requests received. That state links one operation to the next: a revision number means clean at
 * that revision, "dirty" means local changes. Hooks receive step names and let a test inject an
 * errno, pause for a kill or hold one operation back. Crash tests rerun this program as a child,
 * configured through environment variables.
 */
#include <vk/engine/account_start.hpp>
#include <vk/engine/profile_sync/cookie_transfer.hpp>
#include <vk/engine/profile_sync/profile_archive.hpp>
#include <vk/engine/profile_sync/profile_sync.hpp>
#include <vk/engine/profile_sync/sync_state.hpp>
#include <vk/engine/profile_sync/user_data_client.hpp>

#include <vk/core/folders.hpp>
#include <vk/core/process.hpp>
#include <vk/test/fake_platform.hpp>
#include <vk/test/file_text.hpp>
#include <vk/test/loopback.hpp>
#include <vk/test/paths.hpp>
#include <vk/test/scripted_browser.hpp>
#include <vk/test/temp_dir.hpp>
#include <vk/test/temp_home.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <mutex>

namespace fs = std::filesystem;
using namespace vk;
using namespace vk::engine;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

namespace {

// The fake platform is constructed with this token and the requests below present the same one. It
// must never show up in a request to the storage side, which the first test checks.
constexpr char const* token = "tok-7c1e-secret";
// The id is also a folder name: the fixture and the crash child each build the profile path from
// it, so both have to use this one constant.
constexpr char const* account = "0a1b2c3d-4e5f-4789-abcd-ef0123456789";

using test::read_text;
using test::write_text;

// Every regular file below `root` with its content, by relative path.
std::map<std::string, std::string> tree(fs::path const& root)
{
    std::map<std::string, std::string> files;
    // A missing root gives an empty map, because the directory iterator below would throw for it.
    if (!fs::exists(root))
        return files;
    // Only files make an entry. Empty folders are not seen, and the iterator does not descend into
    // directory links by default, so two trees that differ only in those compare equal.
    for (auto const& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file())
            files[entry.path().lexically_relative(root).string()] = read_text(entry.path());
    }
    return files;
}

// Looks at direct children only, files and folders alike, in no particular order, and throws if
// `folder` is missing. The exact prefix matters: ".user-data-restore-" finds staging folders,
// while ".user-data-restore" without the dash also finds names that go on in another way, such as
// with ".journal".
std::vector<std::string> names_in(fs::path const& folder, std::string_view prefix)
{
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator(folder)) {
        auto name = entry.path().filename().string();
        if (name.starts_with(prefix))
            names.push_back(name);
    }
    return names;
}

// Two operations on one profile: the first, once inside its file work, stays there until the
// second has been started and then for `grace`, or until the second reaches its own file work (a
// fault this notes as an overlap).
class TurnProbe {
public:
    // When the operations take turns as they should, nothing cuts this wait short, so each round
    // of the test lasts at least this long. A shorter value would give an overlap less time to
    // show itself.
    static constexpr auto grace = 500ms;

    // Called from the first operation's hook, so blocking here keeps that operation in the middle
    // of its file work. The waits release the mutex, which lets the test and the second operation
    // report through the other methods meanwhile.
    void first_inside()
    {
        std::unique_lock lock(m_mutex);
        m_first_inside = true;
        // Announced before waiting, since the test starts the second operation only after
        // wait_first_inside() has seen the flag.
        m_changed.notify_all();
        // The result is ignored on purpose of progress: after 60 s the hook goes on, so a test
        // that gave up early does not leave the operation blocked for good.
        m_changed.wait_for(lock, 60s, [&] { return m_second_started; });
        m_changed.wait_for(lock, grace, [&] { return m_second_inside; });
    }
    void first_done()
    {
        std::lock_guard lock(m_mutex);
        // Nobody waits for this flag to become false, so no notification is needed. It cannot be
        // cleared before the test has seen it, unless the 60 s ran out, because first_inside()
        // holds on until second_started().
        m_first_inside = false;
    }
    void second_started()
    {
        std::lock_guard lock(m_mutex);
        m_second_started = true;
        m_changed.notify_all();
    }
    void second_inside()
    {
        std::lock_guard lock(m_mutex);
        // The overlap is judged at the moment the second operation arrives and is never reset, so
        // it can still be read after both have finished.
        if (m_first_inside)
            m_overlapped = true;
        m_second_inside = true;
        m_changed.notify_all();
    }
    // Returns false when the first operation has not reached its file work within 60 s, for
    // instance because it failed earlier.
    [[nodiscard]] bool wait_first_inside()
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 60s, [&] { return m_first_inside; });
    }
    [[nodiscard]] bool overlapped()
    {
        std::lock_guard lock(m_mutex);
        return m_overlapped;
    }

private:
    // Guards all four flags; the hooks set them from the operations' threads while the test reads
    // them from its own.
    std::mutex m_mutex;
    // Waiters with three different conditions share this variable, so the setters use notify_all
    // and every wait carries a predicate.
    std::condition_variable m_changed;
    bool m_first_inside = false;
    bool m_second_started = false;
    bool m_second_inside = false;
    bool m_overlapped = false;
};

// Gives each test its own home folder, runtime manager and fake platform, with helpers that run
// one operation to its end and return its result. Tests that loop over cases reuse these within
// one test, so they reset the account folder or the stored revision themselves.
class ProfileSyncTest : public test::LoopbackTest {
protected:
    // The CA file goes through the process environment, so it has to be set before an operation
    // talks to the platform over TLS. The destructor takes it out again so that it does not reach
    // other tests in this program.
    ProfileSyncTest()
    {
        ::setenv(api_ca_file_variable, test::shared_test_certificates().ca_file.c_str(), 1);
        m_manager.use_blocking_pool(runtime().blocking_pool());
        // The same four lease values come back in commit(), start_request() and the crash child;
        // change them together.
        m_platform.set_lease(account, test::FakeLease { "lease-1", "session-1", "device-1", 7 });
    }
    ~ProfileSyncTest() override { ::unsetenv(api_ca_file_variable); }

    // The operations accept a profile only at its expected place, as CommitRefusals shows, so this
    // has to be the folder the engine derives for the account. The crash child reaches the same
    // folder through core::app_data_dir().
    fs::path account_dir() const { return m_home.data_home() / "com.vellumkite.desktop/accounts" / account; }
    fs::path profile() const { return account_dir() / "user-data"; }
    // Lies beside the profile and not in it, so tree(profile()) does not include it and a swap of
    // the profile folder does not move it.
    fs::path sync_state() const { return account_dir() / ".user-data-sync-state"; }

    // A small profile with synced and unsynced files.
    void make_profile(std::string const& cookie = "jar-1")
    {
        // Cookies, Local Storage and the cookie file are synced, while the cache and the history
        // stay local. The first test relies on that split when it works out what a restore on a
        // new computer brings back.
        write_text(profile() / "Default/Cookies", cookie);
        write_text(profile() / "Default/Local Storage/leveldb/000003.log", "local storage");
        write_text(profile() / "Default/Cache/Cache_Data/data_0", "cache");
        write_text(profile() / "Default/History", "history");
        write_text(profile() / "vellumkite-cookies.json", R"({"cookies":[],"version":1})");
        // The archive records files as 0600, the mode the restore gives them.
        for (auto const& entry : fs::recursive_directory_iterator(profile()))
            if (entry.is_regular_file())
                fs::permissions(entry.path(), fs::perms::owner_read | fs::perms::owner_write);
    }

    // Runs one commit to its end. `base` is the revision the profile was built on, and success
    // returns its successor: commit(0) gives 1 and commit(1) gives 2. An empty `path` stands for
    // profile(); other paths serve the refusal tests.
    MessageResult<std::uint64_t> commit(std::uint64_t base, ProfileSyncHooks hooks = {}, std::string path = {})
    {
        CommitRequest request { account, path.empty() ? profile().string() : path, "156.0", base,
            LeaseBinding { "lease-1", "session-1", "device-1", 7 }, m_platform.api_base(), core::Secret(token) };
        return run(commit_account_user_data(m_manager, std::move(request), std::move(hooks)));
    }

    // Runs one restore to its end. `granted` is the revision the caller was promised; the platform
    // must still be at it, or the restore is refused. Unlike a commit, the request carries no
    // lease binding.
    MessageResult<> restore(std::uint64_t granted, ProfileSyncHooks hooks = {}, std::string path = {})
    {
        RestoreRequest request { account, path.empty() ? profile().string() : path, granted, m_platform.api_base(),
            core::Secret(token) };
        return run(restore_account_user_data(m_manager, std::move(request), std::move(hooks)));
    }

    // Stores `profile_files` (relative path → content) as the account's revision, packed from
    // files last written at a fixed moment long ago: the archive does not depend on the clock, and
    // a restored profile (whose files carry the time of the restore) never packs into it again.
    void store_revision(std::uint64_t revision, std::map<std::string, std::string> const& profile_files)
    {
        test::TempHome other; // pack from a folder of its own
        fs::path const source = other.root() / "source";
        auto const long_ago = std::chrono::file_clock::from_sys(
            std::chrono::sys_seconds { std::chrono::sys_days { std::chrono::January / 1 / 2024 } });
        for (auto const& [relative, content] : profile_files) {
            write_text(source / relative, content);
            // Set after the content is written, because writing the file would bring its time back
            // to now.
            fs::last_write_time(source / relative, long_ago);
        }
        auto packed = pack_profile_archive(source);
        ASSERT_TRUE(packed) << packed.error();
        // make_archive takes the bytes as a string and fills in the descriptor around them. Tests
        // that need a broken descriptor or body alter that result instead of going through this
        // helper.
        m_platform.set_revision(
            account, revision, test::FakePlatform::make_archive(std::string(packed->begin(), packed->end())));
    }

    // Describes a headless start with the lease the fixture gave the platform. Cache and downloads
    // lie in the account folder too, so removing account_dir() clears everything a start may have
    // left.
    StartAccountRequest start_request() const
    {
        StartAccountRequest request;
        request.account_id = account;
        request.platform = "instagram";
        request.environment_os = EnvironmentOs::Windows;
        request.fingerprint_digest = "sha256:" + std::string(64, 'a');
        request.user_data_path = profile().string();
        request.cache_path = (account_dir() / "cache").string();
        request.download_path = (account_dir() / "downloads").string();
        request.connection = DirectConnection {};
        request.lease = LeaseBinding { "lease-1", "session-1", "device-1", 7 };
        request.headless = true;
        return request;
    }

    // The cookie file's record and the databases' state as the last export or import left them.
    void record_transfer()
    {
        // Call this only when both the databases and the cookie file are in place. A later write
        // to either then counts as a change since the transfer, which is how tests set up an
        // export or an import.
        ASSERT_TRUE(record_cookie_state(profile()));
        ASSERT_TRUE(record_cookie_file_state(profile(), read_text(profile() / "vellumkite-cookies.json")));
    }

    // Declared first, so it is built before the manager and the platform and removed only after
    // both are gone.
    test::TempHome m_home;
    RuntimeManager m_manager { test::test_program("fake_browser") };
    test::FakePlatform m_platform { test::Transport::Tls, test::Transport::Plain, &test::shared_test_certificates(),
        token };
};

} // namespace

// Checks the stored object from outside with gzip and tar before restoring it, so an error shared
// by the packing and unpacking code cannot cancel itself out.
TEST_F(ProfileSyncTest, CommitThenRestoreElsewhereGivesTheSameSyncedTree)
{
    make_profile();
    auto committed = commit(0);
    ASSERT_TRUE(committed) << committed.error();
    EXPECT_EQ(*committed, 1u);
    EXPECT_EQ(read_text(sync_state()), "1");

    // The stored object is a gzip'd tar that GNU tar finds identical to the profile.
    auto const object = m_platform.archive(account)->bytes;
    // Kept outside the account folder, so that neither the profile nor the listing at the end
    // contains it.
    write_text(m_home.root() / "stored.tar.gz", object);
    core::ProcessOptions gzip { "/bin/gzip", { "-t", (m_home.root() / "stored.tar.gz").string() } };
    EXPECT_TRUE(core::run_program(gzip, 4096, 30s)->status.success());
    // With -d tar compares the archive's members with the files on disk, including mode and time,
    // which is why make_profile() sets 0600. It looks only at members of the archive, so the
    // unsynced files in the profile do not count as differences.
    core::ProcessOptions tar { "/bin/tar",
        { "-dzf", (m_home.root() / "stored.tar.gz").string(), "-C", profile().string() } };
    auto compared = core::run_program(tar, 4096, 30s);
    ASSERT_TRUE(compared);
    EXPECT_TRUE(compared->status.success()) << compared->standard_output << compared->standard_error;

    // The uploads body and where the token went.
    auto const api_log = m_platform.api().requests();
    // Both iterators must come from one container, so the log is held in a variable rather than
    // requested twice.
    auto const uploads
        = std::find_if(api_log.begin(), api_log.end(), [](auto const& r) { return r.path.ends_with("/uploads"); });
    ASSERT_NE(uploads, api_log.end());
    // Matching from the first brace pins the order of the fields and the compact form without
    // spaces, not just the values.
    EXPECT_THAT(uploads->body, StartsWith(R"({"baseRevision":0,"browserVersion":"156.0","contentMd5":")"));
    EXPECT_THAT(uploads->body, HasSubstr(R"("digest":")" + m_platform.archive(account)->digest));
    for (auto const& request : m_platform.storage().requests())
        EXPECT_EQ(request.header("Authorization"), std::nullopt);

    // Taken before the account folder is removed, as it is the only remaining account of the old
    // profile's content.
    auto const synced_before = tree(profile());
    fs::remove_all(account_dir()); // a fresh computer
    auto restored = restore(1);
    ASSERT_TRUE(restored) << restored.error();
    // Only the two unsynced files are taken out, so a synced file that got lost or an extra one
    // that appeared both fail the comparison.
    auto expected = synced_before;
    expected.erase("Default/Cache/Cache_Data/data_0");
    expected.erase("Default/History");
    EXPECT_EQ(tree(profile()), expected);
    EXPECT_EQ(read_text(sync_state()), "1");
    // The prefix covers staging, backup and cookie export folders as well, so this one check shows
    // that nothing but the state file remains beside the profile.
    EXPECT_THAT(names_in(account_dir(), ".user-data-"), ::testing::ElementsAre(".user-data-sync-state"));
}

// One folder plays both computers. The commits at base 0 and 1 bring the account to revision 2;
// the second commit at base 1 then arrives too late and gets the platform's 409.
TEST_F(ProfileSyncTest, SecondFolderAtTheSameBaseGetsTheConflict)
{
    make_profile();
    ASSERT_EQ(commit(0), 1u);
    write_text(profile() / "Default/Cookies", "this computer");
    ASSERT_EQ(commit(1), 2u);
    write_text(profile() / "Default/Cookies", "other computer");
    auto refused = commit(1);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error(), HasSubstr("浏览器数据版本冲突"));
    EXPECT_THAT(refused.error(), HasSubstr("409"));
    // The refused commit leaves the state as the last successful one wrote it.
    EXPECT_EQ(read_text(sync_state()), "2");
}

// Every case commits at base 6, so only revision 7 is acceptable in the platform's answer. The
// table covers what the commit does when that answer already names a revision or offers no way to
// upload.
TEST_F(ProfileSyncTest, GrantDecisions)
{
    make_profile();
    struct Case {
        char const* name;
        std::string grant;
        MessageResult<std::uint64_t> result;
        std::string state;
    };
    // When the answer names base + 1, the commit ends there with success and the transfer is not
    // used, even if one is offered. Revision 6 is the base itself and is refused, and an answer
    // with neither revision nor transfer gives the missing-grant error.
    Case const cases[] = {
        { "revision only", R"({"uploadId":"u","revision":7})", 7u, "7" },
        { "revision and transfer",
            R"({"uploadId":"u","revision":7,"transfer":{"url":"http://127.0.0.1:1/x","method":"PUT","headers":{}}})",
            7u, "7" },
        { "wrong revision", R"({"uploadId":"u","revision":6})",
            std::unexpected(std::string("服务端提交了意外的浏览器数据版本")), "before" },
        { "nothing", R"({"uploadId":"u"})", std::unexpected(std::string("上传凭证缺失")), "before" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A text no operation writes, so the check below can tell an untouched state file from one
        // rewritten with a revision.
        write_text(sync_state(), "before");
        // The handler refers to the current case, so it is registered anew on each pass.
        m_platform.api().route("POST", "/api/v1/accounts/*/user-data/uploads",
            [&](test::FakeRequest const&) { return test::FakeResponse::json(200, c.grant); });
        m_platform.storage().clear_requests();
        EXPECT_EQ(commit(6), c.result);
        EXPECT_EQ(read_text(sync_state()), c.state);
        EXPECT_THAT(m_platform.storage().requests(), IsEmpty());
    }
}

TEST_F(ProfileSyncTest, CommitRefusals)
{
    make_profile();
    // The largest base has no successor, as adding one would wrap round to 0, so it is refused
    // before anything else happens.
    EXPECT_EQ(commit(UINT64_MAX), std::unexpected(std::string("浏览器数据版本已达上限")));
    // In order: a relative path, a path with ".." that leads to the right folder all the same, a
    // wrong last name, and a folder outside the account's own. The second shows that the spelling
    // counts and not only the place it resolves to.
    for (auto const& path : { std::string("relative/user-data"), (account_dir() / "user-data/../user-data").string(),
             (account_dir() / "other").string(), (m_home.root() / "user-data").string() }) {
        SCOPED_TRACE(path);
        EXPECT_EQ(commit(0, {}, path), std::unexpected(std::string("浏览器数据目录无效")));
        EXPECT_EQ(restore(0, {}, path), std::unexpected(std::string("浏览器数据目录无效")));
    }
    // A lock under another host name: no browser the user can stop here, so the text names it and
    // how to free the profile.
    auto const lock = profile() / "SingletonLock";
    // The link's target is text of the form host-pid and need not exist. Since the host name may
    // contain dashes, the last one separates: "other-host-4242" gives host "other-host" and
    // process 4242.
    fs::create_symlink("other-host-4242", lock);
    // Turns a success into a text as well, so an operation that was wrongly accepted fails the
    // checks below instead of reading an error that is not there.
    auto const text_of = [](auto const& result) { return result ? std::string("accepted") : result.error(); };
    for (auto const& refused : { text_of(commit(0)), text_of(restore(0)) }) {
        EXPECT_NE(refused, profile_sync_messages::profile_in_use);
        for (auto const& part : { std::string("“other-host”"), std::string("进程 4242"), lock.string() })
            EXPECT_THAT(refused, HasSubstr(part));
    }
    // Covers all the refusals above: each is decided locally, before the platform is asked.
    EXPECT_THAT(m_platform.api().requests(), IsEmpty());
    fs::remove(lock);
}

// Each case must leave the profile and the state untouched and no staging folder behind. That
// includes the one success, where revision 0 with nothing stored means there is nothing to
// restore.
TEST_F(ProfileSyncTest, RestoreRevisionAndDescriptorChecks)
{
    make_profile();
    write_text(sync_state(), "dirty");
    auto const before = tree(profile());
    struct Case {
        char const* name;
        std::uint64_t server;
        std::optional<test::FakeArchive> archive;
        std::uint64_t granted;
        MessageResult<> result;
    };
    auto const good = test::FakePlatform::make_archive("x");
    // Works on a copy of the valid archive, so each case differs from it in one respect and the
    // expected error can only come from that.
    auto with = [&](auto change) {
        auto archive = good;
        change(archive);
        return archive;
    };
    // The valid body is the single byte "x". "One byte over" sends two bytes while the declared
    // size stays, and is caught by size; a missing or flipped byte is reported as a checksum
    // failure. 67'108'865 is 64 × 1024 × 1024 + 1, the first size beyond the limit. An upper-case
    // format or digest is refused and not normalised.
    Case const cases[] = {
        { "revision moved on", 6, good, 5, std::unexpected(std::string("浏览器数据版本已变化，请重新获取租约")) },
        { "nothing stored", 0, std::nullopt, 0, MessageResult<> {} },
        { "revision 0 with archive", 0, good, 0, std::unexpected(std::string("浏览器数据版本不一致")) },
        { "no archive", 3, std::nullopt, 3, std::unexpected(std::string("浏览器数据压缩包缺失")) },
        { "format case", 3, with([](auto& a) { a.format = "TAR.GZ"; }), 3,
            std::unexpected(std::string("浏览器数据压缩包信息无效")) },
        { "digest case", 3, with([](auto& a) { a.digest = "sha256:" + std::string(64, 'A'); }), 3,
            std::unexpected(std::string("浏览器数据压缩包信息无效")) },
        { "size 0", 3, with([](auto& a) { a.size = 0; }), 3, std::unexpected(std::string("浏览器数据压缩包信息无效")) },
        { "size over 64 MiB", 3, with([](auto& a) { a.size = 67'108'865; }), 3,
            std::unexpected(std::string("浏览器数据压缩包信息无效")) },
        { "one byte over", 3, with([](auto& a) { a.size -= 0, a.bytes += "!"; }), 3,
            std::unexpected(std::string("浏览器数据压缩包大小不一致")) },
        { "one byte short", 3, with([](auto& a) { a.bytes.pop_back(); }), 3,
            std::unexpected(std::string("浏览器数据压缩包校验失败")) },
        { "flipped byte", 3, with([](auto& a) { a.bytes[0] ^= 1; }), 3,
            std::unexpected(std::string("浏览器数据压缩包校验失败")) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        m_platform.set_revision(account, c.server, c.archive);
        EXPECT_EQ(restore(c.granted), c.result);
        EXPECT_EQ(tree(profile()), before);
        EXPECT_EQ(read_text(sync_state()), "dirty");
        EXPECT_THAT(names_in(account_dir(), ".user-data-restore-"), IsEmpty());
    }
}

// The descriptor is valid here and only the download goes wrong. No profile exists beforehand, so
// a profile folder afterwards could only come from a failed restore.
TEST_F(ProfileSyncTest, RestoreDownloadRefusals)
{
    store_revision(2, { { "Default/Cookies", "c" } });
    struct Case {
        char const* name;
        test::FakeResponse response;
        std::string text;
    };
    // The redirect must surface as an error naming 302, which shows that it is not followed. The
    // last case sends the right archive but closes the connection after 10 bytes.
    Case const cases[] = {
        { "forbidden", { .status = 403, .body = "denied" }, "403" },
        { "redirect", { .status = 302, .headers = { { "Location", "http://127.0.0.1:1/" } } }, "302" },
        { "reset mid-body", { .status = 200, .body = m_platform.archive(account)->bytes, .close_after_body_bytes = 10 },
            "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        m_platform.storage().route("GET", "/objects/**", [&](test::FakeRequest const&) { return c.response; });
        auto refused = restore(2);
        ASSERT_FALSE(refused);
        // An empty text matches any error, so for the broken connection only the failure itself is
        // checked, not its wording.
        EXPECT_THAT(refused.error(), HasSubstr(c.text));
        EXPECT_FALSE(fs::exists(profile()));
    }
}

TEST_F(ProfileSyncTest, RestoreKeepsABackupUnlessTheProfileWasCleanAtThatRevision)
{
    // Default/Extra does not belong to the synced set, and the first restore below must leave it
    // out of the profile.
    store_revision(4, { { "Default/Cookies", "stored" }, { "Default/Extra", "not synced" } });
    // No profile yet: the archive's synced content becomes it, no backup is made.
    ASSERT_TRUE(restore(4));
    EXPECT_EQ(tree(profile()), (std::map<std::string, std::string> { { "Default/Cookies", "stored" } }));
    EXPECT_EQ(read_text(sync_state()), "4");
    EXPECT_THAT(names_in(account_dir(), ".user-data-backup-"), IsEmpty());

    // Clean at 4 and restored at 4: the backup goes.
    ASSERT_TRUE(restore(4));
    EXPECT_THAT(names_in(account_dir(), ".user-data-backup-"), IsEmpty());

    // Dirty: the old profile stays as a backup.
    write_text(profile() / "Default/Cookies", "changed after the commit");
    // The restore decides by this file and does not compare contents. With "4" still in it the
    // profile would count as clean, and the changed cookies would go away together with the
    // backup.
    write_text(sync_state(), "dirty");
    ASSERT_TRUE(restore(4));
    auto const backups = names_in(account_dir(), ".user-data-backup-");
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(read_text(account_dir() / backups[0] / "Default/Cookies"), "changed after the commit");
    EXPECT_EQ(read_text(profile() / "Default/Cookies"), "stored");
}

// Unsynced entries move from the old profile into the new one, while synced ones come from the
// archive alone. Local Storage is replaced as a whole, so 2.log is not mixed in beside 1.log,
// which would join parts of two different databases.
TEST_F(ProfileSyncTest, CarryOverMovesUnsyncedEntriesAndLeavesStorageToTheArchive)
{
    store_revision(2, { { "Default/Cookies", "stored" }, { "Default/Local Storage/leveldb/1.log", "stored ls" } });
    write_text(profile() / "Default/Cookies", "old");
    write_text(profile() / "Default/Cache/Cache_Data/data_0", "cache");
    write_text(profile() / "Default/Local Storage/leveldb/2.log", "old ls");
    write_text(profile() / "First Run", "");
    // The inode number stays the same when a file is renamed and differs when it is copied, so
    // comparing it before and after shows which of the two took place.
    struct stat before { };
    ASSERT_EQ(::stat((profile() / "Default/Cache/Cache_Data/data_0").c_str(), &before), 0);
    ASSERT_TRUE(restore(2));
    struct stat after { };
    ASSERT_EQ(::stat((profile() / "Default/Cache/Cache_Data/data_0").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino); // moved, not copied
    EXPECT_EQ(tree(profile()),
        (std::map<std::string, std::string> { { "Default/Cookies", "stored" },
            { "Default/Local Storage/leveldb/1.log", "stored ls" }, { "Default/Cache/Cache_Data/data_0", "cache" },
            { "First Run", "" } }));
    // No state file was written in this test, and a profile without one does not count as clean,
    // so its old synced files are kept here.
    auto const backups = names_in(account_dir(), ".user-data-backup-");
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(read_text(account_dir() / backups[0] / "Default/Cookies"), "old");
    EXPECT_EQ(read_text(account_dir() / backups[0] / "Default/Local Storage/leveldb/2.log"), "old ls");
}

// An entry of the wrong kind where a folder is expected stops the restore before it changes
// anything, and the error names the full path so that the user can find it.
TEST_F(ProfileSyncTest, TypeConflictsLeaveTheProfileUntouched)
{
    store_revision(2, { { "Default/Cookies", "stored" } });
    struct Case {
        char const* name;
        std::function<void()> plant;
        std::string text;
    };
    Case const cases[] = {
        { "file at Default", [&] { write_text(profile() / "Default", "a file"); },
            "浏览器数据路径类型冲突：预期普通目录：" + (profile() / "Default").string() },
        { "link at Default",
            [&] {
                // The link leads to a real folder, so it is refused for being a link and not for a
                // missing or wrong target.
                fs::create_directories(m_home.root() / "elsewhere");
                fs::create_directory_symlink(m_home.root() / "elsewhere", profile() / "Default");
            },
            "浏览器数据路径类型冲突：预期普通目录，不能是符号链接：" + (profile() / "Default").string() },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(profile());
        // Makes the profile exist before the conflict is planted, and serves as an unsynced entry
        // that a half-done carry-over would have moved away.
        write_text(profile() / "First Run", "kept");
        c.plant();
        auto const before = tree(profile());
        EXPECT_EQ(restore(2), std::unexpected(c.text));
        EXPECT_EQ(tree(profile()), before);
        EXPECT_TRUE(fs::exists(profile() / "First Run"));
        EXPECT_THAT(names_in(account_dir(), ".user-data-restore-"), IsEmpty());
    }
}

// Injects failures into single steps of a restore. When the undo works, the old profile is
// complete again and no extra folder is left; when the undo fails too, the staging folder must
// survive for the next operation.
TEST_F(ProfileSyncTest, FailedStepsAreUndone)
{
    store_revision(2, { { "Default/Cookies", "stored" } });
    struct Case {
        char const* name;
        std::vector<std::string> failing;
        bool profile_intact;
        std::string text_start;
    };
    // An empty text_start accepts any error. Only the last case fixes the wording, as there the
    // undo itself failed and the message has to say that the local files are not back yet.
    Case const cases[] = {
        { "unpack", { "unpack" }, true, "" },
        { "carry", { "carry" }, true, "" },
        { "swap", { "rename-staging" }, true, "" },
        { "swap and undo", { "rename-staging", "undo-move" }, false, "恢复本地浏览器文件失败: " },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case left on disk. The stored revision lives in the fake
        // platform, so it needs to be set only once.
        fs::remove_all(account_dir());
        write_text(profile() / "Default/Cookies", "old");
        write_text(profile() / "Default/History", "history");
        write_text(sync_state(), "dirty");
        auto const before = tree(profile());
        // A hook's return value is an errno: 0 lets the step run, while EACCES makes it fail as if
        // the system had refused it.
        ProfileSyncHooks hooks { [&](std::string_view step) {
            return std::find(c.failing.begin(), c.failing.end(), step) != c.failing.end() ? EACCES : 0;
        } };
        auto failed = restore(2, hooks);
        ASSERT_FALSE(failed);
        EXPECT_THAT(failed.error(), StartsWith(c.text_start));
        EXPECT_EQ(read_text(sync_state()), "dirty");
        if (c.profile_intact) {
            EXPECT_EQ(tree(profile()), before);
            EXPECT_THAT(names_in(account_dir(), ".user-data-restore-"), IsEmpty());
            EXPECT_THAT(names_in(account_dir(), ".user-data-backup-"), IsEmpty());
        } else {
            // Nothing is lost: what the profile misses sits in the staging folder, and the next
            // operation puts it back.
            EXPECT_THAT(names_in(account_dir(), ".user-data-restore-"), ::testing::SizeIs(1));
            EXPECT_FALSE(fs::exists(profile() / "Default/History"));
            // Runs without hooks, so nothing fails this time. It first recovers what the earlier
            // attempt left behind and then does its own restore, which is why both the old history
            // and the stored cookies are there afterwards.
            auto again = restore(2);
            ASSERT_TRUE(again) << again.error();
            EXPECT_EQ(read_text(profile() / "Default/History"), "history");
            EXPECT_EQ(read_text(profile() / "Default/Cookies"), "stored");
            EXPECT_THAT(names_in(account_dir(), ".user-data-restore"), IsEmpty());
        }
    }
}

// The failure comes late: the restored profile is already in place and only the renaming of the
// old one to its backup name is refused. The restore reports an error although the new content is
// there, and finishing it is left to the next operation.
TEST_F(ProfileSyncTest, OldProfileThatCannotTakeItsBackupNameGetsItAtTheNextOperation)
{
    store_revision(2, { { "Default/Cookies", "stored" } });
    write_text(profile() / "Default/Cookies", "old");
    write_text(sync_state(), "dirty");
    ProfileSyncHooks hooks { [](std::string_view step) { return step == "rename-profile" ? EACCES : 0; } };
    auto failed = restore(2, hooks);
    ASSERT_FALSE(failed);
    EXPECT_EQ(read_text(profile() / "Default/Cookies"), "stored");
    auto const staged = names_in(account_dir(), ".user-data-restore-");
    ASSERT_EQ(staged.size(), 1u);
    // After the swap the staging name holds the old profile, so this folder now contains the
    // user's previous data and must not be deleted as leftover scratch.
    EXPECT_EQ(read_text(account_dir() / staged[0] / "Default/Cookies"), "old");
    // The state is not moved on until the restore is complete; it still describes the old profile
    // here, which is why that one ends up as a backup.
    EXPECT_EQ(read_text(sync_state()), "dirty");

    // The commit finishes the restore first: the old profile becomes the backup, and the state
    // names the restored revision before the commit moves it on.
    auto committed = commit(2);
    ASSERT_TRUE(committed) << committed.error();
    EXPECT_THAT(names_in(account_dir(), ".user-data-restore"), IsEmpty());
    auto const backups = names_in(account_dir(), ".user-data-backup-");
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(read_text(account_dir() / backups[0] / "Default/Cookies"), "old");
}

// A browser the manager knows and that still runs blocks the restore; once it has been stopped,
// the same call goes through.
TEST_F(ProfileSyncTest, RestoreIsRefusedWhileTheBrowserRuns)
{
    store_revision(2, { { "Default/Cookies", "stored" } });
    write_text(profile() / "Default/Cookies", "live");
    core::ProcessOptions options;
    options.program = test::test_program("fake_browser");
    auto browser = core::spawn(options);
    ASSERT_TRUE(browser);
    auto request = std::make_shared<StartAccountRequest>();
    request->account_id = account;
    request->user_data_path = profile().string();
    request->lease = LeaseBinding { "lease-1", "session-1", "device-1", 7 };
    // Hands the process over to the manager, which from then on counts it as the account's
    // runtime. It takes the place of a full start, so the test needs no platform calls for it.
    run(register_account_runtime(m_manager, request, std::move(*browser), std::nullopt));
    // For a browser that can be stopped here the error is exactly this text, unlike the longer one
    // for a lock from another host.
    EXPECT_EQ(restore(2), std::unexpected(std::string(profile_sync_messages::profile_in_use)));
    EXPECT_EQ(read_text(profile() / "Default/Cookies"), "live");
    ASSERT_TRUE(run(stop_account(m_manager, account, std::nullopt)));
    EXPECT_TRUE(restore(2));
}

namespace {

// The step a crash child pauses at, and what it does there.
struct CrashPlan {
    std::string operation; // "restore" or "commit"
    std::string step; // a hook step; "carry#2" is the second time "carry" is reached
    std::uint64_t revision = 0; // granted revision, or base revision
    std::string browser; // the browser the child's engine starts; none when empty
};

// Waits up to 60 s for `path` to appear.
bool wait_for_file(fs::path const& path)
{
    // 6000 rounds of 10 ms make up the 60 s.
    for (int i = 0; i < 6000; ++i) {
        if (fs::exists(path))
            return true;
        ::usleep(10'000);
    }
    return false;
}

// Every file below `root` (backups and staging folders included) whose name is `name`.
std::vector<std::string> contents_named(fs::path const& root, std::string const& name)
{
    // Returns contents rather than paths, so a test can ask whether the user's data still exists
    // anywhere without knowing in which folder the kill left it.
    std::vector<std::string> found;
    for (auto const& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file() && entry.path().filename() == name)
            found.push_back(read_text(entry.path()));
    return found;
}

// A process killed with SIGKILL runs no destructors and no undo code, so these tests see what
// really is on disk at a given step. A failing hook, by contrast, still lets the operation clean
// up after itself.
class CrashSafetyTest : public ProfileSyncTest {
protected:
    // Runs the operation in a copy of this test program, pauses it at the step and kills it there.
    void crash_at(CrashPlan const& plan)
    {
        auto const marker = m_home.root() / "reached";
        // A marker from an earlier call would end the wait at once, and the child would be killed
        // before it got to the step.
        fs::remove(marker);
        core::ProcessOptions options;
        // Resolves to the running test binary, so the child is always the same build as the
        // parent. The filter picks the one disabled test, which needs the extra flag to run at
        // all.
        options.program = fs::read_symlink("/proc/self/exe");
        options.arguments
            = { "--gtest_also_run_disabled_tests", "--gtest_filter=CrashChild.DISABLED_RunsOneOperation" };
        // These names have to match those the child reads. All are set, the browser even when it
        // is empty, because the child makes strings directly from getenv's results, and those must
        // not be null. The profile path is not passed; the child derives it from the app data
        // folder.
        options.environment_additions = { { "VK_CRASH_OPERATION", plan.operation }, { "VK_CRASH_STEP", plan.step },
            { "VK_CRASH_REVISION", std::to_string(plan.revision) }, { "VK_CRASH_MARKER", marker.string() },
            { "VK_CRASH_API", m_platform.api_base() }, { "VK_CRASH_BROWSER", plan.browser } };
        auto child = core::spawn(options);
        ASSERT_TRUE(child) << child.error().message;
        ASSERT_TRUE(wait_for_file(marker)) << "the child never reached " << plan.step;
        // The whole process group is killed, so a transfer browser the child has started goes with
        // it.
        ASSERT_TRUE(child->kill_group(SIGKILL));
        // Waits until the child is really gone, so that it cannot touch the account folder while
        // the test examines it.
        ASSERT_TRUE(run(child->wait(executor())));
    }
};

} // namespace

// Not run on its own: CrashSafetyTest starts it in a child process.
TEST(CrashChild, DISABLED_RunsOneOperation)
{
    std::string const operation = std::getenv("VK_CRASH_OPERATION");
    std::string const step = std::getenv("VK_CRASH_STEP");
    std::string const marker = std::getenv("VK_CRASH_MARKER");
    std::uint64_t const revision = std::stoull(std::getenv("VK_CRASH_REVISION"));
    std::string const api = std::getenv("VK_CRASH_API");
    std::string const browser = std::getenv("VK_CRASH_BROWSER");
    core::Runtime runtime(2, 2);
    RuntimeManager manager { browser.empty() ? std::nullopt : std::optional<fs::path>(browser) };
    manager.use_blocking_pool(runtime.blocking_pool());
    // Splits the step from its count: "carry#2" gives the name "carry" and occurrence 2. For
    // "unpack" there is no '#', so substr takes the whole text and the first occurrence counts.
    auto const hash = step.find('#');
    std::string const step_name = step.substr(0, hash);
    int const occurrence = hash == std::string::npos ? 1 : std::stoi(step.substr(hash + 1));
    int seen = 0;
    ProfileSyncHooks hooks { [&](std::string_view reached) {
        // Because of the && the counter goes up only when the name matches, so other steps in
        // between do not disturb the count.
        if (reached == step_name && ++seen == occurrence) {
            // The stream is a temporary, closed at the end of this statement, so the marker is on
            // disk before the pause begins.
            std::ofstream(marker) << "reached";
            // pause() returns after a handled signal, so the loop keeps the operation at this step
            // until the kill.
            for (;;)
                ::pause();
        }
        return 0;
    } };
    // Must be the same folder as the fixture's profile(), or the parent would examine a profile
    // the child never touched.
    auto const profile = (*core::app_data_dir() / "accounts" / account / "user-data").string();
    // Named: the coroutine reads its captures through the closure, which must outlive it.
    // The requests are named: g++ 12 may destroy temporaries of a co_await operand twice.
    auto const body = [&]() -> asio::awaitable<void> {
        if (operation == "restore") {
            RestoreRequest request { account, profile, revision, api, core::Secret(token) };
            (void)co_await restore_account_user_data(manager, std::move(request), hooks);
        } else {
            CommitRequest request { account, profile, "156.0", revision,
                LeaseBinding { "lease-1", "session-1", "device-1", 7 }, api, core::Secret(token) };
            (void)co_await commit_account_user_data(manager, std::move(request), hooks);
        }
    };
    auto done = asio::co_spawn(runtime.executor(), body(), asio::use_future);
    // If the operation ends without getting to the step, the child ends too and no marker appears;
    // the parent then fails on its wait and names the step.
    done.wait_for(std::chrono::seconds(60));
}

// A restore killed at any step of its file work, then any operation of the account: the profile is
// whole again (its unsynced entries back in place), and no staging folder or journal is left.
TEST_F(CrashSafetyTest, RestoreKilledAtAnyStepIsFinishedOrUndoneByTheNextOperation)
{
    // History, Bookmarks and Local State are three unsynced entries, so "carry" is reached three
    // times and a kill can fall before the move, or with some entries moved and others not.
    for (auto const* step : { "unpack", "prune", "journal", "carry", "carry#2", "carry#3", "rename-staging",
             "rename-profile", "remove-backup", "write-state" }) {
        // Recovery has to work from each kind of operation, since the user may do any of them
        // first after a crash. Ten steps with three followers make 30 rounds.
        for (auto const* next : { "restore", "commit", "start" }) {
            SCOPED_TRACE(std::string(step) + ", then " + next);
            fs::remove_all(account_dir());
            // Stored again on each pass, because a commit in an earlier one can have taken the
            // platform beyond revision 2.
            store_revision(2, { { "Default/Cookies", "stored" } });
            write_text(profile() / "Default/Cookies", "old");
            write_text(profile() / "Default/History", "history");
            write_text(profile() / "Default/Bookmarks", "bookmarks");
            write_text(profile() / "Local State", "local state");
            // Clean at the granted revision, so the run reaches the backup removal.
            write_text(sync_state(), "2");
            crash_at({ "restore", step, 2 });
            // The step comes just before the journal is written; killed a moment later, inside
            // the write, the restore leaves the journal's temporary file as well.
            if (step == std::string("journal"))
                write_text(account_dir() / "..user-data-restore.journal.tmp-0123456789abcdef", R"({"backup":)");
            // Whatever the moment of the kill, the profile path must lead to a complete set of
            // cookies, either the old or the restored ones, and never to a gap between two
            // renames.
            auto const cookies = read_text(profile() / "Default/Cookies");
            EXPECT_TRUE(cookies == "old" || cookies == "stored") << cookies;
            // The history may be in the profile, the staging folder or the backup at this point;
            // what counts is that one copy exists somewhere.
            EXPECT_THAT(contents_named(account_dir(), "History"), ::testing::Contains("history"));

            if (next == std::string("restore")) {
                auto again = restore(2);
                ASSERT_TRUE(again) << again.error();
                EXPECT_EQ(read_text(profile() / "Default/Cookies"), "stored");
                EXPECT_EQ(read_text(sync_state()), "2");
            } else if (next == std::string("commit")) {
                auto committed = commit(2);
                ASSERT_TRUE(committed) << committed.error();
            } else {
                // A manager of its own: a runtime left in this fixture's manager would make every
                // later commit export its cookies through a transfer browser.
                RuntimeManager starter { test::test_program("fake_browser") };
                starter.use_blocking_pool(runtime().blocking_pool());
                auto started = run(start_account(starter, start_request(), StartAccountOptions {}));
                ASSERT_TRUE(started) << std::get<Error>(started.error()).message;
                ASSERT_TRUE(run(stop_account(starter, account, std::nullopt)));
            }
            EXPECT_EQ(read_text(profile() / "Default/History"), "history");
            EXPECT_EQ(read_text(profile() / "Default/Bookmarks"), "bookmarks");
            EXPECT_EQ(read_text(profile() / "Local State"), "local state");
            EXPECT_THAT(names_in(account_dir(), ".user-data-restore"), IsEmpty());
            // The second dot is intended: the journal's temporary file begins with "..", so the
            // prefix above does not find it.
            EXPECT_THAT(names_in(account_dir(), "..user-data-restore"), IsEmpty());
            // The state said 2, which is the granted revision, so the old profile counted as clean
            // and its backup has to go even when a later operation completes the restore.
            EXPECT_THAT(names_in(account_dir(), ".user-data-backup-"), IsEmpty());
        }
    }
}

TEST_F(CrashSafetyTest, CommitKilledAtAnyStepLeavesTheProfileAndCanBeRepeated)
{
    for (auto const* step : { "pack", "upload", "commit", "write-state" }) {
        SCOPED_TRACE(step);
        fs::remove_all(account_dir());
        // Puts the account back to revision 0 with nothing stored, so the commit at base 0 is
        // valid on each pass.
        m_platform.set_revision(account, 0, std::nullopt);
        // The step's name in the cookies makes each pass different, so content from an earlier
        // pass cannot satisfy the last check.
        make_profile(std::string("jar at ") + step);
        auto const before = tree(profile());
        crash_at({ "commit", step, 0 });
        EXPECT_EQ(tree(profile()), before);
        // Killed after the platform took the commit: the account is at revision 1 already and
        // the next restore brings that revision; otherwise the commit is simply made again.
        auto const stored = m_platform.revision(account);
        // The platform is asked instead of concluding from the step's name, as only the platform
        // knows whether the commit arrived. Both branches have to end at revision 1 with the same
        // cookies.
        if (stored == 1) {
            auto restored = restore(1);
            EXPECT_TRUE(restored) << restored.error();
        } else {
            EXPECT_EQ(commit(0), 1u);
        }
        EXPECT_EQ(read_text(sync_state()), "1");
        EXPECT_EQ(read_text(profile() / "Default/Cookies"), std::string("jar at ") + step);
    }
}

// A commit killed while its own transfer browser exports (the program knew no runtime of the
// account) leaves that browser's scratch folder beside the profile. The next start removes it, and
// so does the next commit, also one that has nothing to export.
TEST_F(CrashSafetyTest, CommitKilledDuringItsExportLeavesNoScratchFolderBehindTheNextOperation)
{
    auto const browser = test::write_scripted_browser(m_home.root());
    // This is the path crash_at() waits for. The browser's own script touches it, so the kill
    // comes when the export has its browser running.
    auto const marker = m_home.root() / "reached";
    for (auto const* next : { "start", "restore, then commit" }) {
        SCOPED_TRACE(next);
        fs::remove_all(account_dir());
        fs::remove(m_home.root() / "starts.log");
        m_platform.set_revision(account, 0, std::nullopt);
        make_profile("jar A");
        record_transfer();
        // With the transfer recorded first and the cookies changed afterwards, the databases are
        // newer than the cookie file, which makes the commit start an export.
        write_text(sync_state(), "dirty");
        write_text(profile() / "Default/Cookies", "jar A and B");
        // The transfer browser says it runs, then stays until the kill takes it with the program.
        write_text(m_home.root() / "transfer-browser", "touch '" + marker.string() + "'\nexec sleep 1000\n");
        crash_at({ "commit", "export", 0, browser.string() });
        ASSERT_THAT(names_in(account_dir(), ".user-data-cookie-export"), ::testing::SizeIs(1));
        // Without its script the browser no longer sleeps, so a start that uses the same program
        // afterwards is not held up.
        fs::remove(m_home.root() / "transfer-browser");

        if (next == std::string("start")) {
            RuntimeManager starter(browser);
            starter.use_blocking_pool(runtime().blocking_pool());
            auto started = run(start_account(starter, start_request(), StartAccountOptions {}));
            ASSERT_TRUE(started) << std::get<Error>(started.error()).message;
            ASSERT_TRUE(run(stop_account(starter, account, std::nullopt)));
        } else {
            // The restore replaces the databases, so the commit that follows has nothing to export
            // and must remove the scratch folder all the same.
            store_revision(1, { { "Default/Cookies", "stored" } });
            ASSERT_TRUE(restore(1));
            auto committed = commit(1);
            ASSERT_TRUE(committed) << committed.error();
        }
        EXPECT_THAT(names_in(account_dir(), ".user-data-cookie-export"), IsEmpty());
    }
}

// The program that ran the browser crashed, so this one knows no runtime of the account. Databases
// a browser changed since the last transfer are exported before packing, unless the cookie file
// still waits to be imported into them: they never took its cookies in. An export that failed
// before, in a program that knew the runtime or in one that did not, is made now: the commit that
// packed the older file all the same left the databases unexported, and meanwhile no start took
// that file over them.
TEST_F(ProfileSyncTest, CommitWithoutTheRuntimeExportsDatabasesChangedSinceTheLastTransfer)
{
    std::string const old_file = R"({"cookies":[],"version":1})";
    std::string const exported = R"({"cookies":[{"domain":"x.test","name":"B","value":"b"}],"version":1})";
    // Says who tried to export before: nobody, a manager that knows no runtime of the account, or
    // a manager holding a runtime whose process has already ended.
    enum class FailedBefore { Nothing, FreshProgram, KnownRuntime };
    struct Case {
        char const* name;
        std::function<void()> after_the_transfer;
        FailedBefore failed_before;
        bool exports;
    };
    auto const browser_changed_them = [&] { write_text(profile() / "Default/Cookies", "jar A and B"); };
    // The changed databases lead to an export only if the cookie file still is the one recorded at
    // the transfer. In the second case "version":2 makes it differ, so it waits for its import,
    // and exporting over it would lose its cookies.
    Case const cases[] = {
        { "a browser changed the databases", browser_changed_them, FailedBefore::Nothing, true },
        { "a browser changed the databases, and the file came after the transfer",
            [&] {
                write_text(profile() / "Default/Cookies", "jar A and B");
                write_text(profile() / "vellumkite-cookies.json", R"({"cookies":[],"version":2})");
            },
            FailedBefore::Nothing, false },
        { "a restore replaced the databases",
            [&] {
                // These three changes together stand for a finished restore: new databases, a
                // revision number in the state and no record for the cookie file.
                write_text(profile() / "Default/Cookies", "restored jar");
                write_text(sync_state(), "3");
                ASSERT_TRUE(forget_cookie_file_state(profile()));
            },
            FailedBefore::Nothing, false },
        { "the databases are those of the transfer", [] {}, FailedBefore::Nothing, false },
        { "a fresh program's export failed", browser_changed_them, FailedBefore::FreshProgram, true },
        { "the runtime's export failed", browser_changed_them, FailedBefore::KnownRuntime, true },
        // The start judges a file without a record by the databases' state, which the failed
        // export leaves as it was.
        { "the runtime's export failed, the file never recorded",
            [&] {
                write_text(profile() / "Default/Cookies", "jar A and B");
                ASSERT_TRUE(forget_cookie_file_state(profile()));
            },
            FailedBefore::KnownRuntime, true },
    };
    auto const browser = test::write_scripted_browser(m_home.root());
    // The script answers two DevTools calls, the first with a single cookie. That cookie is the
    // one `exported` spells out in the form of the cookie file.
    write_text(m_home.root() / "transfer-browser",
        test::devtools_answer(1, R"({"cookies":[{"domain":"x.test","name":"B","value":"b"}]})")
            + test::devtools_answer(2));
    // The failing browser gets a root of its own, so its script and its log of starts stay apart
    // from those of the working one.
    auto const failing_root = m_home.root() / "failing";
    auto const failing_browser = test::write_scripted_browser(failing_root);
    write_text(failing_root / "transfer-browser", "exit 1\n");
    // Takes the base from the platform, so it fits both the first commit at 0 and one that follows
    // another. Stderr is captured because an export that failed does not fail the commit; the log
    // line is the only sign of it.
    auto const commit_with = [&](RuntimeManager& manager, std::string& err) {
        CommitRequest request { account, profile().string(), "156.0", m_platform.revision(account),
            LeaseBinding { "lease-1", "session-1", "device-1", 7 }, m_platform.api_base(), core::Secret(token) };
        ::testing::internal::CaptureStderr();
        auto committed = run(commit_account_user_data(manager, std::move(request), ProfileSyncHooks {}));
        err = ::testing::internal::GetCapturedStderr();
        return committed;
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(account_dir());
        fs::remove(m_home.root() / "starts.log");
        fs::remove(failing_root / "starts.log");
        m_platform.set_revision(account, 0, std::nullopt);
        make_profile("jar A");
        record_transfer();
        write_text(sync_state(), "dirty");
        c.after_the_transfer();
        // Read after the case's own change, as one of the cases rewrites the cookie file itself.
        auto const file_before = read_text(profile() / "vellumkite-cookies.json");
        std::string err;

        if (c.failed_before != FailedBefore::Nothing) {
            RuntimeManager failing(failing_browser);
            failing.use_blocking_pool(runtime().blocking_pool());
            if (c.failed_before == FailedBefore::KnownRuntime) {
                core::ProcessOptions options;
                options.program = "/bin/true";
                auto ended = core::spawn(options);
                ASSERT_TRUE(ended);
                // Waits at most 500 × 10 ms, that is 5 s, for the process to end, since a runtime
                // whose browser still ran would make the commit refuse. An error from has_exited()
                // counts as ended and stops the loop.
                for (int i = 0; i < 500 && !ended->has_exited().value_or(true); ++i)
                    ::usleep(10'000);
                run(register_account_runtime(failing, std::make_shared<StartAccountRequest const>(start_request()),
                    std::move(*ended), std::nullopt));
            }
            auto committed = commit_with(failing, err);
            ASSERT_TRUE(committed) << committed.error();
            EXPECT_THAT(err, HasSubstr("cookie export failed for "));
            // One start shows that the export was really tried and failed, rather than being
            // skipped.
            EXPECT_EQ(test::scripted_browser_starts(failing_root).size(), 1u) << "no transfer browser was started";
            EXPECT_EQ(read_text(profile() / "vellumkite-cookies.json"), file_before);
            if (c.failed_before == FailedBefore::KnownRuntime) {
                ASSERT_TRUE(run(stop_account(failing, account, std::nullopt)));
            }
            // A start now keeps the databases: the file is older than they are.
            RuntimeManager starter(browser);
            starter.use_blocking_pool(runtime().blocking_pool());
            // Uses the working browser, so the file would be imported if the start chose to. The
            // log of starts must stay empty here, also because the count further down begins from
            // it.
            run(import_cookies_for_start(starter, start_request()));
            EXPECT_THAT(test::scripted_browser_starts(m_home.root()), IsEmpty()) << "the start imported the file";
            // Something else changes too, so the next commit stores a revision of its own.
            write_text(profile() / "Default/Local Storage/leveldb/000003.log", "local storage, later");
        }

        RuntimeManager fresh(browser);
        fresh.use_blocking_pool(runtime().blocking_pool());
        auto committed = commit_with(fresh, err);
        ASSERT_TRUE(committed) << committed.error();
        EXPECT_EQ(test::scripted_browser_starts(m_home.root()).size(), c.exports ? 1u : 0u);
        auto const file = read_text(profile() / "vellumkite-cookies.json");
        EXPECT_EQ(file, c.exports ? exported : file_before);
        // Stderr is empty exactly when the export took place; a commit that leaves the databases
        // unexported is expected to write something there, whatever its reason.
        EXPECT_EQ(err.empty(), c.exports) << err;
        EXPECT_THAT(names_in(account_dir(), ".user-data-cookie-export"), IsEmpty());
        // The archive carries the file as it now is.
        test::TempDir unpacked;
        auto const stored = m_platform.archive(account);
        ASSERT_TRUE(stored);
        std::vector<std::uint8_t> const bytes(stored->bytes.begin(), stored->bytes.end());
        ASSERT_TRUE(unpack_profile_archive(bytes, unpacked / "out"));
        EXPECT_EQ(read_text(unpacked / "out/vellumkite-cookies.json"), file);
    }
}

// A restore brings a cookie file and databases that were never transferred on this computer: the
// next start imports the file, also when it equals the one this computer transferred last.
TEST_F(ProfileSyncTest, ARestoredCookieFileIsImportedAtTheNextStart)
{
    // This file is recorded as transferred before the restore. In the second case the archive
    // brings the very same text, so comparing contents with the record would wrongly find nothing
    // to import; the restore has to drop the record.
    std::string const local_file = R"({"cookies":[{"domain":"x.test","name":"A","value":"a"}],"version":1})";
    struct Case {
        char const* name;
        std::string archive_file;
    };
    Case const cases[] = {
        { "a new file", R"({"cookies":[{"domain":"x.test","name":"C","value":"c"}],"version":1})" },
        { "the file this computer transferred last", local_file },
    };
    auto const browser = test::write_scripted_browser(m_home.root());
    write_text(m_home.root() / "transfer-browser", test::devtools_answer(1) + test::devtools_answer(2));
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(account_dir());
        fs::remove(m_home.root() / "starts.log");
        make_profile("local jar");
        write_text(profile() / "vellumkite-cookies.json", local_file);
        record_transfer();
        store_revision(2, { { "Default/Cookies", "stored jar" }, { "vellumkite-cookies.json", c.archive_file } });
        ASSERT_TRUE(restore(2));

        RuntimeTimings timings;
        // Shortens the wait for a browser to end, so that stopping the account does not slow each
        // case down.
        timings.terminate_wait = 500ms;
        RuntimeManager starter(browser, timings);
        starter.use_blocking_pool(runtime().blocking_pool());
        auto started = run(start_account(starter, start_request(), StartAccountOptions {}));
        ASSERT_TRUE(started) << std::get<Error>(started.error()).message;
        auto const starts = test::scripted_browser_starts(m_home.root());
        // The first start is the transfer browser that imports the cookies, recognised by its
        // debugging pipe, and the second is the account's own browser. A single start would mean
        // that the file was not imported.
        ASSERT_EQ(starts.size(), 2u);
        EXPECT_THAT(starts[0], HasSubstr("--remote-debugging-pipe"));
        // After the import the archive's file is on record as transferred, so another start would
        // not import it again.
        EXPECT_EQ(cookie_file_state(profile(), c.archive_file), CookieFileState::Unchanged);
        ASSERT_TRUE(run(stop_account(starter, account, std::nullopt)));
    }
}

TEST_F(ProfileSyncTest, CommitOfAProfileTheBrowserStillUsesIsRefused)
{
    make_profile();
    core::ProcessOptions options;
    options.program = test::test_program("fake_browser");
    auto browser = core::spawn(options);
    ASSERT_TRUE(browser);
    auto request = std::make_shared<StartAccountRequest>();
    request->account_id = account;
    request->user_data_path = profile().string();
    request->lease = LeaseBinding { "lease-1", "session-1", "device-1", 7 };
    run(register_account_runtime(m_manager, request, std::move(*browser), std::nullopt));
    // The export refuses either way, for its own reason; the commit refuses because of the browser.
    struct Case {
        std::uint64_t fencing_token;
        char const* export_line;
    };
    // Token 7 matches the registered runtime, so the export gives the running browser as its
    // reason. Token 8 does not match, and the export stops at the lease instead. The commit's own
    // error is the same in both cases.
    Case const cases[]
        = { { 7, "browser is still using the profile" }, { 8, "runtime lease does not match active session" } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.fencing_token);
        CommitRequest commit_request { account, profile().string(), "156.0", 0,
            LeaseBinding { "lease-1", "session-1", "device-1", c.fencing_token }, m_platform.api_base(),
            core::Secret(token) };
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(run(commit_account_user_data(m_manager, std::move(commit_request), ProfileSyncHooks {})),
            std::unexpected(std::string(profile_sync_messages::profile_in_use)));
        EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr(c.export_line));
        // The refusal comes before the platform is contacted, so no upload is opened for a profile
        // that may still change.
        EXPECT_THAT(m_platform.api().requests(), IsEmpty());
    }
    ASSERT_TRUE(run(stop_account(m_manager, account, std::nullopt)));
}

// Restore and commit of one account never overlap. Whichever starts first is held inside its file
// work until the other has been started and has had a while to reach its own; the other must not
// get there before the first has finished.
TEST_F(ProfileSyncTest, RestoreAndCommitOfOneAccountTakeTurns)
{
    // Both orders are tried, because each operation has to wait for the other and the results
    // differ with the order.
    for (bool const restore_first : { true, false }) {
        SCOPED_TRACE(restore_first ? "restore first" : "commit first");
        fs::remove_all(account_dir());
        store_revision(1, { { "Default/Cookies", "stored" } });
        write_text(profile() / "Default/Cookies", "old");
        // Shared with the hooks, which may outlive this scope when an assertion below gives up.
        auto probe = std::make_shared<TurnProbe>();
        // The restore's file work runs from "unpack" to "write-state", the commit's from "pack" to
        // its "write-state" (the upload and the commit lie between).
        auto hooks = [&](char const* begin, bool first) {
            return ProfileSyncHooks { [probe, begin, first](std::string_view step) {
                if (step == begin) {
                    if (first)
                        probe->first_inside();
                    else
                        probe->second_inside();
                }
                if (step == "write-state" && first)
                    probe->first_done();
                return 0;
            } };
        };
        // Spawns the coroutine and returns a future at once, unlike the fixture's restore(), which
        // waits for the result. Only so can two operations be under way together.
        auto restore_task = [&] {
            return asio::co_spawn(executor(),
                restore_account_user_data(m_manager,
                    RestoreRequest { account, profile().string(), 1, m_platform.api_base(), core::Secret(token) },
                    hooks("unpack", restore_first)),
                asio::use_future);
        };
        auto commit_task = [&] {
            return asio::co_spawn(executor(),
                commit_account_user_data(m_manager,
                    CommitRequest { account, profile().string(), "156.0", 1,
                        LeaseBinding { "lease-1", "session-1", "device-1", 7 }, m_platform.api_base(),
                        core::Secret(token) },
                    hooks("pack", !restore_first)),
                asio::use_future);
        };
        std::future<MessageResult<>> restored;
        std::future<MessageResult<std::uint64_t>> committed;
        if (restore_first)
            restored = restore_task();
        else
            committed = commit_task();
        // The second operation must not be started earlier, or it might take its turn first and
        // the roles in the probe would be reversed.
        ASSERT_TRUE(probe->wait_first_inside());
        if (restore_first)
            committed = commit_task();
        else
            restored = restore_task();
        // Lets the held operation begin its grace period, now that the second one has been
        // spawned.
        probe->second_started();
        // The bounded waits turn a deadlock between the two operations into a test failure instead
        // of a hang.
        ASSERT_EQ(restored.wait_for(60s), std::future_status::ready);
        ASSERT_EQ(committed.wait_for(60s), std::future_status::ready);
        auto restore_result = restored.get();
        auto commit_result = committed.get();
        EXPECT_FALSE(probe->overlapped());
        if (restore_first) {
            // The commit stores the restored revision's successor.
            EXPECT_TRUE(restore_result) << restore_result.error();
            ASSERT_TRUE(commit_result) << commit_result.error();
            EXPECT_EQ(*commit_result, 2u);
        } else {
            // The commit moved the account past the revision the restore was granted.
            ASSERT_TRUE(commit_result) << commit_result.error();
            EXPECT_EQ(*commit_result, 2u);
            ASSERT_FALSE(restore_result);
            EXPECT_EQ(restore_result.error(), profile_sync_messages::revision_changed);
        }
    }
}
