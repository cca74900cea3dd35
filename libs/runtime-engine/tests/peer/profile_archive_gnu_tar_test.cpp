// GNU tar and gzip as peers: our tar stream equals GNU tar's for the same files, GNU tools read
// our archives, and we read GNU tar's formats while refusing what a profile archive never holds.

#include "../archive_fixture.hpp"

#include <vk/engine/profile_sync/profile_archive.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace vk::engine {
namespace {

using namespace vk::engine::testing;
using ::testing::ElementsAreArray;
namespace msg = archive_messages;

// Makes a path one shell word, whatever spaces or quotes it holds. The commands in these tests go
// through a shell, and one synced folder is named "Local Storage".
std::string quoted(fs::path const& path)
{
    std::string out = "'";
    // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
    // quote added and the string opened again: a'b becomes 'a'\''b'.
    for (char c : path.string())
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs a shell command; returns its exit status and standard output (read from a file so large
// outputs cannot block the child).
struct Run {
    // The exit code, or -1 when the shell did not exit normally.
    int status;
    std::string out;
};

// Each call with the same scratch folder overwrites the same "stdout" file, so the output is read
// back before returning.
Run run(std::string const& command, TempDir const& scratch)
{
    auto const out = scratch / "stdout";
    // The redirection is appended to the text, so in a pipeline or an && chain it applies to the
    // last command only.
    int const raw = std::system((command + " >" + quoted(out)).c_str());
    int const status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return { status, fs::exists(out) ? read_file(out) : std::string() };
}

void write_bytes(fs::path const& path, std::vector<std::uint8_t> const& bytes)
{
    write_file(path, std::string(bytes.begin(), bytes.end()));
}

// A profile whose synced files cover short, exact-100-byte and long names, empty files and
// sizes around block boundaries, with sub-second modification times.
std::vector<std::string> make_profile(fs::path const& profile)
{
    // "Default/IndexedDB/" is 18 bytes, so 82 more make exactly 100, the size of tar's name field,
    // and 83 more make 101, one too many. The third long name has 150 bytes. In ustar both long
    // names still fit, because their last parts (83 and 94 bytes) go in the name field and the
    // folders in the prefix field.
    std::vector<std::string> const synced = {
        "Default/Cookies",
        "Default/Cookies-journal",
        "Default/IndexedDB/" + std::string(82, 'e'),
        "Default/IndexedDB/" + std::string(83, 'f'),
        "Default/IndexedDB/https_example.com_0.indexeddb.leveldb/" + std::string(94, 'g'),
        "Default/Local Storage/leveldb/000003.log",
        "Default/Local Storage/leveldb/CURRENT",
        "Profile 2/Network/Cookies",
        "vellumkite-cookies.json",
    };
    // Sizes pair with names by index, so a name added above needs a size here. 511, 512 and 513
    // lie around one tar block.
    std::size_t const sizes[] = { 0, 1, 511, 512, 513, 5000, 70000, 1024, 3 };
    for (std::size_t i = 0; i < synced.size(); ++i) {
        std::string content(sizes[i], '\0');
        // 131 is odd, so any 256 bytes in a row hold every byte value, NUL and newline included.
        // Adding i makes each file start at a different value.
        for (std::size_t k = 0; k < content.size(); ++k)
            content[k] = static_cast<char>((k * 131 + i) & 0xff);
        write_file(profile / synced[i], content);
        ::chmod((profile / synced[i]).c_str(), 0600);
        // The times lie 977 s apart and end in half a second. GNU tar's own format stores whole
        // seconds, so the packer has to drop the fraction as GNU tar does to give equal headers.
        set_mtime(profile / synced[i], 1'700'000'000 + static_cast<std::int64_t>(i) * 977, 500'000'000);
    }
    // These two files are left out of the returned list, so a packer that took them would fail the
    // comparisons of names and of streams.
    write_file(profile / "Default/Preferences", "{}");
    write_file(profile / "Default/Cache/data_1", "cache");
    // The order is by bytes, so "Default/Cookies" comes before "Default/Cookies-journal". The
    // tests expect archive entries in this order.
    auto sorted = synced;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
}

// Packs the paths in the order given, with everything that depends on the machine or the user
// fixed, so that the result can be compared byte for byte.
std::string gnu_tar_of(fs::path const& profile, std::vector<std::string> const& paths, TempDir const& scratch)
{
    std::string list;
    // Names end in NUL to match --null.
    for (auto const& path : paths)
        list += path + '\0';
    write_file(scratch / "list", list);
    // Owner, group and mode are forced to 0, 0 and 0600. -b1 makes a record one block long, so the
    // stream ends with its two end blocks and is not padded to tar's default 10240 bytes.
    auto const tar = run("tar -C " + quoted(profile) + " --format=gnu --no-recursion --null -T "
            + quoted(scratch / "list") + " --numeric-owner --owner=0 --group=0 --mode=0600 -b1 -cf -",
        scratch);
    // An ASSERT cannot be used in a function that returns a value, so a failing tar is recorded
    // here and the caller goes on with what it wrote.
    EXPECT_EQ(tar.status, 0);
    return tar.out;
}

// The tar streams are compared after decompression, since two deflate encoders may pack the same
// bytes differently. Of the gzip stream only the header is compared.
TEST(ProfileArchiveGnuTar, TarStreamEqualsGnuTarOutput)
{
    TempDir profile;
    TempDir scratch;
    auto const paths = make_profile(profile.path());
    auto archive = pack_profile_archive(profile.path());
    ASSERT_TRUE(archive) << archive.error();
    auto const ours = gunzip(*archive);
    auto const theirs = gnu_tar_of(profile.path(), paths, scratch);
    // Equal sizes are required first, so the loop below covers both streams to their end. Going by
    // blocks makes a failure name the 512-byte block that differs.
    ASSERT_EQ(ours.size(), theirs.size());
    for (std::size_t block = 0; block < ours.size() / 512; ++block)
        ASSERT_EQ(ours.substr(block * 512, 512), theirs.substr(block * 512, 512)) << "block " << block;

    // The gzip header is the one `gzip -6 -n` writes.
    write_file(scratch / "tar", theirs);
    auto const gz = run("gzip -6 -n -c " + quoted(scratch / "tar"), scratch);
    ASSERT_EQ(gz.status, 0);
    // The first ten bytes are the fixed gzip header. -n keeps the file name and time out of it, so
    // it does not vary between runs.
    EXPECT_EQ(std::string(archive->begin(), archive->begin() + 10), gz.out.substr(0, 10));
}

TEST(ProfileArchiveGnuTar, GnuToolsReadOurArchive)
{
    TempDir profile;
    TempDir scratch;
    auto const paths = make_profile(profile.path());
    // A name whose long-name cut falls inside a character: GNU tar must still see the full name.
    std::string const multibyte = "Default/IndexedDB/" + std::string(81, 'm') + "\xe6\x97\xa5\xe6\x9c\xac";
    // 18 + 81 = 99 bytes come before the first three-byte character, so a 100-byte name field has
    // room for only the first of its bytes.
    write_file(profile / multibyte, "multibyte");
    ::chmod((profile / multibyte).c_str(), 0600);
    set_mtime(profile / multibyte, 1'600'000'000);
    auto expected = paths;
    expected.push_back(multibyte);
    std::sort(expected.begin(), expected.end());

    auto archive = pack_profile_archive(profile.path());
    ASSERT_TRUE(archive) << archive.error();
    write_bytes(scratch / "profile.tar.gz", *archive);
    auto const archive_path = quoted(scratch / "profile.tar.gz");

    EXPECT_EQ(run("gzip -t " + archive_path, scratch).status, 0);
    auto const listed = run("tar -tzf " + archive_path, scratch);
    ASSERT_EQ(listed.status, 0);
    std::vector<std::string> names;
    // tar ends each name with a newline, so after the last one start equals the size and the loop
    // ends.
    for (std::size_t start = 0; start < listed.out.size();) {
        auto const end = listed.out.find('\n', start);
        names.push_back(listed.out.substr(start, end - start));
        start = end + 1;
    }
    // The match includes the order, so it also shows that entries are sorted by bytes and that no
    // folder entries are written.
    EXPECT_THAT(names, ElementsAreArray(expected));
    auto const verbose = run("tar -tvzf " + archive_path, scratch);
    EXPECT_EQ(verbose.status, 0);
    // tar prints owner names when an archive has them, so 0/0 shows that the ids are zero and no
    // names are stored.
    EXPECT_THAT(verbose.out, ::testing::HasSubstr("-rw------- 0/0"));

    auto const out = scratch / "extracted";
    fs::create_directory(out);
    ASSERT_EQ(run("tar -xzf " + archive_path + " -C " + quoted(out), scratch).status, 0);
    ASSERT_THAT(list_tree(out), ElementsAreArray(expected));
    for (auto const& path : expected)
        EXPECT_EQ(read_file(out / path), read_file(profile / path)) << path;

    // tar -d compares owners too, which match only when we are root.
    if (::geteuid() == 0) {
        auto const diff = run("tar -dzf " + archive_path + " -C " + quoted(profile.path()), scratch);
        EXPECT_EQ(diff.status, 0) << diff.out;
    }
}

// Here tar keeps its defaults, unlike in gnu_tar_of: real owners, padding to 10240 bytes and, for
// posix, pax records with the fractional times. The reader has to accept all of these.
TEST(ProfileArchiveGnuTar, ReadsGnuUstarAndPosixOutput)
{
    TempDir profile;
    TempDir scratch;
    auto const paths = make_profile(profile.path());
    std::string list;
    for (auto const& path : paths)
        list += path + '\0';
    write_file(scratch / "list", list);
    for (char const* format : { "gnu", "ustar", "posix" }) {
        SCOPED_TRACE(format);
        auto const archive = scratch / (std::string(format) + ".tar.gz");
        ASSERT_EQ(run(std::string("tar -C ") + quoted(profile.path()) + " --format=" + format
                          + " --no-recursion --null -T " + quoted(scratch / "list") + " -czf " + quoted(archive),
                      scratch)
                      .status,
            0);
        // Each format gets its own folder, so files from an earlier pass cannot make a later one
        // succeed.
        auto const out = scratch / (std::string(format) + "-out");
        auto result = unpack_profile_archive(bytes_of(read_file(archive)), out);
        ASSERT_TRUE(result) << result.error();
        ASSERT_THAT(list_tree(out), ElementsAreArray(paths));
        for (auto const& path : paths)
            EXPECT_EQ(read_file(out / path), read_file(profile / path)) << path;
    }
}

// Archives of several gzip members, made with GNU tar and gzip: we read what `tar -tzf` lists.
TEST(ProfileArchiveGnuTar, ReadsEveryMemberAsGnuTarDoes)
{
    TempDir profile;
    TempDir scratch;
    write_file(profile / "Default/Cookies", "cookies");
    write_file(profile / "Default/Cookies-journal", "journal");
    // With -b1 the end of the stream is exactly two blocks, 1024 bytes, which is what head -c
    // -1024 cuts off. For the 7-byte Cookies file the stream is 512 header + 512 data + 1024 end,
    // and 1024 bytes remain.
    auto const tar = "tar -C " + quoted(profile.path()) + " --format=gnu -b1 -cf - ";
    struct Case {
        char const* name;
        std::string command;
    };
    Case const cases[] = {
        // The first member ends where its end blocks would begin.
        { "split over two members",
            "{ " + tar + "Default/Cookies | head -c -1024 | gzip -n; " + tar + "Default/Cookies-journal | gzip -n; }" },
        { "an empty member first",
            "{ gzip -n </dev/null; " + tar + "Default/Cookies Default/Cookies-journal | gzip -n; }" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const archive = scratch / "archive.tar.gz";
        // The inner redirection writes the archive and the one run() appends catches the listing.
        // This first proves that GNU tar itself sees both entries.
        ASSERT_EQ(run(c.command + " >" + quoted(archive) + " && tar -tzf " + quoted(archive), scratch).out,
            "Default/Cookies\nDefault/Cookies-journal\n");
        auto const out = scratch / "out";
        auto result = unpack_profile_archive(bytes_of(read_file(archive)), out);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(read_file(out / "Default/Cookies"), "cookies");
        EXPECT_EQ(read_file(out / "Default/Cookies-journal"), "journal");
        // Without this the files of the first case would satisfy the checks of the second.
        fs::remove_all(out);
    }
}

TEST(ProfileArchiveGnuTar, RefusesWhatAProfileArchiveNeverHolds)
{
    TempDir base;
    TempDir scratch;
    auto const profile = base / "profile";
    write_file(profile / "Default/Cookies", "c");
    // This file lies beside the profile folder, so "../x" reaches it from inside the profile.
    write_file(base / "x", "outside");
    fs::create_symlink("Cookies", profile / "Default/Cookies-wal");
    // tar writes a hard link entry only when the linked file is already in the same archive, so
    // the command for that case names both files.
    fs::create_hard_link(profile / "Default/Cookies", profile / "Default/Cookies-journal");
    // A file with a hole, which GNU tar's -S stores as a sparse entry: a map of its data runs.
    auto const sparse = profile / "Default/Local Storage/leveldb/000003.log";
    write_file(sparse, "log");
    // The file grows from 3 bytes to 1 MiB without data being written, which leaves the hole.
    fs::resize_file(sparse, 1 << 20);
    struct Case {
        char const* name;
        std::string command;
        std::string_view message;
        bool sparse = false; // GNU tar must have stored the file as sparse
    };
    auto const q = quoted(profile);
    auto const sparse_name = quoted(sparse.lexically_relative(profile));
    auto const sparse_pax = [&](std::string const& version) {
        return "tar -C " + q + " --format=posix -S --sparse-version=" + version + " -cf - " + sparse_name;
    };
    // Without -P tar would strip the leading "/" or "../" and store a harmless name. The folder
    // case is refused at its first entry, since tar writes "Default/" before its content.
    Case const cases[] = {
        { "folder entry", "tar -C " + q + " --format=gnu -cf - Default", msg::entry_invalid },
        { "symbolic link", "tar -C " + q + " --format=gnu -cf - Default/Cookies-wal", msg::entry_invalid },
        { "hard link", "tar -C " + q + " --format=gnu -cf - Default/Cookies Default/Cookies-journal",
            msg::entry_invalid },
        { "pax global header", "tar -C " + q + " --format=posix --pax-option=comment=global -cf - Default/Cookies",
            msg::entry_invalid },
        { "parent path (-P)", "cd " + q + " && tar -P --format=gnu -cf - ../x", msg::entry_invalid },
        { "absolute path (-P)", "tar -P --format=gnu -cf - " + quoted(base / "x"), msg::entry_invalid },
        // A sparse file: the old GNU entry type, and pax entries whose "GNU.sparse." records carry
        // the map while the content holds only the data runs.
        { "GNU sparse file", "tar -C " + q + " --format=gnu -S -cf - " + sparse_name, msg::entry_invalid, true },
        { "pax sparse 0.0", sparse_pax("0.0"), msg::entry_invalid, true },
        { "pax sparse 0.1", sparse_pax("0.1"), msg::entry_invalid, true },
        { "pax sparse 1.0", sparse_pax("1.0"), msg::entry_invalid, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const made = run(c.command + " | gzip -6 -n", scratch);
        ASSERT_EQ(made.status, 0);
        // On a file system without holes tar stores an ordinary file, and the case would no longer
        // test a sparse one. Byte 156 of a header is the entry type, and the sparse file is the
        // only entry.
        if (c.sparse) {
            auto const tar = gunzip(bytes_of(made.out));
            ASSERT_TRUE(tar.find("GNU.sparse.") != std::string::npos || (tar.size() > 156 && tar[156] == 'S'))
                << "the file system kept no hole: tar stored a plain file";
        }
        auto const out = scratch / "out";
        auto result = unpack_profile_archive(bytes_of(made.out), out);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.message);
        // The target is scratch/out, so an entry "../x" that was followed would land at scratch/x.
        EXPECT_FALSE(fs::exists(scratch / "x"));
        // remove_all accepts a missing folder, so it does not matter whether the refused unpack
        // created one.
        fs::remove_all(out);
    }
}

} // namespace
} // namespace vk::engine
