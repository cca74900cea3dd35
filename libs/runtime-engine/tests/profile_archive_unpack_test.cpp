/*
 * Builds tar streams in memory, compresses them with gzip and feeds them to
 * unpack_profile_archive, then compares either the error text or the tree left on disk. Inputs
 * come as tables of cases, nearly all of them damaged in a single way so that the expected message
 * can be put down to one cause. Tar faults go through unpack_tar, which wraps them in a sound gzip
 * member, while faults of length or compression are passed to the unpacker directly. Each case
 * that writes into a destination it could spoil for the next gets a temporary folder of its own.
 * The last test feeds the packer's output to the unpacker, so both sides must agree on names and
 * order.
 */
#include "archive_fixture.hpp"

#include <vk/engine/profile_sync/profile_archive.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace vk::engine {
namespace {

using namespace vk::engine::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace msg = archive_messages;

// Wraps the tar bytes in one gzip member and adds nothing else. Callers append end_blocks()
// themselves, because a missing or halved end marker is one of the faults under test.
MessageResult<> unpack_tar(std::string const& tar, fs::path const& destination, ArchiveLimits const& limits = {})
{
    return unpack_profile_archive(bytes_of(gzip(tar)), destination, limits);
}

TEST(UnpackProfileArchive, ChecksTheArchiveLengthBeforeDecompressing)
{
    TempDir dir;
    // A tar of nothing but end blocks unpacks successfully with no entries, so in these cases the
    // archive's length alone decides the result.
    auto const small = bytes_of(gzip(end_blocks()));
    struct Case {
        char const* name;
        std::vector<std::uint8_t> archive;
        std::uint64_t limit;
        bool accepted;
    };
    // The limit is inclusive: small.size() is accepted and small.size() - 1 is refused. An empty
    // archive is within its limit but gets the same message as one that is too long, not a gzip
    // error.
    Case const cases[] = {
        { "empty", {}, archive_limits::max_archive_bytes, false },
        { "at the injected limit", small, small.size(), true },
        { "one byte over the injected limit", small, small.size() - 1, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = unpack_profile_archive(c.archive, dir / "out", { .max_archive_bytes = c.limit });
        if (c.accepted) {
            EXPECT_TRUE(result) << result.error();
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), msg::archive_size_invalid);
        }
    }

    // The real bound: 64 MiB is read (the gzip member, then bytes after it that are not part of
    // it), one byte more is refused unread.
    auto exact = small;
    // The padding is zeros, which do not begin another gzip member, so the unpacker ignores them
    // and the call succeeds at exactly the maximum. The next push_back makes the same buffer one
    // byte too long.
    exact.resize(archive_limits::max_archive_bytes, 0);
    EXPECT_TRUE(unpack_profile_archive(exact, dir / "exact"));
    exact.push_back(0);
    auto refused = unpack_profile_archive(exact, dir / "over");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), msg::archive_size_invalid);
}

TEST(UnpackProfileArchive, RefusesEntriesThatAreNotPlainRegularFiles)
{
    struct Case {
        char const* name;
        std::string tar;
        std::string_view message;
    };
    // Names must be strictly ascending: "Default/b" before "Default/a" is refused, and so is
    // "Default/a" twice, which also rules out duplicates. Type flags other than a regular file's
    // are refused even when the name is acceptable, including '7', which some readers treat as a
    // plain file. The UTF-8 case has a message of its own: 0xc3 opens a two-byte character, and
    // "(" cannot be its second byte.
    Case const cases[] = {
        { "folder", raw_entry("Default/", "", '5'), msg::entry_invalid },
        { "symbolic link", raw_entry("Default/Cookies", "", '2'), msg::entry_invalid },
        { "hard link", raw_entry("Default/Cookies", "", '1'), msg::entry_invalid },
        { "pax global header", raw_entry("pax_global_header", "20 comment=a b c d\n", 'g'), msg::entry_invalid },
        { "fifo", raw_entry("Default/Cookies", "", '6'), msg::entry_invalid },
        { "contiguous file", raw_entry("Default/Cookies", "", '7'), msg::entry_invalid },
        { "GNU sparse file", raw_entry("Default/Cookies", "", 'S'), msg::entry_invalid },
        { "parent component", raw_entry("../x", "x"), msg::entry_invalid },
        { "absolute", raw_entry("/x", "x"), msg::entry_invalid },
        { "dot component", raw_entry("Default/./Cookies", "x"), msg::entry_invalid },
        { "empty component", raw_entry("Default//Cookies", "x"), msg::entry_invalid },
        { "empty name", raw_entry("", "x"), msg::entry_invalid },
        { "excluded cache below a synced folder", raw_entry("Default/IndexedDB/x/GPUCache/y", "x"),
            msg::entry_invalid },
        { "colon", raw_entry("Default/a:b", "x"), msg::entry_invalid },
        { "backslash", raw_entry("Default\\Cookies", "x"), msg::entry_invalid },
        { "not UTF-8", raw_entry("Default/\xc3(", "x"), msg::path_not_text },
        { "out of order", raw_entry("Default/b", "b") + raw_entry("Default/a", "a"), msg::entry_invalid },
        { "repeated", raw_entry("Default/a", "a") + raw_entry("Default/a", "a"), msg::entry_invalid },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The destination sits one level below the temporary folder, so an entry "../x" that
        // slipped through would land at dir/x, where the check below looks for it.
        auto result = unpack_tar(c.tar + end_blocks(), dir.path() / "destination");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.message);
        // Nothing lands outside the destination.
        EXPECT_FALSE(fs::exists(dir.path() / "x"));
    }
}

TEST(UnpackProfileArchive, WritesEntriesInOrderWithPrivateModes)
{
    // The entries are already in byte order, as the unpacker demands: "Default/Cookies" is a
    // prefix of "Default/Cookies-journal", 'C' sorts before 'L', and 'D' before 'v'. The 1500-byte
    // file fills two blocks and part of a third, so 36 bytes of padding must be left out when it
    // is read back. The last entry shows that an empty file is still created.
    TempDir dir;
    std::string const tar = raw_entry("Default/Cookies", "c") + raw_entry("Default/Cookies-journal", "j")
        + raw_entry("Default/Local Storage/leveldb/CURRENT", std::string(1500, 'L'))
        + raw_entry("vellumkite-cookies.json", "") + end_blocks();
    // Neither "staging" nor "new" exists yet; the unpacker makes the missing parents as well as
    // the destination.
    auto result = unpack_tar(tar, dir / "staging/new");
    ASSERT_TRUE(result) << result.error();
    EXPECT_THAT(list_tree(dir / "staging/new"),
        ElementsAre("Default/Cookies", "Default/Cookies-journal", "Default/Local Storage/leveldb/CURRENT",
            "vellumkite-cookies.json"));
    EXPECT_EQ(read_file(dir / "staging/new/Default/Local Storage/leveldb/CURRENT"), std::string(1500, 'L'));
    // The mask keeps the setuid, setgid and sticky bits, so a stray one fails the comparison. The
    // struct starts zeroed, so a path that cannot be read yields mode 0, which matches none of the
    // expected values.
    auto mode = [](fs::path const& path) {
        struct stat st { };
        ::stat(path.c_str(), &st);
        return st.st_mode & 07777;
    };
    EXPECT_EQ(mode(dir / "staging/new/Default/Cookies"), 0600u);
    EXPECT_EQ(mode(dir / "staging/new/Default/Local Storage/leveldb"), 0700u);
    EXPECT_EQ(mode(dir / "staging/new"), 0700u);
}

TEST(UnpackProfileArchive, EnforcesEntryAndSizeLimits)
{
    struct Case {
        char const* name;
        std::string tar;
        ArchiveLimits limits;
        std::string_view message; // empty: accepted
    };
    // The contents are 6 and 4 bytes, 10 together: the content limit is tested at 10 and at 9,
    // which shows that sizes are summed over the entries.
    std::string const two = raw_entry("Default/a", "123456") + raw_entry("Default/b", "7890");
    // The third entry is empty, so it raises the number of files without adding content.
    std::string const three = two + raw_entry("Default/c", "");
    // One 512-byte entry: header, content and two end blocks make 2048 bytes.
    std::string const one_block = raw_entry("Default/a", std::string(512, 'a')) + end_blocks();
    // Where the stream is cut decides the message. A bound of 700 leaves the 512-byte header and
    // 188 of 512 content bytes, a size mismatch; a bound of 2047 cuts the end blocks, so the
    // stream is too large. Bytes after the end blocks count too: 2048 + 4096 = 6144, over 4096.
    // The 2^40 size needs base-256, as eleven octal digits end at 2^33 - 1, and it is refused from
    // the header alone. Rounding 2^64 - 1 up to whole blocks would wrap to a small number, so it
    // has to be refused before such arithmetic.
    Case const cases[] = {
        { "entries at the limit", two + end_blocks(), { .max_files = 2 }, {} },
        { "one entry over", three + end_blocks(), { .max_files = 2 }, msg::entry_invalid },
        { "sizes at the limit", two + end_blocks(), { .max_content_bytes = 10 }, {} },
        { "sizes one byte over", two + end_blocks(), { .max_content_bytes = 9 }, msg::content_too_large },
        { "stream exactly at the bound", one_block, { .max_stream_bytes = 2048 }, {} },
        { "stream one byte over, cut in the end blocks", one_block, { .max_stream_bytes = 2047 },
            msg::decompressed_too_large },
        { "stream cut inside content", one_block, { .max_stream_bytes = 700 }, msg::size_mismatch },
        { "trailing bytes after the end blocks count", one_block + std::string(4096, 'z'), { .max_stream_bytes = 4096 },
            msg::decompressed_too_large },
        { "content cut off by the stream's end",
            raw_header({ .name = "Default/a", .size = 2000 }) + std::string(600, 'a'), {}, msg::size_mismatch },
        { "size far beyond every bound", raw_header({ .name = "Default/a", .size = 1ull << 40, .base256_size = true }),
            {}, msg::content_too_large },
        { "pax size of 2^64 - 1", pax_sized_entry("Default/a", "18446744073709551615") + end_blocks(), {},
            msg::content_too_large },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The destination is the temporary folder itself: one that already exists is accepted.
        auto result = unpack_tar(c.tar, dir.path(), c.limits);
        if (c.message.empty()) {
            EXPECT_TRUE(result) << result.error();
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), c.message);
        }
    }
}

TEST(UnpackProfileArchive, ReportsReaderAndSystemFailuresWithTheirOwnText)
{
    struct Case {
        char const* name;
        std::string tar;
        char const* text;
    };
    std::string size_overflow = raw_header({ .name = "Default/a" });
    // The size field is the 12 bytes from offset 124. A first byte of 0x80 marks it as base-256,
    // and the eleven 0xff bytes after it make 2^88 - 1, more than 64 bits can hold.
    size_overflow[124] = static_cast<char>(0x80);
    std::memset(size_overflow.data() + 125, 0xff, 11);
    {
        // Recompute the checksum of the patched block.
        std::memset(size_overflow.data() + 148, ' ', 8);
        // The sum runs over the whole block with the checksum field counted as eight spaces, hence
        // the fill above. Bytes are added as unsigned, or each 0xff would count as -1 where char
        // is signed. With a wrong sum the case would stop at the checksum and never reach the
        // size.
        unsigned sum = 0;
        for (char ch : size_overflow)
            sum += static_cast<unsigned char>(ch);
        // Writes six octal digits and a NUL over the first seven bytes of the field; the eighth
        // stays a space, the usual tar layout.
        std::snprintf(size_overflow.data() + 148, 8, "%06o", sum);
    }
    // A pax or long-name header describes the entry after it, so end blocks in that place count as
    // an unfinished header. A pax record starts with its own length: "18 path=Default/a\n" is 18
    // bytes and sound, while "99 path=x\n" claims 99 and has 10. The cuts at 513 and 519 keep the
    // header (512) and the full content (1 or 7 bytes) but lose the padding, so complete content
    // alone does not make an entry complete.
    Case const cases[] = {
        { "bad checksum", raw_header({ .name = "Default/a", .break_checksum = true }), "tar header checksum mismatch" },
        { "base-256 overflow", size_overflow + end_blocks(), "tar entry size out of range" },
        { "not a tar header", std::string(512, 'x'), "tar header checksum mismatch" },
        { "header cut short", raw_header({ .name = "Default/a" }).substr(0, 300), "tar stream ends inside a header" },
        { "pax header, then the end blocks", raw_entry("PaxHeaders/a", "18 path=Default/a\n", 'x') + end_blocks(),
            "tar stream ends inside a header" },
        { "long name, then the end blocks", raw_entry("././@LongLink", "Default/a", 'L') + end_blocks(),
            "tar stream ends inside a header" },
        { "long name over its cap",
            raw_header({ .name = "././@LongLink", .type = 'L', .size = 5000 }) + padded(std::string(5000, 'a')),
            "tar long name too long" },
        { "malformed pax record", raw_entry("PaxHeaders/a", "99 path=x\n", 'x') + raw_entry("Default/a", "a"),
            "malformed pax extended header" },
        // The end-of-archive marker is two zero blocks; a stream without it was cut short.
        { "no end blocks", raw_entry("Default/a", "a"), "tar stream ends without its end-of-archive marker" },
        { "one end block", raw_entry("Default/a", "a") + std::string(512, '\0'),
            "tar stream ends without its end-of-archive marker" },
        // Cut after an entry's content, inside its padding: whatever came after is lost.
        { "cut after a one-byte file", raw_entry("Default/a", "a").substr(0, 513), "tar stream ends inside an entry" },
        { "cut after the first of two files",
            (raw_entry("Default/a", "1234567") + raw_entry("Default/b", "1234567") + end_blocks()).substr(0, 519),
            "tar stream ends inside an entry" },
        { "a lone zero block between entries",
            raw_entry("Default/a", "a") + std::string(512, '\0') + raw_entry("Default/b", "b") + end_blocks(),
            "tar stream holds a lone zero block" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto result = unpack_tar(c.tar, dir.path());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.text);
    }

    // Faults of the gzip members. Members follow one another as `gzip -d` reads them; bytes after
    // a member that do not begin another are ignored.
    auto const member = gzip(raw_entry("Default/a", std::string(3000, 'a')) + end_blocks());
    // A gzip member ends with its CRC-32 and its length, four bytes each. Counting back from the
    // end, 6 falls in the CRC and 1 is the last byte of the length. from_end must be at least 1.
    auto flipped = [&](std::size_t from_end) {
        auto bytes = member;
        bytes[bytes.size() - from_end] ^= 0x01;
        return bytes;
    };
    struct GzipCase {
        char const* name;
        std::string archive;
        char const* text; // nullptr: unpacks into `files`
        std::vector<std::string> files = { "Default/a" };
    };
    // Members are joined into one tar stream: an empty one adds nothing, and a tar may go on from
    // one member into the next. Input is still read after the tar's end blocks, so a broken member
    // there fails the whole call. What sets it apart from "trailing" is the gzip signature 1f 8b:
    // with it, a bad method byte is an error; without it, the bytes are ignored.
    GzipCase const gzip_cases[] = {
        { "CRC-32 differs", flipped(6), "gzip: incorrect data check" },
        { "length differs", flipped(1), "gzip: incorrect data check" },
        { "trailer cut short", member.substr(0, member.size() - 3), "gzip: unexpected end of compressed data" },
        { "deflate data cut short", member.substr(0, member.size() / 2), "gzip: unexpected end of compressed data" },
        { "not gzip", "plain text", "gzip: incorrect header check" },
        { "a second member after the first", member + gzip("more"), nullptr },
        { "bytes after the member", member + "trailing", nullptr },
        { "the tar split over two members",
            gzip(raw_entry("Default/Cookies", "c"))
                + gzip(raw_entry("Default/a", std::string(3000, 'a')) + end_blocks()),
            nullptr, { "Default/Cookies", "Default/a" } },
        { "an empty member before the archive", gzip("") + member, nullptr },
        { "a member of nothing", gzip(""), "tar stream ends without its end-of-archive marker" },
        { "a broken member after the archive", member + "\x1f\x8b" + std::string(16, 'j'),
            "gzip: unknown compression method" },
    };
    for (auto const& c : gzip_cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // These archives are compressed already, so they bypass unpack_tar, which would wrap them
        // in a second layer of gzip.
        auto result = unpack_profile_archive(bytes_of(c.archive), dir.path());
        if (!c.text) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(list_tree(dir.path()), c.files);
            EXPECT_EQ(read_file(dir.path() / "Default/a"), std::string(3000, 'a'));
            // A null text must not reach the comparison below, since a string cannot be compared
            // with a null pointer.
            continue;
        }
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.text);
    }
}

TEST(UnpackProfileArchive, CreatesEveryFileNewAndNeverFollowsLinks)
{
    TempDir dir;
    TempDir outside;
    // The file is there before unpacking, so the entry must fail instead of replacing it, and the
    // old content must survive.
    write_file(dir / "Default/Cookies", "already here");
    auto existing = unpack_tar(raw_entry("Default/Cookies", "new") + end_blocks(), dir.path());
    ASSERT_FALSE(existing);
    EXPECT_EQ(existing.error(), "File exists (os error 17)");
    EXPECT_EQ(read_file(dir / "Default/Cookies"), "already here");
    // Files are written behind the reader: a failed write is still the failure reported, even
    // when the reader has already met a fault further on, and nothing after it is written.
    auto earlier = unpack_tar(raw_entry("Default/Cookies", "new") + raw_entry("Default/Later", "x")
            + raw_header({ .name = "Default/a", .break_checksum = true }),
        dir.path());
    ASSERT_FALSE(earlier);
    EXPECT_EQ(earlier.error(), "File exists (os error 17)");
    EXPECT_FALSE(fs::exists(dir / "Default/Later"));

    // The link stands inside the destination but leads out of it. The entry's own name is valid,
    // so the refusal has to come from opening the path, as a system error. Just the "(os error "
    // part is matched, which leaves the exact number open.
    fs::create_directory_symlink(outside.path(), dir / "Profile 1");
    auto linked = unpack_tar(raw_entry("Profile 1/Cookies", "new") + end_blocks(), dir.path());
    ASSERT_FALSE(linked);
    EXPECT_THAT(linked.error(), HasSubstr("(os error "));
    EXPECT_FALSE(fs::exists(outside / "Cookies"));
}

TEST(UnpackProfileArchive, ReadsLongNamesPrefixesAndPaxRecords)
{
    // Both paths exceed the 100 bytes of a tar header's name field, 158 here and 142 for the pax
    // one, so neither fits without its extension.
    std::string const long_path = "Default/IndexedDB/" + std::string(140, 'n');
    std::string const pax_path = "Default/Local Storage/" + std::string(120, 'p');
    // A pax record's length counts its own digits. For the 142-byte path that is 3 digits, a
    // space, "path=" (5), the path and a newline: 152, or the path plus 10. The 10 holds while the
    // length has three digits, which the assertion below checks.
    std::string const pax_records = std::to_string(pax_path.size() + 10) + " path=" + pax_path + "\n" + "10 size=3\n";
    ASSERT_EQ(pax_path.size() + 10, std::to_string(pax_path.size() + 10).size() + 1 + 5 + pax_path.size() + 1);
    // The long name's size includes its closing NUL. Headers named "ignored" must take the name
    // from the extension before them, and the pax size 3 must override the header's 999, or the
    // reader would swallow the following header as content. The resulting paths are in ascending
    // order, as the unpacker requires.
    std::string const tar = raw_header({ .name = "././@LongLink", .type = 'L', .size = long_path.size() + 1 })
        + padded(long_path + '\0') + raw_entry("ignored", "long") + raw_entry("PaxHeaders/x", pax_records, 'x')
        + raw_header({ .name = "ignored", .size = 999 }) + padded("pax")
        + raw_header({ .name = "Cookies", .size = 6, .magic = "posix", .prefix = "Profile 2" }) + padded("prefix")
        + raw_header({ .name = "Profile 2/Cookies-wal", .size = 3, .base256_size = true }) + padded("b256")
        + end_blocks();
    TempDir dir;
    auto result = unpack_tar(tar, dir.path());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(read_file(dir / long_path), "long");
    EXPECT_EQ(read_file(dir / pax_path), "pax");
    EXPECT_EQ(read_file(dir / "Profile 2/Cookies"), "prefix");
    // The header gives 3 bytes although the block holds "b256": what lies past the size is padding
    // and is dropped.
    EXPECT_EQ(read_file(dir / "Profile 2/Cookies-wal"), "b25");
}

TEST(ProfileArchiveRoundTrip, LongAndMultibyteNamesComeBackWhole)
{
    TempDir profile;
    // The last name has 99 bytes before its first three-byte character, so cutting it at 100 bytes
    // would split that character and leave invalid UTF-8.
    std::string const names[] = {
        "Default/IndexedDB/" + std::string(132, 'a'), // 150 bytes
        "Default/IndexedDB/" + std::string(82, 'b'), // exactly 100 bytes: no long name
        "Default/IndexedDB/" + std::string(83, 'c'), // 101 bytes
        "Default/IndexedDB/" + std::string(81, 'd') + "\xe6\x97\xa5\xe6\x9c\xac", // a character across byte 100
    };
    // Each file holds its own path, so a shortened or swapped name shows up as missing or wrong
    // content.
    for (auto const& name : names)
        write_file(profile / name, name);
    auto archive = pack_profile_archive(profile.path());
    ASSERT_TRUE(archive) << archive.error();
    TempDir restored;
    // Success here also shows that the packer writes its entries in ascending order, since the
    // unpacker refuses any other.
    ASSERT_TRUE(unpack_profile_archive(*archive, restored.path()));
    for (auto const& name : names)
        EXPECT_EQ(read_file(restored / name), name);
}

} // namespace
} // namespace vk::engine
