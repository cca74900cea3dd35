/*
 * Checks the rules that decide which ephemeral session folders may be created and deleted. A
 * folder is created with a marker that names the runtime's process, the browser's process id is
 * recorded in it later, and removal takes the whole folder away. Cleanup works from the markers
 * alone: it reads the process ids and keeps a folder when one of them is alive or the marker can't
 * be relied on. The tests write such folders by hand under a temporary home, with ids of this
 * process, of a reaped child or of a sleeping one.
 */
#include <vk/engine/ephemeral.hpp>

#include <vk/core/files.hpp>
#include <vk/core/process.hpp>
#include <vk/test/file_text.hpp>
#include <vk/test/paths.hpp>
#include <vk/test/processes.hpp>
#include <vk/test/temp_home.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

namespace fs = std::filesystem;
using namespace vk;
using namespace vk::engine;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Takes paths and id separately, so a test can pass combinations that don't belong together. The
// fixture's request builds matching ones.
StartAccountRequest request_for(std::string const& user_data, std::string const& cache, std::string const& session_id)
{
    StartAccountRequest request;
    request.user_data_mode = UserDataMode::Ephemeral;
    request.account_id = "a-1";
    request.user_data_path = user_data;
    request.cache_path = cache;
    request.lease.session_id = session_id;
    return request;
}

using test::read_text;
using test::write_text;

// A process id that is certainly gone: a child we started and reaped.
std::uint32_t dead_pid()
{
    core::ProcessOptions options;
    options.program = "/bin/true";
    auto child = core::spawn(options);
    EXPECT_TRUE(child);
    auto const pid = static_cast<std::uint32_t>(child->pid());
    // Polls until the child's status has been collected. An ended child that is not yet reaped
    // still holds its process id and could pass for a live process.
    while (true) {
        auto status = child->try_wait();
        if (!status || *status)
            break;
        ::usleep(1000);
    }
    return pid;
}

// Gives each test its own home, with the sessions folder of the account "a-1" that request_for
// also names. The folder is not created here, so a test can start without it or put a link in its
// place.
class EphemeralFolders : public ::testing::Test {
protected:
    fs::path sessions() const { return m_home.root() / "accounts" / "a-1" / "ephemeral-sessions"; }

    StartAccountRequest request(std::string const& id) const
    {
        auto const folder = (sessions() / id).string();
        return request_for(folder + "/user-data", folder + "/cache", id);
    }

    // A stale-looking session folder with the given marker text (nothing when null).
    fs::path make_session(std::string const& id, char const* marker) const
    {
        // Creating the profile folder creates the session folder as well. The Cookies file inside
        // shows later whether old contents survived.
        auto const folder = sessions() / id;
        fs::create_directories(folder / "user-data");
        write_text(folder / "user-data" / "Cookies", "x");
        // Null and "" are different cases: the first leaves no marker file, the second writes an
        // empty one.
        if (marker)
            write_text(folder / ".vellumkite-ephemeral.json", marker);
        return folder;
    }

    test::TempHome m_home;
};

} // namespace

// The user-data path is held to a stricter spelling than the cache path, because its parent
// becomes the folder to delete. With a trailing slash, parent_path would drop only the slash and
// yield the profile folder itself, so that form is refused, while the cache path may end in one.
TEST(CheckEphemeralDir, AcceptsOnlyTheIsolatedShape)
{
    struct Case {
        char const* name;
        char const* user_data;
        char const* cache;
        char const* session_id;
        char const* error; // nullptr: accepted
    };
    constexpr char const* isolated = "ephemeral profile must use an isolated session directory";
    // The cache may contain "." and doubled separators, which don't change where a path leads. A
    // ".." is refused even where the text works out to the right folder, since a link in front of
    // it could lead elsewhere. Names are compared with case, and the id must be a single folder
    // name equal to the one in the path.
    Case const cases[] = {
        { "valid", "/d/ephemeral-sessions/s1/user-data", "/d/ephemeral-sessions/s1/cache", "s1", nullptr },
        { "cache with trailing slash", "/d/ephemeral-sessions/s1/user-data", "/d/ephemeral-sessions/s1/cache/", "s1",
            nullptr },
        { "cache with . and doubled separators", "/d/ephemeral-sessions/s1/user-data",
            "/d//ephemeral-sessions/./s1/cache", "s1", nullptr },
        { "cache with ..", "/d/ephemeral-sessions/s1/user-data", "/d/ephemeral-sessions/x/../s1/cache", "s1",
            isolated },
        { "user-data with trailing slash", "/d/ephemeral-sessions/s1/user-data/", "/d/ephemeral-sessions/s1/cache",
            "s1", isolated },
        { "user-data with .", "/d/ephemeral-sessions/./s1/user-data", "/d/ephemeral-sessions/s1/cache", "s1",
            isolated },
        // The naive check passes this one and deletes the account folder /d/accounts/a-1.
        { "id ..", "/d/accounts/a-1/ephemeral-sessions/../user-data", "/d/accounts/a-1/ephemeral-sessions/../cache",
            "..", isolated },
        { "id .", "/d/ephemeral-sessions/./user-data", "/d/ephemeral-sessions/./cache", ".", isolated },
        { "id a/b", "/d/ephemeral-sessions/a/b/user-data", "/d/ephemeral-sessions/a/b/cache", "a/b", isolated },
        { "empty id", "/d/ephemeral-sessions//user-data", "/d/ephemeral-sessions//cache", "", isolated },
        { "id differs in case", "/d/ephemeral-sessions/S1/user-data", "/d/ephemeral-sessions/S1/cache", "s1",
            isolated },
        { "cache differs in case", "/d/ephemeral-sessions/s1/user-data", "/d/ephemeral-sessions/s1/Cache", "s1",
            isolated },
        { "sessions folder differs in case", "/d/Ephemeral-Sessions/s1/user-data", "/d/Ephemeral-Sessions/s1/cache",
            "s1", isolated },
        { "profile folder not user-data", "/d/ephemeral-sessions/s1/profile", "/d/ephemeral-sessions/s1/cache", "s1",
            isolated },
        { "id is not the folder", "/d/ephemeral-sessions/s1/user-data", "/d/ephemeral-sessions/s1/cache", "s2",
            isolated },
        { "not in ephemeral-sessions", "/d/sessions/s1/user-data", "/d/sessions/s1/cache", "s1", isolated },
        { "sibling cache", "/d/ephemeral-sessions/s1/user-data", "/d/ephemeral-sessions/s2/cache", "s1", isolated },
        { "cache inside the profile", "/d/ephemeral-sessions/s1/user-data", "/d/ephemeral-sessions/s1/user-data/cache",
            "s1", isolated },
        { "relative paths", "d/ephemeral-sessions/s1/user-data", "d/ephemeral-sessions/s1/cache", "s1", isolated },
        { "relative cache", "/d/ephemeral-sessions/s1/user-data", "ephemeral-sessions/s1/cache", "s1", isolated },
        { "bare user-data", "user-data", "cache", "s1", isolated },
        { "at the root", "/ephemeral-sessions/s1/user-data", "/ephemeral-sessions/s1/cache", "s1", nullptr },
        { "empty user-data path", "", "/c", "s1", "missing session directory" },
        { "root user-data path", "/", "/cache", "s1", "missing session directory" },
    };
    // The trace adds the row's name to a failure, as the line number is the same for all rows. An
    // ASSERT ends the whole test, so rows after a wrong one are not tried.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const result = check_ephemeral_dir(request_for(c.user_data, c.cache, c.session_id));
        if (!c.error) {
            ASSERT_TRUE(result) << result.error();
            // On success the caller gets the session folder, the parent of the profile:
            // "/d/ephemeral-sessions/s1" for the first row.
            EXPECT_EQ(*result, fs::path(c.user_data).parent_path());
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), c.error);
        }
    }
}

TEST_F(EphemeralFolders, PersistentRequestsTouchNothing)
{
    // The id ".." and these paths would be refused for an ephemeral request. That all three calls
    // succeed shows that the mode is looked at before the paths.
    auto persistent = request_for("/nonexistent/x", "/nonexistent/y", "..");
    persistent.user_data_mode = UserDataMode::Persistent;
    EXPECT_TRUE(create_ephemeral_session_dir(persistent));
    EXPECT_TRUE(record_ephemeral_browser(persistent, 42));
    EXPECT_TRUE(remove_ephemeral_session_dir(persistent));
    EXPECT_FALSE(fs::exists("/nonexistent"));
}

TEST_F(EphemeralFolders, CreateRecordRemove)
{
    // The local variable hides the member function of the same name, so the call needs this->.
    auto const request = this->request("s-1");
    ASSERT_TRUE(create_ephemeral_session_dir(request));
    auto const folder = sessions() / "s-1";
    auto const marker = folder / ".vellumkite-ephemeral.json";
    // The comparison is exact, including key order and the absence of spaces. The browser is null
    // until its process id is known.
    EXPECT_EQ(read_text(marker), "{\"runtime\":" + std::to_string(::getpid()) + ",\"browser\":null}");
    // Only the owner may enter the sessions folder, mode 0700. The mask leaves out special bits
    // such as set-group-id, which a parent folder can pass on.
    EXPECT_EQ(fs::status(sessions()).permissions() & fs::perms::all, fs::perms::owner_all);

    // The largest 32-bit value has to be written as an unsigned number; through a signed type it
    // would appear as -1.
    ASSERT_TRUE(record_ephemeral_browser(request, 4294967295u));
    EXPECT_EQ(read_text(marker), "{\"runtime\":" + std::to_string(::getpid()) + ",\"browser\":4294967295}");

    // The folder of a live run (our own) is neither cleaned up nor created over.
    auto again = create_ephemeral_session_dir(request);
    ASSERT_FALSE(again);
    EXPECT_THAT(again.error(), StartsWith("create ephemeral session: "));
    EXPECT_THAT(again.error(), HasSubstr("File exists"));

    ASSERT_TRUE(remove_ephemeral_session_dir(request));
    EXPECT_FALSE(fs::exists(folder));
    // Removing a folder that is already gone succeeds, so a removal can be repeated. The parent
    // folder stays for other sessions.
    EXPECT_TRUE(remove_ephemeral_session_dir(request));
    EXPECT_TRUE(fs::exists(sessions()));
}

TEST_F(EphemeralFolders, CreateReplacesTheFolderOfACrashedRun)
{
    // A dead runtime and no browser mean that nobody uses the folder any more, so a new start may
    // take over the id.
    auto const pid = dead_pid();
    auto const old = make_session("s-1", ("{\"runtime\":" + std::to_string(pid) + ",\"browser\":null}").c_str());
    ASSERT_TRUE(create_ephemeral_session_dir(request("s-1")));
    // The old profile must be gone, not reused: the new session would otherwise inherit its
    // cookies.
    EXPECT_FALSE(fs::exists(old / "user-data" / "Cookies"));
    EXPECT_TRUE(fs::exists(old / ".vellumkite-ephemeral.json"));
}

TEST_F(EphemeralFolders, RemoveDoesNotFollowALinkedSessionFolder)
{
    auto const target = m_home.root() / "precious";
    fs::create_directories(target);
    write_text(target / "keep", "x");
    fs::create_directories(sessions());
    // The link sits exactly where the session folder should be, so a removal that followed it
    // would empty "precious".
    fs::create_directory_symlink(target, sessions() / "s-1");
    ASSERT_TRUE(remove_ephemeral_session_dir(request("s-1")));
    // Uses symlink_status because plain exists follows a link and would report on the target
    // instead.
    EXPECT_FALSE(fs::exists(fs::symlink_status(sessions() / "s-1")));
    EXPECT_TRUE(fs::exists(target / "keep"));
}

TEST_F(EphemeralFolders, CleanupKeepsEveryFolderInDoubt)
{
    auto const dead = std::to_string(dead_pid());
    auto const live = std::to_string(::getpid());
    // A child that keeps running and plays the browser. Its handle must stay in scope until the
    // cleanup is done, so that the process id remains in use.
    auto browser = vk::test::spawn_sleeper();
    ASSERT_TRUE(browser);
    auto const live_browser = std::to_string(browser->pid());

    struct Case {
        char const* name;
        std::string marker; // "-" for no marker
        bool removed;
    };
    // A folder goes only when its marker is one complete JSON object, its runtime is a valid id of
    // a process that is gone, and its browser is null, missing or gone too. White space after the
    // object is allowed, other text is not. The value 4294967296 is one past the 32-bit range; cut
    // down to 32 bits it would become 0, which counts as gone, and the folder would be deleted.
    Case const cases[] = {
        { "dead runtime, no browser", "{\"runtime\":" + dead + ",\"browser\":null}", true },
        { "dead runtime, browser key missing", "{\"runtime\":" + dead + "}", true },
        { "dead runtime, dead browser, trailing space", "{\"runtime\":" + dead + ",\"browser\":" + dead + "}\n ", true },
        { "runtime id 0 counts as gone", "{\"runtime\":0,\"browser\":null}", true },
        { "live runtime", "{\"runtime\":" + live + ",\"browser\":null}", false },
        { "dead runtime, live browser", "{\"runtime\":" + dead + ",\"browser\":" + live_browser + "}", false },
        { "no marker", "-", false },
        { "empty marker", "", false },
        { "marker without runtime", "{\"browser\":null}", false },
        { "runtime negative", "{\"runtime\":-1}", false },
        { "runtime beyond 32 bits", "{\"runtime\":4294967296}", false },
        { "runtime as text", "{\"runtime\":\"" + dead + "\"}", false },
        { "text after the object", "{\"runtime\":" + dead + "}x", false },
        { "marker is an array", "[" + dead + "]", false },
    };
    std::vector<fs::path> folders;
    // Each row gets its own folder, "s0", "s1" and so on, all present at the same time.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        folders.push_back(
            make_session("s" + std::to_string(i), cases[i].marker == "-" ? nullptr : cases[i].marker.c_str()));
    // A plain file in the folder is ignored.
    write_text(sessions() / "stray-file", "x");

    // One call covers every row, so an unreadable marker must neither fail the call nor keep the
    // folders after it from being handled.
    ASSERT_TRUE(cleanup_ephemeral_sessions(sessions()));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(fs::exists(folders[i]), !cases[i].removed);
    }
    EXPECT_TRUE(fs::exists(sessions() / "stray-file"));
}

// At exit, once the runtime has stopped, removals that were still queued are finished: this
// program's folders go unless their browser still runs.
TEST_F(EphemeralFolders, EndingProgramRemovesItsOwnFoldersOfEndedBrowsers)
{
    auto const self = std::to_string(::getpid());
    auto const dead = std::to_string(dead_pid());
    auto browser = vk::test::spawn_sleeper();
    ASSERT_TRUE(browser);
    auto const live_browser = std::to_string(browser->pid());

    // The first three folders name this process as their runtime and differ only in the browser:
    // none, one that has ended, and one still running.
    auto const no_browser = make_session("a", ("{\"runtime\":" + self + ",\"browser\":null}").c_str());
    auto const ended_browser = make_session("b", ("{\"runtime\":" + self + ",\"browser\":" + dead + "}").c_str());
    auto const running_browser
        = make_session("c", ("{\"runtime\":" + self + ",\"browser\":" + live_browser + "}").c_str());
    // Process 1 runs as long as the system or container does, so this folder belongs to a live
    // program other than this one.
    auto const other_program = make_session("d", "{\"runtime\":1,\"browser\":null}");

    // Without the extra argument this process counts as a live runtime like any other, so its
    // folders stay even where the browser has ended.
    ASSERT_TRUE(cleanup_ephemeral_sessions(sessions()));
    EXPECT_TRUE(fs::exists(no_browser));
    EXPECT_TRUE(fs::exists(ended_browser));

    // Now this process's own id no longer protects a folder. The browser is still checked, which
    // keeps "c", and "d" is kept by its live runtime.
    ASSERT_TRUE(cleanup_ephemeral_sessions(sessions(), ThisProgram::Ending));
    EXPECT_FALSE(fs::exists(no_browser));
    EXPECT_FALSE(fs::exists(ended_browser));
    EXPECT_TRUE(fs::exists(running_browser));
    EXPECT_TRUE(fs::exists(other_program));
}

TEST_F(EphemeralFolders, CleanupNeverFollowsOrRemovesLinks)
{
    auto const dead = std::to_string(dead_pid());
    auto const stale = "{\"runtime\":" + dead + ",\"browser\":null}";
    // A stale-looking folder outside, reached through a link inside "ephemeral-sessions".
    auto const target = m_home.root() / "elsewhere" / "victim";
    // The target looks stale in every respect, so only the link itself can be the reason for
    // keeping it.
    fs::create_directories(target);
    write_text(target / ".vellumkite-ephemeral.json", stale);
    write_text(target / "keep", "x");
    fs::create_directories(sessions());
    fs::create_directory_symlink(target, sessions() / "linked");
    // A real stale folder whose marker is a link to a stale marker elsewhere: not read.
    auto const with_linked_marker = make_session("linked-marker", nullptr);
    fs::create_symlink(target / ".vellumkite-ephemeral.json", with_linked_marker / ".vellumkite-ephemeral.json");
    // A stale folder holding a link out: removed, the link's target kept.
    auto const holder = make_session("holder", stale.c_str());
    fs::create_directory_symlink(target, holder / "user-data" / "out");

    ASSERT_TRUE(cleanup_ephemeral_sessions(sessions()));
    // The link is left in place too, not just its target: an entry that is a link is skipped as a
    // whole.
    EXPECT_TRUE(fs::is_symlink(sessions() / "linked"));
    EXPECT_TRUE(fs::exists(target / "keep"));
    // With the linked marker not read, the folder is treated like one without a marker and kept.
    EXPECT_TRUE(fs::exists(with_linked_marker));
    // Deleting the folder removes the link inside it as an entry, without going into the target;
    // the check on "keep" above confirms this.
    EXPECT_FALSE(fs::exists(holder));

    // "ephemeral-sessions" itself as a link: left alone.
    auto const linked_sessions = m_home.root() / "other" / "ephemeral-sessions";
    // Only the parent is created, because the last part of the path has to be free for the link.
    fs::create_directories(linked_sessions.parent_path());
    // Points to the folder that contains "victim", so a cleanup that followed the link would find
    // a stale session there and delete it.
    fs::create_directory_symlink(target.parent_path(), linked_sessions);
    // Skipping the linked folder counts as success, not as an error.
    ASSERT_TRUE(cleanup_ephemeral_sessions(linked_sessions));
    EXPECT_TRUE(fs::exists(target / "keep"));
}

TEST_F(EphemeralFolders, CleanupOfAMissingFolderSucceeds)
{
    // Neither the folder nor its parent exists. Having nothing to clean is a success, so callers
    // need not check for the folder first.
    EXPECT_TRUE(cleanup_ephemeral_sessions(m_home.root() / "nothing" / "ephemeral-sessions"));
}
