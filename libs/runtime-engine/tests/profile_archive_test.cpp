/*
 * Checks how a browser profile folder is turned into a gzip-compressed tar archive and back,
 * together with the path and digest rules behind it. Most of the packing tests build a real folder
 * in a TempDir, pack it through Packer, and then either read the entry names back with entry_names
 * or compare the error with a fixed message. Packer records the waits between attempts, so a test
 * can tell a retried failure from one reported at once. Limits and the after_open hook are set on
 * its options before pack is called; the hook lets a test change files in the middle of a copy.
 */
#include "archive_fixture.hpp"

#include <vk/engine/profile_sync/profile_archive.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace vk::engine {
namespace {

using namespace vk::engine::testing;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
namespace msg = archive_messages;

// The answer depends on the path text and the folder flag alone; nothing here exists on disk. A
// name counts only as the right kind: "Default/Cookies" is synced as a file and refused as a
// folder, "Default/Network" the other way round.
TEST(IsSyncedPath, FollowsTheKeepList)
{
    struct Case {
        char const* path;
        bool folder;
        bool synced;
    };
    // "Profile " must be followed by digits only, at least one: "Profile 12" passes, "Profile "
    // and "Profile 1a" do not. A yes for a folder does not cover its contents: "Default" is
    // synced, "Default/Preferences" is not.
    Case const cases[] = {
        { "vellumkite-cookies.json", false, true },
        { "vellumkite-cookies.json", true, false },
        { "Default", true, true },
        { "Default", false, false },
        { "Profile 1", true, true },
        { "Profile 12", true, true },
        { "Profile ", true, false },
        { "Profile", true, false },
        { "Profile a", true, false },
        { "Profile 1a", true, false },
        { "default", true, false },
        { "Default/Network", true, true },
        { "Default/Network", false, false },
        { "Default/Local Storage", true, true },
        { "Default/Local Storage", false, false },
        { "Default/Local Storage/leveldb", true, true },
        { "Default/Local Storage/leveldb/000003.log", false, true },
        { "Default/IndexedDB", true, true },
        { "Default/IndexedDB/https_x_0.indexeddb.leveldb/CURRENT", false, true },
        { "Default/Cookies", false, true },
        { "Default/Cookies-journal", false, true },
        { "Default/Cookies-wal", false, true },
        { "Default/Cookies-shm", false, true },
        { "Default/Cookies", true, false },
        { "Default/cookies", false, false },
        { "Profile 3/Network/Cookies-wal", false, true },
        { "Default/Network/Cookies", true, false },
        { "Default/Network/Other", false, false },
        { "Default/Preferences", false, false },
        { "Default/Local Storagex", true, false },
        { "Profile/Cookies", false, false },
        { "Profile a/Cookies", false, false },
        { "default/Cookies", false, false },
        { "Other/Cookies", false, false },
    };
    for (auto const& c : cases) {
        // The same path appears with both kinds and opposite answers, so the trace names the kind
        // too.
        SCOPED_TRACE(std::string(c.path) + (c.folder ? " (folder)" : " (file)"));
        EXPECT_EQ(is_synced_path(c.path, c.folder), c.synced);
    }
}

// Cache folder names match as a whole path component at any depth and in any letter case, so
// "CACHE" is excluded and "Default/Caches" is not. Model stores and instance files count only at
// the top of the profile, and "singletonLock" shows that the instance names are case-sensitive. A
// backslash separates components too, as in "Default\\Cache\\x".
TEST(IsExcludedPath, CachesModelStoresAndInstanceFiles)
{
    struct Case {
        char const* path;
        bool excluded;
    };
    Case const cases[] = {
        { "Default/Cache/data_1", true },
        { "Default/Code Cache/js/x", true },
        { "Default/IndexedDB/x/GPUCache/y", true },
        { "Default/DawnCache", true },
        { "Default/dawnwebgpucache", true },
        { "Default/GraphiteDawnCache/x", true },
        { "Default/DawnGraphiteCache", true },
        { "Default/ShaderCache", true },
        { "Default\\Cache\\x", true },
        { "CACHE", true },
        { "Default/Caches", false },
        { "Default/Cache2", false },
        { "optimization_guide_model_store/x", true },
        { "OptimizationGuideModelsManifest", true },
        { "Default/optimization_guide_model_store", false },
        { "SingletonLock", true },
        { "SingletonCookie", true },
        { "Singleton", true },
        { "singletonLock", false },
        { "Default/SingletonLock", false },
        { "DevToolsActivePort", true },
        { "Default/DevToolsActivePort", false },
        { "devtoolsactiveport", false },
        { "Default/Cookies", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(is_excluded_path(c.path), c.excluded);
    }
}

// A path must be relative, with non-empty components other than "." and "..", and without a colon,
// backslash or zero byte. Exclusion applies on top of that: "Default/Cache/x" is well formed and
// still refused. "Default/..." passes because three dots are an ordinary name.
TEST(IsValidArchivePath, RefusesAnythingButPlainRelativeNames)
{
    struct Case {
        // A std::string, because one case has a zero byte inside it. Its explicit length 16 counts
        // "Default/Coo" (11), the zero byte and "kies" (4); read as a C string it would end after
        // "Default/Coo" and test nothing.
        std::string path;
        bool valid;
    };
    Case const cases[] = {
        { "Default/Cookies", true },
        { "a", true },
        { "Default/Local Storage/leveldb/000003.log", true },
        { "", false },
        { "/Default/Cookies", false },
        { "Default//Cookies", false },
        { "Default/Cookies/", false },
        { "./Default", false },
        { "Default/./Cookies", false },
        { "Default/../Cookies", false },
        { "..", false },
        { "C:/x", false },
        { "Default\\Cookies", false },
        { std::string("Default/Coo\0kies", 16), false },
        { "Default/Cache/x", false },
        { "SingletonLock", false },
        { "Default/...", true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(is_valid_archive_path(c.path), c.valid);
    }
}

TEST(DigestText, FormatsAndValidates)
{
    // An empty input has a digest like any other; this is the well-known SHA-256 of zero bytes.
    EXPECT_EQ(sha256_digest_text({}), "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    auto const abc = bytes_of("abc");
    auto const digest = sha256_digest_text(abc);
    EXPECT_EQ(digest, "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_TRUE(is_valid_digest_text(digest));

    std::string upper = digest;
    upper[10] = 'A';
    // A valid text is 71 characters: the 7 of "sha256:" and 64 lower-case hex digits. Index 10 is
    // the fourth digit, so the first case differs only by a capital letter. The others are one
    // digit short, one digit long, wrong in the prefix's case, wrong in its separator, and of the
    // right length but with a "g" at the end.
    std::string const cases[] = { upper, digest.substr(0, 70), digest + "0", "SHA256:" + digest.substr(7),
        "sha256-" + digest.substr(7), digest.substr(0, 70) + "g" };
    for (auto const& text : cases) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(is_valid_digest_text(text));
    }
}

// A missing file is worded as a change during packing, since the walk may have listed it before it
// vanished. Other errors keep the plain system text and number.
TEST(PackIoErrorText, NotFoundReadsAsAChange)
{
    EXPECT_EQ(pack_io_error_text(ENOENT), "浏览器文件在打包期间发生变化: No such file or directory (os error 2)");
    EXPECT_EQ(pack_io_error_text(EACCES), "Permission denied (os error 13)");
    // An error code from the standard library must read the same as the raw errno value.
    EXPECT_EQ(pack_io_error_text(std::make_error_code(std::errc::no_such_file_or_directory)),
        pack_io_error_text(ENOENT));
}

// Packs with waits recorded instead of slept.
struct Packer {
    // One entry for each retry, so an empty list means the first attempt settled the result.
    // Nothing clears it between calls to pack.
    std::vector<std::chrono::milliseconds> waits;
    PackOptions options;
    Packer()
    {
        // The callback holds this Packer's address, so a Packer must stay where it was built: a
        // copy would still record its waits in the original.
        options.sleep = [this](std::chrono::milliseconds wait) { waits.push_back(wait); };
    }
    MessageResult<ArchiveBytes> pack(fs::path const& profile) { return pack_profile_archive(profile, options); }
};

// Returns the paths in archive order, which lets tests check the order as well as the set. The end
// of the archive and a read error both stop the loop.
std::vector<std::string> entry_names(ArchiveBytes const& archive)
{
    struct StringSource final : tar::Source {
        std::string data;
        std::size_t offset = 0;
        MessageResult<std::size_t> read(std::span<std::uint8_t> buffer) override
        {
            // The offset never passes the end of the data, so the subtraction cannot wrap. Once
            // everything is handed out, n is 0, which tells the reader that the stream has ended.
            auto const n = std::min(buffer.size(), data.size() - offset);
            std::memcpy(buffer.data(), data.data() + offset, n);
            offset += n;
            return n;
        }
    } source;
    source.data = gunzip(archive);
    tar::Reader reader(source);
    std::vector<std::string> names;
    for (;;) {
        auto entry = reader.next();
        if (!entry || !*entry)
            break;
        names.push_back((*entry)->path);
    }
    return names;
}

// Wanted and unwanted files are mixed in one profile, and the archive must hold the first group
// and nothing else. The result is checked twice: by its entry names, then by unpacking it and
// comparing every file.
TEST(PackProfileArchive, PacksExactlyTheSyncedFilesInPathOrder)
{
    TempDir profile;
    TempDir outside;
    write_file(outside / "secret/Cookies", "outside");
    std::string const synced[] = {
        "Default/Cookies",
        "Default/Cookies-journal",
        "Default/IndexedDB/https_a_0.indexeddb.leveldb/000003.log",
        "Default/IndexedDB/https_a_0.indexeddb.leveldb/CURRENT",
        "Default/Local Storage/leveldb/000003.log",
        "Default/Local Storage/leveldb/MANIFEST-000001",
        "Default/Network/Cookies",
        "Default/Network/Cookies-wal",
        "Profile 3/Network/Cookies-wal",
        "Profile 3/Local Storage/leveldb/\xc3\xa9t\xc3\xa9.ldb",
        "vellumkite-cookies.json",
    };
    // Some of these lie inside synced folders and are dropped as caches, like
    // "Default/IndexedDB/x/GPUCache/y"; others are simply not on the keep list.
    // "vellumkite-cookies.json.tmp" checks that the cookie file's name is matched whole.
    std::string const unsynced[] = {
        "Default/Cache/data_1",
        "Default/Code Cache/js/x",
        "Default/IndexedDB/x/GPUCache/y",
        "Default/Preferences",
        "Default/Network/Network Persistent State",
        "Profile/Cookies",
        "Profile a/Cookies",
        "default/Cookies",
        "Local State",
        "SingletonLock",
        "DevToolsActivePort",
        "vellumkite-cookies.json.tmp",
    };
    // Each file's content carries its own path, so contents stored under the wrong name would show
    // after unpacking.
    for (auto const& path : synced)
        write_file(profile / path, "content of " + path);
    for (auto const& path : unsynced)
        write_file(profile / path, "noise");
    // A link where a synced folder would be is skipped with everything it points to, and a
    // named pipe in a synced folder is skipped rather than read (which would hang the pack).
    fs::create_directory_symlink(outside / "secret", profile / "Profile 3/IndexedDB");
    // A link to a single file is skipped as well, even though its name is one that would be
    // synced.
    fs::create_symlink(outside / "secret/Cookies", profile / "Profile 3/Cookies");
    ASSERT_EQ(::mkfifo((profile / "Default/Local Storage/leveldb/LOCK").c_str(), 0600), 0);

    Packer packer;
    auto archive = packer.pack(profile.path());
    ASSERT_TRUE(archive) << archive.error();
    std::vector<std::string> expected(std::begin(synced), std::end(synced));
    // The list above is grouped for reading: "Profile 3/Network" stands before "Profile 3/Local
    // Storage", but 'L' sorts before 'N'.
    std::sort(expected.begin(), expected.end());
    EXPECT_THAT(entry_names(*archive), ElementsAreArray(expected));
    // Skipped links and pipes do not count as changes, so no retry happens.
    EXPECT_TRUE(packer.waits.empty());

    TempDir restored;
    auto unpacked = unpack_profile_archive(*archive, restored / "staging");
    ASSERT_TRUE(unpacked) << unpacked.error();
    EXPECT_THAT(list_tree(restored / "staging"), ElementsAreArray(expected));
    for (auto const& path : synced)
        EXPECT_EQ(read_file(restored / "staging" / path), "content of " + path);
}

// Both names are on the keep list but have the wrong kind here. They are passed over without an
// error, and the result is a valid archive with no entries.
TEST(PackProfileArchive, TopLevelNamesOnlyCountAsTheRightKind)
{
    TempDir profile;
    write_file(profile / "Default", "a file named like the profile folder");
    write_file(profile / "vellumkite-cookies.json/inner", "a folder named like the cookie file");
    Packer packer;
    auto archive = packer.pack(profile.path());
    ASSERT_TRUE(archive) << archive.error();
    EXPECT_TRUE(entry_names(*archive).empty());
}

TEST(PackProfileArchive, EmptyProfileIsTwoZeroBlocksAndUnpacksToNothing)
{
    TempDir profile;
    Packer packer;
    auto archive = packer.pack(profile.path());
    ASSERT_TRUE(archive) << archive.error();
    // A tar stream ends with two zero blocks of 512 bytes, and with no files those 1024 bytes are
    // all there is.
    EXPECT_EQ(gunzip(*archive), std::string(1024, '\0'));
    // The minimal gzip header: no name, modification time 0, no extra flags, OS "Unix".
    ASSERT_GE(archive->size(), 10u);
    // With the modification time fixed at 0, the header does not vary with the moment of packing.
    EXPECT_THAT(std::vector<std::uint8_t>(archive->begin(), archive->begin() + 10),
        ElementsAre(0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3));

    TempDir restored;
    ASSERT_TRUE(unpack_profile_archive(*archive, restored / "staging"));
    EXPECT_TRUE(list_tree(restored.path()).empty());
}

// Paths are compared whole, as unsigned bytes. "a b" comes before "a/b" because a space (0x20) is
// below '/' (0x2f); sorting each folder's names separately would visit folder "a" first and
// reverse them. "B" (0x42) precedes "a" (0x61), and "\xc3\xa9" comes after "z" (0x7a), where
// signed characters would put it first.
TEST(PackProfileArchive, OrdersEntriesBytewise)
{
    TempDir profile;
    std::string const names[] = { "Default/Local Storage/b", "Default/Local Storage/B", "Default/Local Storage/a b",
        "Default/Local Storage/a/b", "Default/Local Storage/\xc3\xa9",
        "Default/Local Storage/z", "Default/Cookies-journal", "Default/Cookies" };
    for (auto const& name : names)
        write_file(profile / name, name);
    Packer packer;
    auto archive = packer.pack(profile.path());
    ASSERT_TRUE(archive) << archive.error();
    EXPECT_THAT(entry_names(*archive),
        ElementsAre("Default/Cookies", "Default/Cookies-journal", "Default/Local Storage/B",
            "Default/Local Storage/a b", "Default/Local Storage/a/b", "Default/Local Storage/b",
            "Default/Local Storage/z", "Default/Local Storage/\xc3\xa9"));
}

// One bad name fails the whole pack, even beside a good "Default/Cookies". The text check comes
// before the keep list: "\xff" at the top of the profile would not be synced, yet it still stops
// the walk.
TEST(PackProfileArchive, WalkFailsOnNamesThatAreNotTextOrBreakThePathRule)
{
    struct Case {
        char const* name;
        char const* path;
        std::string_view message;
    };
    Case const cases[] = {
        { "not UTF-8, even where it would be skipped", "\xff", msg::path_not_text },
        { "not UTF-8 in a synced folder", "Default/IndexedDB/\xc3", msg::path_not_text },
        { "colon in a synced name", "Default/IndexedDB/a:b", msg::path_invalid },
        { "backslash in a synced name", "Default/IndexedDB/a\\b", msg::path_invalid },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir profile;
        write_file(profile / "Default/Cookies", "x");
        write_file(profile / c.path, "x");
        Packer packer;
        auto archive = packer.pack(profile.path());
        ASSERT_FALSE(archive);
        EXPECT_EQ(archive.error(), c.message);
        // A bad name is reported at once, without waiting for a retry.
        EXPECT_TRUE(packer.waits.empty());
    }
}

// Files are packed while the walk goes on; a failure of the walk is still the one reported, even
// where a file met earlier in path order has already failed to pack (and no retry follows).
TEST(PackProfileArchive, AWalkFailureComesBeforeAFailureToPack)
{
    struct Case {
        char const* name;
        char const* late_path; // sorts after "Default/Cookies"
        ArchiveLimits limits;
        bool cookies_change; // "Default/Cookies" grows while it is copied
        std::string_view message;
    };
    // In each case "Default/Cookies", with 5000 bytes, already fails by itself: it exceeds 10
    // content bytes, changes while copied, or exceeds a 1000-byte stream. The walk's own failure
    // must win all the same. In the last case that failure is the third file, since Cookies,
    // Cookies-journal and "x" are one more than max_files = 2.
    Case const cases[] = {
        { "content over, then a name that is not text", "Default/Local Storage/\xff", { .max_content_bytes = 10 },
            false, msg::path_not_text },
        { "a file changes, then a name that breaks the path rule", "Default/Local Storage/a:b", {}, true,
            msg::path_invalid },
        { "tar stream over, then one file too many", "Default/Local Storage/x",
            { .max_files = 2, .max_stream_bytes = 1000 }, false, msg::too_many_files },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir profile;
        write_file(profile / "Default/Cookies", std::string(5000, 'c'));
        write_file(profile / "Default/Cookies-journal", "j");
        write_file(profile / c.late_path, "x");
        Packer packer;
        packer.options.limits = c.limits;
        // Runs once a file is open, so the added bytes arrive during the copy.
        packer.options.after_open = [&](ProfileFile const& file) {
            if (c.cookies_change && file.relative_path == "Default/Cookies")
                std::ofstream(file.full_path, std::ios::app) << "more";
        };
        auto archive = packer.pack(profile.path());
        ASSERT_FALSE(archive);
        EXPECT_EQ(archive.error(), c.message);
        EXPECT_TRUE(packer.waits.empty());
    }
}

// Of two failures of the walk, the one reported is the first met visiting each folder's entries in
// the order the system lists them, whatever their path order.
TEST(PackProfileArchive, ReportsTheWalkFailureFirstInListingOrder)
{
    // Sorts after the "a...:b" name and fails with a different message, so the message shows which
    // of the two was met first.
    std::string const not_text = "zz\xff";
    // The listing order belongs to the file system and cannot be set from here. The test tries new
    // names and both creation orders until the name that sorts later is listed first.
    for (int attempt = 0; attempt < 64; ++attempt) {
        TempDir profile;
        auto const folder = profile / "Default/IndexedDB";
        std::string const invalid = "a" + std::to_string(attempt) + ":b"; // sorts first
        // Both creation orders, for file systems that list in creation order or against it.
        if (attempt % 2 == 0) {
            write_file(folder / not_text, "x");
            write_file(folder / invalid, "x");
        } else {
            write_file(folder / invalid, "x");
            write_file(folder / not_text, "x");
        }
        std::vector<std::string> listed;
        // Reads the folder directly to learn the order the walk will meet; nothing changes the
        // folder in between. The "." and ".." entries do no harm, as only the two names are looked
        // up.
        DIR* dir = ::opendir(folder.c_str());
        ASSERT_NE(dir, nullptr);
        while (dirent const* entry = ::readdir(dir))
            listed.emplace_back(entry->d_name);
        ::closedir(dir);
        auto const position = [&](std::string const& name) { return std::find(listed.begin(), listed.end(), name); };
        if (position(invalid) < position(not_text))
            continue; // listed in path order: no difference to see
        Packer packer;
        auto archive = packer.pack(profile.path());
        ASSERT_FALSE(archive);
        // The colon name would win in path order, so this message proves that listing order
        // decides.
        EXPECT_EQ(archive.error(), msg::path_not_text);
        // One folder listed against path order is enough to prove the rule.
        return;
    }
    // If that order never came up, the rule was not tested, so the test must not pass.
    FAIL() << "the file system never listed the later name first";
}

// Each limit is inclusive: a value exactly at it packs, and one more file or byte fails without a
// retry.
TEST(PackProfileArchive, EnforcesItsLimits)
{
    struct Case {
        char const* name;
        int files;
        std::size_t file_size;
        ArchiveLimits limits;
        std::string_view message; // empty: packs
    };
    // Four files of 25 bytes hold 100 content bytes, so a limit of 100 packs and 99 does not. In
    // the stream, each file takes a 512-byte header and one padded 512-byte block: 4 x 1024 + 1024
    // = 5120.
    Case const cases[] = {
        { "files at the limit", 3, 10, { .max_files = 3 }, {} },
        { "one file over", 4, 10, { .max_files = 3 }, msg::too_many_files },
        { "content at the limit", 4, 25, { .max_content_bytes = 100 }, {} },
        { "content one byte over", 4, 25, { .max_content_bytes = 99 }, msg::content_too_large },
        // 4 x (header + one content block) + 2 end blocks.
        { "stream at the limit", 4, 25, { .max_stream_bytes = 5120 }, {} },
        { "stream one byte short", 4, 25, { .max_stream_bytes = 5119 }, msg::archive_too_large },
        { "compressed output over", 4, 25, { .max_archive_bytes = 40 }, msg::archive_too_large },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir profile;
        for (int i = 0; i < c.files; ++i)
            write_file(profile / ("Default/Local Storage/f" + std::to_string(i)), std::string(c.file_size, 'a' + i));
        Packer packer;
        packer.options.limits = c.limits;
        auto archive = packer.pack(profile.path());
        if (c.message.empty()) {
            ASSERT_TRUE(archive) << archive.error();
            // The formula holds because 10 or 25 bytes fit in one content block. Three files give
            // 512 x 8 = 4096 bytes, four give 512 x 10 = 5120.
            EXPECT_EQ(gunzip(*archive).size(), 512u * (2u * static_cast<unsigned>(c.files) + 2u));
        } else {
            ASSERT_FALSE(archive);
            EXPECT_EQ(archive.error(), c.message);
            EXPECT_TRUE(packer.waits.empty());
        }
    }
}

TEST(PackProfileArchive, CompressedOutputMayReachItsBoundExactly)
{
    TempDir profile;
    write_file(profile / "Default/Cookies", std::string(3000, 'c'));
    Packer packer;
    auto archive = packer.pack(profile.path());
    ASSERT_TRUE(archive);
    // The first pack measures the compressed size, which then becomes the limit. This relies on an
    // unchanged profile packing to the same length each time.
    packer.options.limits.max_archive_bytes = archive->size();
    EXPECT_TRUE(packer.pack(profile.path()));
    packer.options.limits.max_archive_bytes = archive->size() - 1;
    auto refused = packer.pack(profile.path());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), msg::archive_too_large);
}

// A missing profile folder is treated like a file that vanished: it is tried again, and the
// system's error is returned when the attempts run out.
TEST(PackProfileArchive, MissingProfileFailsAfterFiveAttempts)
{
    TempDir parent;
    Packer packer;
    auto archive = packer.pack(parent / "gone");
    ASSERT_FALSE(archive);
    EXPECT_EQ(archive.error(), "浏览器文件在打包期间发生变化: No such file or directory (os error 2)");
    using std::chrono::milliseconds;
    // Five attempts have four gaps between them. The wait doubles from 100 to 800 milliseconds,
    // 1.5 seconds in all, and none follows the last attempt.
    EXPECT_THAT(packer.waits, ElementsAre(milliseconds(100), milliseconds(200), milliseconds(400), milliseconds(800)));
}

// A file that changes during its copy makes the whole pack start again after a wait. The cases
// cover a change in size either way, a change of time alone, and a file that never settles.
TEST(PackProfileArchive, FileChangingWhileCopiedIsRetried)
{
    struct Case {
        char const* name;
        int changes; // attempts during which the file changes
        void (*change)(fs::path const&);
        std::size_t expected_waits;
        bool packs;
    };
    // The plus sign turns a lambda without captures into the plain function pointer that Case
    // stores.
    auto grow = +[](fs::path const& path) { std::ofstream(path, std::ios::app) << "more"; };
    auto shrink = +[](fs::path const& path) { fs::resize_file(path, 1); };
    // Size and content stay the same, so only the modification time can give the change away. The
    // counter makes each call set a new time; setting the same one twice would leave nothing to
    // notice on the second attempt.
    auto touch = +[](fs::path const& path) {
        static long nanoseconds = 0;
        set_mtime(path, 1'700'000'000, ++nanoseconds);
    };
    // Each changed attempt costs one wait while attempts remain. The 100 changes outlast all five
    // attempts, so the last case ends with four waits and an error.
    Case const cases[] = {
        { "grows once", 1, grow, 1, true },
        { "shrinks once", 1, shrink, 1, true },
        { "only its time changes", 2, touch, 2, true },
        { "keeps growing", 100, grow, 4, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir profile;
        write_file(profile / "Default/Cookies", std::string(5000, 'x'));
        write_file(profile / "Default/Cookies-journal", "j");
        Packer packer;
        int changes_left = c.changes;
        packer.options.after_open = [&](ProfileFile const& file) {
            // The path is tested first, so opening "Default/Cookies-journal" does not use up a
            // change.
            if (file.relative_path == "Default/Cookies" && changes_left-- > 0)
                c.change(file.full_path);
        };
        auto archive = packer.pack(profile.path());
        EXPECT_EQ(packer.waits.size(), c.expected_waits);
        if (!c.packs) {
            ASSERT_FALSE(archive);
            EXPECT_EQ(archive.error(), msg::file_changed);
            continue;
        }
        ASSERT_TRUE(archive) << archive.error();
        TempDir restored;
        ASSERT_TRUE(unpack_profile_archive(*archive, restored.path()));
        // The source is compared as it stands after the changes, so an archive that kept data from
        // an earlier attempt would fail.
        EXPECT_EQ(read_file(restored / "Default/Cookies"), read_file(profile / "Default/Cookies"));
    }
}

// A file is replaced after the walk has seen it as a regular one. Opening it must neither follow
// the link out of the profile nor block on the pipe; the replacement counts as a change and leads
// to one retry.
TEST(PackProfileArchive, FileSwappedForALinkOrPipeIsNeverRead)
{
    struct Case {
        char const* name;
        void (*swap)(fs::path const& target, fs::path const& outside);
    };
    Case const cases[] = {
        { "symbolic link to a file outside",
            [](fs::path const& target, fs::path const& outside) {
                // The old file has to go first, because a link cannot be created over an existing
                // name.
                fs::remove(target);
                fs::create_symlink(outside, target);
            } },
        { "named pipe",
            [](fs::path const& target, fs::path const&) {
                fs::remove(target);
                ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
            } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir profile;
        TempDir outside;
        write_file(outside / "secret", "outside secret");
        write_file(profile / "Default/Cookies", "cookies");
        write_file(profile / "Default/Cookies-journal", "journal");
        Packer packer;
        bool swapped = false;
        // While the first file is being copied, the second (listed by the walk) is replaced.
        packer.options.after_open = [&](ProfileFile const& file) {
            // "Default/Cookies" comes first in path order, so the swap happens before the journal
            // is opened. The hook runs again on the retry, and the flag keeps the swap to the
            // first attempt.
            if (file.relative_path == "Default/Cookies" && !swapped) {
                swapped = true;
                c.swap(profile / "Default/Cookies-journal", outside / "secret");
            }
        };
        auto archive = packer.pack(profile.path());
        ASSERT_TRUE(archive) << archive.error();
        EXPECT_EQ(packer.waits.size(), 1u); // the change was seen, and the next walk skipped it
        EXPECT_THAT(entry_names(*archive), ElementsAre("Default/Cookies"));
        // Searches the whole decompressed stream, so outside content would be found under any
        // entry name.
        EXPECT_EQ(gunzip(*archive).find("outside secret"), std::string::npos);
    }
}

TEST(CollectProfileFiles, RefusesTheHundredThousandAndFirstFile)
{
    // The real limit, on the walk alone: creating 100,001 empty files is cheap, packing them is not needed.
    TempDir profile;
    auto const folder = profile / "Default/IndexedDB/many";
    fs::create_directories(folder);
    // Exactly the limit, which must still pass; the file added below goes one over.
    for (int i = 0; i < 100'000; ++i)
        std::ofstream(folder / std::to_string(i));
    std::vector<ProfileFile> files;
    // The first argument is the folder that paths are counted from, the second is where the walk
    // starts. Here they are the same.
    auto walked = collect_profile_files(profile.path(), profile.path(), files);
    ASSERT_TRUE(walked) << walked.error();
    EXPECT_EQ(files.size(), 100'000u);

    std::ofstream(folder / "one-more");
    // Drops the first walk's 100,000 entries, so the second count starts from nothing.
    files.clear();
    walked = collect_profile_files(profile.path(), profile.path(), files);
    ASSERT_FALSE(walked);
    EXPECT_EQ(walked.error(), msg::too_many_files);
}

// Starting lower down must not shorten the paths, because the keep list is written in paths from
// the profile. "Default/Cookies" lies outside the starting folder and must not appear.
TEST(CollectProfileFiles, WalksASubfolderWithPathsFromTheProfile)
{
    TempDir profile;
    write_file(profile / "Default/Local Storage/leveldb/CURRENT", "x");
    write_file(profile / "Default/Cookies", "x");
    std::vector<ProfileFile> files;
    ASSERT_TRUE(collect_profile_files(profile.path(), profile / "Default/Local Storage", files));
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].relative_path, "Default/Local Storage/leveldb/CURRENT");
    EXPECT_EQ(files[0].full_path, profile / "Default/Local Storage/leveldb/CURRENT");
}

// The profile path may itself be a link, and the walk enters it. Links found further down are
// skipped.
TEST(PackProfileArchive, ProfileFolderThatIsALinkIsPackedThroughIt)
{
    TempDir place;
    write_file(place / "real/Default/Cookies", "cookies");
    fs::create_directories(place / "elsewhere/Default");
    // If the link below were followed, this file would turn up as
    // "Default/Network/Cookies-journal" and the list of names would no longer match.
    write_file(place / "elsewhere/Default/Cookies-journal", "not ours");
    fs::create_directory_symlink(place / "real", place / "profile");
    // Below the top, a link is never followed: "Network" here points outside the profile.
    fs::create_directory_symlink(place / "elsewhere/Default", place / "real/Default/Network");
    Packer packer;
    auto archive = packer.pack(place / "profile");
    ASSERT_TRUE(archive) << archive.error();
    EXPECT_THAT(entry_names(*archive), ElementsAre("Default/Cookies"));
    EXPECT_THAT(packer.waits, ::testing::IsEmpty());
}

} // namespace
} // namespace vk::engine
