/*
 * Runs the file helpers against real files, links, FIFOs and folders, and the path checks against
 * tables of strings. Tests that touch the disk work in their own temporary folder, prepare it with
 * plain standard calls and then look at contents, modes and the full list of names, so that a
 * stray temporary file shows up. Failures are provoked either by the layout on disk or by a hook
 * that makes a chosen step of a replacement fail. Links are planted to show which helpers follow
 * them, which replace them and which refuse them.
 */
#include <vk/core/files.hpp>
#include <vk/test/temp_dir.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace vk::core;
using ::testing::HasSubstr;

namespace {

using TempFolder = vk::test::TempDir;

void write_plain(fs::path const& path, std::string const& text)
{
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the caller goes on.
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> names_in(fs::path const& folder)
{
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().native());
    // Directory order is unspecified, so the names are sorted to be comparable. Hidden files are
    // listed too, which is how leftover temporary files are noticed.
    std::sort(names.begin(), names.end());
    return names;
}

mode_t mode_of(fs::path const& path)
{
    struct stat info { };
    // lstat describes a link itself and not its target. The mask drops the file type and keeps the
    // permission and special bits, so 0100600 becomes 0600.
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

} // namespace

TEST(ReplaceFileAtomically, ReaderNeverSeesAHalfWrittenFile)
{
    TempFolder folder;
    auto const target = folder / "port.json";
    // Different sizes and bytes, so a mix of the two or a truncated copy is always detectable.
    std::string const contents[2] = { std::string(3 * 1024 * 1024, 'a'), std::string(5 * 1024 * 1024, 'b') };
    // The target must exist before the reader starts, since a read of a missing file would count
    // as torn.
    ASSERT_TRUE(replace_file_atomically(target, contents[0]));

    std::atomic<bool> writing { true };
    std::atomic<int> reads { 0 };
    std::atomic<int> torn { 0 };
    std::thread reader([&] {
        // Goes on until at least ten reads are done, so the test still observes something if the
        // writer finishes first.
        while (writing.load() || reads.load() < 10) {
            // The 16 MiB limit lies well above the larger content of 5 MiB, so a refusal for size
            // cannot be mistaken for a torn read.
            auto data = read_file(target, 16 * 1024 * 1024);
            if (!data || (*data != contents[0] && *data != contents[1]))
                ++torn;
            ++reads;
        }
    });
    // Starts with contents[1], because contents[0] is already in place; every round therefore
    // changes both size and bytes.
    for (int round = 1; round <= 24; ++round)
        ASSERT_TRUE(replace_file_atomically(target, contents[round % 2]));
    writing = false;
    reader.join();

    EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
    // After all the replacements the target is the only entry, so no temporary file has stayed
    // behind.
    EXPECT_EQ(names_in(folder.path()), std::vector<std::string> { "port.json" });
    EXPECT_EQ(mode_of(target), 0600u);
}

TEST(ReplaceFileAtomically, ReplacesALinkInsteadOfWritingThroughIt)
{
    TempFolder folder;
    write_plain(folder / "elsewhere", "keep");
    fs::create_symlink(folder / "elsewhere", folder / "target");

    ASSERT_TRUE(replace_file_atomically(folder / "target", "new"));

    // is_symlink looks at the entry itself: the name must now belong to a regular file, with the
    // link gone and its old target untouched.
    EXPECT_FALSE(fs::is_symlink(folder / "target"));
    EXPECT_EQ(*read_file(folder / "target", 100), "new");
    EXPECT_EQ(*read_file(folder / "elsewhere", 100), "keep");
}

TEST(ReplaceFileAtomically, FailureLeavesNoTemporaryFileBehind)
{
    TempFolder folder;
    // Renaming a file over a non-empty folder fails after the temporary file has been written.
    fs::create_directory(folder / "target");
    write_plain(folder / "target" / "inside", "keep");

    auto const result = replace_file_atomically(folder / "target", "data");

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::Io);
    EXPECT_THAT(result.error().message, HasSubstr("target"));
    // The temporary file would be a second name in this listing.
    EXPECT_EQ(names_in(folder.path()), std::vector<std::string> { "target" });
    EXPECT_EQ(*read_file(folder / "target" / "inside", 100), "keep");

    // A missing parent folder fails before anything is created.
    EXPECT_FALSE(replace_file_atomically(folder / "missing" / "file", "data"));
    // The last component is "..", which names no file that could be replaced.
    EXPECT_FALSE(replace_file_atomically(folder / "..", "data"));
}

TEST(ReplaceFileAtomically, FailureAtAnyStepLeavesTheTargetAndNoSibling)
{
    for (auto const step : { ReplaceStep::Create, ReplaceStep::Write, ReplaceStep::Flush, ReplaceStep::Rename }) {
        SCOPED_TRACE(static_cast<int>(step));
        TempFolder folder;
        auto const path = folder / "mcp-connections.json";
        write_plain(path, "old content");
        // The hook is asked at each step: an errno value makes that step fail with it, and nullopt
        // lets it proceed. With step set to Flush, for instance, Create and Write go through
        // first.
        auto const result = replace_file_atomically(path, "new content", 0600, [step](ReplaceStep at) -> std::optional<int> {
            return at == step ? std::optional<int>(ENOSPC) : std::nullopt;
        });
        ASSERT_FALSE(result);
        EXPECT_THAT(result.error().message, HasSubstr("No space left on device"));
        // Whichever step fails, the old content is still whole, because the target's name changes
        // hands only at the rename.
        EXPECT_EQ(*read_file(path, 100), "old content");
        EXPECT_EQ(names_in(folder.path()), std::vector<std::string> { "mcp-connections.json" });
    }
}

// A replacement killed before its rename leaves its temporary file; the clean-up removes exactly
// such files of that name, whatever their random part.
TEST(ReplaceFileAtomically, LeftoversOfAKilledReplacementAreRemovedOnRequest)
{
    TempFolder folder;
    auto const path = folder / "journal";
    write_plain(path, "old");
    write_plain(folder / "other", "other");
    write_plain(folder / ".other.tmp-0123456789abcdef", "another file's");
    write_plain(folder / ".journal.tmp-", "not of the form");
    // At the rename the temporary file is complete: keep a copy of it under a name of the same
    // form, as a kill at that moment would leave it.
    auto const failed = replace_file_atomically(path, "new", 0600, [&](ReplaceStep at) -> std::optional<int> {
        if (at != ReplaceStep::Rename)
            return std::nullopt;
        // The names are collected before the loop body runs, so the link added below does not
        // disturb the iteration.
        for (auto const& name : names_in(folder.path())) {
            // The prefix .journal.tmp- is 13 characters long, so the size check skips the planted
            // file that has nothing after it.
            if (name.starts_with(".journal.tmp-") && name.size() > 13) {
                // Swaps the last 16 characters, the random part, for a fixed value. The prefix
                // stays, so the result is .journal.tmp-0123456789abcdef.
                auto const kept = name.substr(0, name.size() - 16) + "0123456789abcdef";
                // A hard link is a second name for the same file, so it survives when the failed
                // replacement removes its own temporary name.
                EXPECT_EQ(::link((folder / name).c_str(), (folder / kept).c_str()), 0) << name;
            }
        }
        // Fails the rename, so the old target stays and the function takes its error path.
        return EIO;
    });
    ASSERT_FALSE(failed);
    // The four planted files and the kept link; the replacement's own temporary file is already
    // gone.
    ASSERT_EQ(names_in(folder.path()).size(), 5u);

    ASSERT_TRUE(remove_replacement_leftovers(path));
    // Only the kept link is removed: the file without a random part and the one belonging to
    // "other" do not match.
    EXPECT_EQ(names_in(folder.path()),
        (std::vector<std::string> { ".journal.tmp-", ".other.tmp-0123456789abcdef", "journal", "other" }));
    EXPECT_EQ(*read_file(path, 100), "old");
    // Having nothing to remove is a success, so the clean-up can be repeated.
    EXPECT_TRUE(remove_replacement_leftovers(path));
}

TEST(ReadFile, RefusesAFinalLinkAndAnythingButARegularFileWhenAsked)
{
    TempFolder folder;
    write_plain(folder / "real", "content");
    fs::create_symlink(folder / "real", folder / "link");
    ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);

    // Without the extra argument a final link is followed.
    EXPECT_EQ(*read_file(folder / "link", 100), "content");
    auto const link = read_file(folder / "link", 100, FinalLink::Refuse);
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().kind, ErrorKind::Unsafe);
    // A FIFO would block a plain open; the careful reader neither blocks nor reads it.
    auto const fifo = read_file(folder / "fifo", 100, FinalLink::Refuse);
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error().kind, ErrorKind::Unsafe);
    EXPECT_EQ(*read_file(folder / "real", 100, FinalLink::Refuse), "content");
    // A missing file keeps its own error kind under Refuse, so callers can still tell absence from
    // a refused entry.
    EXPECT_EQ(read_file(folder / "missing", 100, FinalLink::Refuse).error().kind, ErrorKind::NotFound);
}

TEST(WritePrivateFile, TruncatesToPrivateModeAndNeverWritesThroughALink)
{
    TempFolder folder;
    // Longer than the new text, so without truncation 97 of the old bytes would remain after
    // "new".
    write_plain(folder / "old", std::string(100, 'x'));
    ::chmod((folder / "old").c_str(), 0644);
    ASSERT_TRUE(write_private_file(folder / "old", "new"));
    EXPECT_EQ(*read_file(folder / "old", 100), "new");
    // The file existed with mode 0644, so passing a mode at creation would not be enough; it has
    // to be tightened on the existing file.
    EXPECT_EQ(mode_of(folder / "old"), 0600u);

    ASSERT_TRUE(write_private_file(folder / "fresh", ""));
    EXPECT_EQ(mode_of(folder / "fresh"), 0600u);

    write_plain(folder / "elsewhere", "keep");
    fs::create_symlink(folder / "elsewhere", folder / "link");
    // Unlike the atomic replacement, which swaps the link for a file, this writer fails when the
    // final component is a link.
    EXPECT_FALSE(write_private_file(folder / "link", "planted"));
    EXPECT_EQ(*read_file(folder / "elsewhere", 100), "keep");
}

TEST(CreatePrivateDir, CreatesEachMissingFolderPrivateAndAcceptsExistingOnes)
{
    TempFolder folder;
    fs::create_directory(folder / "existing");
    ::chmod((folder / "existing").c_str(), 0755);
    // The mask is 0277, under which a plain mkdir with 0700 yields 0500, so the expected 0700 has
    // to be set explicitly. The umask belongs to the whole process and is restored before the
    // first assertion that can leave the test.
    mode_t const old_umask = ::umask(0077 | 0200); // takes away an owner bit too
    // The trailing slash leaves an empty last component, which must not count as another folder to
    // create.
    auto const result = create_private_dir(folder / "existing" / "a" / "b" / "c/");
    ::umask(old_umask);

    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(mode_of(folder / "existing"), 0755u); // not ours to change
    for (char const* path : { "existing/a", "existing/a/b", "existing/a/b/c" })
        EXPECT_EQ(mode_of(folder.path() / path), 0700u) << path;
    // When the whole path exists already, the call succeeds.
    EXPECT_TRUE(create_private_dir(folder / "existing" / "a" / "b"));
}

TEST(CreatePrivateDir, RefusesAFileInTheWay)
{
    TempFolder folder;
    write_plain(folder / "file", "x");
    // A regular file stands where a parent folder is needed, so nothing can be created below it;
    // the message has to name the path.
    auto const result = create_private_dir(folder / "file" / "sub");
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().message, HasSubstr("file"));
    EXPECT_FALSE(create_private_dir(""));
}

TEST(RemoveTree, RemovesEverythingBelowButNeverFollowsLinks)
{
    TempFolder folder;
    // Lies next to the tree and not in it; it can only be damaged by following one of the links
    // planted below.
    auto const outside = folder / "outside";
    fs::create_directories(outside / "deep");
    write_plain(outside / "deep" / "precious", "keep");

    auto const tree = folder / "tree";
    fs::create_directories(tree / "a" / "b" / "c");
    write_plain(tree / "a" / "b" / "c" / "file", "x");
    write_plain(tree / "top", "x");
    ::mkfifo((tree / "a" / "fifo").c_str(), 0600);
    fs::create_directory_symlink(outside, tree / "a" / "link-to-folder");
    fs::create_symlink(outside / "deep" / "precious", tree / "link-to-file");
    // The target does not exist, so a removal that looked through the link would find nothing and
    // leave the link in the way.
    fs::create_symlink(folder / "nowhere", tree / "a" / "b" / "dangling");

    auto const result = remove_tree(tree);

    ASSERT_TRUE(result) << result.error().message;
    // symlink_status examines the entry itself and does not follow it, so a link left under this
    // name would count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_EQ(*read_file(outside / "deep" / "precious", 100), "keep");
}

TEST(RemoveTree, RemovesALinkAtTheRootAsALink)
{
    TempFolder folder;
    fs::create_directory(folder / "target");
    write_plain(folder / "target" / "file", "keep");

    // With a trailing slash too: the slash must not turn the link into its target.
    for (std::string const& path : { (folder / "link").native() + "/", (folder / "link").native() }) {
        SCOPED_TRACE(path);
        // Each round makes the link anew, which throws if the previous round has not removed it.
        fs::create_directory_symlink(folder / "target", folder / "link");
        ASSERT_TRUE(remove_tree(path));
        EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "link")));
        EXPECT_EQ(*read_file(folder / "target" / "file", 100), "keep");
    }
}

TEST(RemoveTree, AcceptsMissingPathsAndRefusesPathsWithoutAName)
{
    TempFolder folder;
    // A missing path already is in the wanted state and counts as success, even when its parent is
    // missing too.
    EXPECT_TRUE(remove_tree(folder / "missing"));
    EXPECT_TRUE(remove_tree(folder / "missing" / "deeper"));
    write_plain(folder / "plain", "x");
    // The root of the removal may be a plain file as well as a folder.
    EXPECT_TRUE(remove_tree(folder / "plain"));
    EXPECT_FALSE(fs::exists(folder / "plain"));

    // These are empty, consist of slashes, or end in "." or "..", so none names an entry that
    // could be removed from its parent. They must be refused before anything is deleted.
    for (char const* path : { "/", "", "//", "/tmp/.", "/tmp/..", "." }) {
        SCOPED_TRACE(path);
        auto const result = remove_tree(path);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, ErrorKind::InvalidInput);
    }
}

TEST(ReadFile, ChecksTheLimitBeforeReading)
{
    TempFolder folder;
    write_plain(folder / "hundred", std::string(100, 'z'));

    // The limit is inclusive: 100 bytes fit a limit of 100 and are too large for 99.
    EXPECT_EQ(read_file(folder / "hundred", 100)->size(), 100u);
    EXPECT_EQ(read_file(folder / "hundred", 99).error().kind, ErrorKind::TooLarge);
    EXPECT_EQ(read_file(folder / "missing", 100).error().kind, ErrorKind::NotFound);
    EXPECT_EQ(read_file(folder.path(), 100).error().kind, ErrorKind::InvalidInput);
    write_plain(folder / "empty", "");
    // An empty file fits even a limit of 0.
    EXPECT_EQ(*read_file(folder / "empty", 0), "");

    // /proc reports size 0: the limit must hold while reading.
    EXPECT_EQ(read_file("/proc/self/status", 10).error().kind, ErrorKind::TooLarge);
    // The reported size of 0 must not be taken as the length either: with a generous limit the
    // text has to arrive, including a field that comes well after its start.
    auto const status = read_file("/proc/self/status", 1024 * 1024);
    ASSERT_TRUE(status);
    EXPECT_THAT(*status, HasSubstr("SigBlk:"));
}

TEST(PathChecks, NormalisedAbsolute)
{
    struct Case {
        char const* path;
        bool expected;
    };
    // The root is the one path that may end in a slash. Elsewhere an empty, "." or ".." component
    // makes a path unnormalised, while names such as "..d" and ".e" merely begin with dots.
    Case const cases[] = {
        { "/", true },
        { "/a", true },
        { "/a/b.c/..d/.e", true },
        { "", false },
        { ".", false },
        { "..", false },
        { "a/b", false },
        { "a", false },
        { "/a/", false },
        { "//", false },
        { "//a", false },
        { "/a//b", false },
        { "/a/./b", false },
        { "/a/../b", false },
        { "/a/..", false },
        { "/.", false },
        { "/..", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(is_normalised_absolute(c.path), c.expected) << '"' << c.path << '"';
    // The explicit length keeps the NUL in the view; without it the view would be "/a", which is
    // accepted.
    EXPECT_FALSE(is_normalised_absolute(std::string_view("/a\0b", 4)));
}

TEST(PathChecks, InsideComparesWholeComponents)
{
    struct Case {
        char const* path;
        char const* folder;
        bool expected;
    };
    // "/a/bc" begins with the text "/a/b", but the next character is not a slash, so it is a
    // sibling. A folder is not inside itself. Unnormalised input is refused on either side:
    // "/a/b/../../etc" has the right prefix and yet leads to /etc.
    Case const cases[] = {
        { "/a/b/c", "/a/b", true },
        { "/a/b/c/d", "/a/b", true },
        { "/a", "/", true },
        { "/a/bc", "/a/b", false },
        { "/a/b", "/a/b", false },
        { "/a", "/a/b", false },
        { "/", "/", false },
        { "/a/b/../../etc", "/a/b", false },
        { "/a/b/./c", "/a/b", false },
        { "/a/b/c", "/a/b/", false },
        { "/a/b/", "/a", false },
        { "a/b/c", "a/b", false },
        { "/a/b//c", "/a/b", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(is_inside(c.path, c.folder), c.expected) << c.path << " in " << c.folder;
}

TEST(PathChecks, SingleComponent)
{
    struct Case {
        std::string_view id;
        bool expected;
    };
    // Only "." and ".." have a special meaning, so "..." is an ordinary name. The last row needs
    // its length of 3, since a view of the plain literal would stop at the NUL and see just "a".
    Case const cases[] = {
        { "account-1", true },
        { ".hidden", true },
        { "...", true },
        { "", false },
        { ".", false },
        { "..", false },
        { "a/b", false },
        { "/", false },
        { "a/", false },
        { std::string_view("a\0b", 3), false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(is_single_component(c.id), c.expected) << '"' << c.id << '"';
}
