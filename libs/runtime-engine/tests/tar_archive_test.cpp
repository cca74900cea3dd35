/*
 * Checks both ends of a streamed, compressed tar archive: the exact header bytes written, the
 * reader's refusal of impossible sizes, the gzip sink that compresses blocks on several workers,
 * and the source that reads ahead of its consumer. In-memory sinks and sources stand at the outer
 * ends, so output can be compared byte for byte and input can be cut into awkward pieces or made
 * to fail. Compressed output is also unpacked again to prove that it still holds the input.
 */
#include "archive_fixture.hpp"

#include "../src/profile_sync/gzip.hpp"

#include <vk/engine/profile_sync/tar.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <random>
#include <thread>

namespace vk::engine::tar {
namespace {

// Collects whatever is written and always reports success, so a failure seen in a test comes from
// the code above it.
struct StringSink final : Sink {
    std::string data;
    MessageResult<> write(std::span<std::uint8_t const> bytes) override
    {
        data.append(reinterpret_cast<char const*>(bytes.data()), bytes.size());
        return {};
    }
};

// Hands out as much as fits in the buffer and returns 0 once the data is used up. The offset grows
// only by what was copied, so the subtraction cannot wrap.
struct StringSource final : Source {
    std::string data;
    std::size_t offset = 0;
    MessageResult<std::size_t> read(std::span<std::uint8_t> buffer) override
    {
        auto const n = std::min(buffer.size(), data.size() - offset);
        std::memcpy(buffer.data(), data.data() + offset, n);
        offset += n;
        return n;
    }
};

std::string field(std::string const& block, std::size_t offset, std::size_t size)
{
    return block.substr(offset, size);
}

TEST(TarWriter, WritesTheGnuHeaderFields)
{
    StringSink sink;
    // Numbers are stored as zero-padded octal text ending in a NUL: 1234 is 2*512 + 3*64 + 2*8 +
    // 2, hence 2322.
    ASSERT_TRUE(write_file_header(sink, { "Default/Cookies", 1234, 1'700'000'000 }));
    ASSERT_EQ(sink.data.size(), block_size);
    auto const& h = sink.data;
    EXPECT_EQ(field(h, 0, 16), std::string("Default/Cookies\0", 16));
    EXPECT_EQ(field(h, 100, 8), std::string("0000600\0", 8));
    // The literal is split because a NUL escape followed directly by the digit 0 would be read as
    // one longer octal escape. The explicit length is needed since the string would otherwise end
    // at the first NUL.
    EXPECT_EQ(field(h, 108, 16),
        std::string("0000000\0"
                    "0000000\0",
            16));
    EXPECT_EQ(field(h, 124, 12), std::string("00000002322\0", 12));
    EXPECT_EQ(field(h, 136, 12), std::string("14524770400\0", 12));
    EXPECT_EQ(h[156], '0');
    EXPECT_EQ(field(h, 257, 8), std::string("ustar  \0", 8));
    EXPECT_EQ(field(h, 265, 512 - 265), std::string(512 - 265, '\0'));
    // The checksum field, bytes 148 to 155, ends in a NUL and then a space, unlike the other
    // numeric fields, which end in a NUL alone.
    EXPECT_EQ(h[154], '\0');
    EXPECT_EQ(h[155], ' ');
}

// The octal text has no room for a sign, so -5 is clamped to 0.
TEST(TarWriter, PreEpochTimesAreWrittenAsZero)
{
    StringSink sink;
    ASSERT_TRUE(write_file_header(sink, { "Default/Cookies", 0, -5 }));
    EXPECT_EQ(field(sink.data, 136, 12), std::string("00000000000\0", 12));
}

TEST(TarWriter, CutsTheNameFieldBackToAWholeCharacter)
{
    // 98 ASCII bytes, then a three-byte character spanning bytes 98..100.
    std::string const path = "Default/IndexedDB/" + std::string(80, 'x') + "\xe6\x97\xa5" + "tail";
    StringSink sink;
    ASSERT_TRUE(write_file_header(sink, { path, 0, 0 }));
    // The path has 98 + 3 + 4 = 105 bytes, too long for the 100-byte name field. It therefore
    // takes three blocks: a long-name header, the path with its NUL, and the real header.
    ASSERT_EQ(sink.data.size(), 3 * block_size);
    EXPECT_EQ(field(sink.data, 0, 14), std::string("././@LongLink\0", 14));
    EXPECT_EQ(sink.data[156], 'L');
    EXPECT_EQ(field(sink.data, 512, path.size() + 1), path + '\0');
    // Cutting at 100 would keep two of the character's three bytes, so the name stops at 98 and
    // two NULs fill the field.
    auto const name = field(sink.data, 1024, 100);
    EXPECT_EQ(name, path.substr(0, 98) + std::string(2, '\0'));

    StringSource source;
    // Two zero blocks end the archive. At that point next() succeeds with an empty optional, which
    // differs from an error.
    source.data = sink.data + std::string(1024, '\0');
    Reader reader(source);
    auto entry = reader.next();
    ASSERT_TRUE(entry && *entry);
    EXPECT_EQ((*entry)->path, path);
    auto end = reader.next();
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
}

TEST(TarReader, RefusesSizesThatWouldWrapItsPosition)
{
    // A pax size of 2^64 - 1 plus one byte of padding would wrap the skip to zero, and the next
    // "header" would then be read from the entry's own content.
    std::string const forged = testing::raw_entry("Default/forged", "x");
    // The second size is 2^64 - 512, already a whole number of blocks, so it needs no padding and
    // still comes within one block of wrapping. The third is 2^40 + 1, which shows that the limit
    // lies far below the wrapping point.
    for (char const* size : { "18446744073709551615", "18446744073709551104", "1099511627777" }) {
        SCOPED_TRACE(size);
        StringSource source;
        source.data = testing::pax_sized_entry("Default/a", size) + forged + testing::end_blocks();
        Reader reader(source);
        auto entry = reader.next();
        ASSERT_FALSE(entry);
        EXPECT_EQ(entry.error(), "tar entry size out of range");
        EXPECT_TRUE(reader.refused_entry_size());
    }
}

// A fixed seed gives the same bytes on every run, and noise like this barely compresses, so output
// sizes can be reasoned about.
std::string random_bytes(std::size_t size, std::uint64_t seed)
{
    std::mt19937_64 random(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes)
        byte = static_cast<char>(random());
    return bytes;
}

// Feeds the input in writes of at most `piece` bytes. Empty input skips the loop, leaving finish()
// to produce a complete member; the output may be read only after that call.
std::string compress(std::string const& input, unsigned workers, std::size_t piece)
{
    StringSink out;
    detail::GzipSink gzip(out, 6, workers);
    for (std::size_t offset = 0; offset < input.size(); offset += piece) {
        auto const part = std::string_view(input).substr(offset, piece);
        EXPECT_TRUE(gzip.write(std::span(reinterpret_cast<std::uint8_t const*>(part.data()), part.size())));
    }
    EXPECT_TRUE(gzip.finish());
    return out.data;
}

TEST(GzipSink, BlocksJoinIntoOneMemberWhateverTheWorkersAndPieces)
{
    constexpr auto block = detail::GzipSink::block_bytes;
    std::string text;
    for (int i = 0; text.size() < 3 * block + 100; ++i)
        text += "key" + std::to_string(i % 977) + "=value;" + std::to_string(i * 7919 % 10007) + "\n";
    struct Case {
        char const* name;
        std::string input;
    };
    Case const cases[] = {
        { "empty", "" },
        { "one byte", "x" },
        { "one block less a byte", text.substr(0, block - 1) },
        { "exactly one block", text.substr(0, block) },
        { "one block and a byte", text.substr(0, block + 1) },
        { "text and noise over several blocks", text.substr(0, 2 * block) + random_bytes(block + 17, 1) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // One worker with large writes sets the reference; neither more workers nor smaller writes
        // may change a single byte of it.
        auto const single = compress(c.input, 1, 1 << 20);
        EXPECT_EQ(testing::gunzip(testing::bytes_of(single)), c.input); // zlib checks the CRC-32 and length too
        // The minimal header: no flags, modification time 0, operating system Unix.
        EXPECT_EQ(single.substr(0, 10), std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10));
        EXPECT_TRUE(compress(c.input, 3, 1 << 20) == single);
        EXPECT_TRUE(compress(c.input, 4, 4099) == single);
    }
}

TEST(GzipSink, EachBlockSeesTheWindowBeforeIt)
{
    // A 20 KiB random pattern repeated over three blocks: with the previous 32 KiB as dictionary
    // every block after the first costs only its matches (some 12 KiB here); a block started cold
    // would pay the 20 KiB pattern again, three times 20 KiB in all.
    auto const pattern = random_bytes(20 * 1024, 2);
    std::string input;
    while (input.size() < 3 * detail::GzipSink::block_bytes)
        input += pattern;
    auto const compressed = compress(input, 3, 1 << 20);
    EXPECT_EQ(testing::gunzip(testing::bytes_of(compressed)), input);
    // The limit of 40 KiB lies well under the 60 KiB that three cold blocks would need, so it
    // fails if the dictionary is lost between blocks.
    EXPECT_LT(compressed.size(), 2 * pattern.size());
}

// Hands out `data` in pieces of at most `piece` bytes, then ends or fails; `endless`: never ends.
struct PiecewiseSource final : Source {
    std::string data;
    std::size_t piece = 7000;
    bool fails = false;
    bool endless = false;
    std::size_t offset = 0;
    std::uint64_t handed = 0;
    MessageResult<std::size_t> read(std::span<std::uint8_t> buffer) override
    {
        // An endless source has no data to run out of, so the buffer size replaces the remaining
        // length, and the buffer is left unfilled. A failure shows only when no bytes are left,
        // after all the data has been handed out.
        auto n = std::min({ buffer.size(), piece, endless ? buffer.size() : data.size() - offset });
        if (n == 0 && fails)
            return std::unexpected(std::string("broken"));
        if (!endless)
            std::memcpy(buffer.data(), data.data() + offset, n);
        offset += endless ? 0 : n;
        handed += n;
        return n;
    }
};

TEST(ReadAheadSource, GivesTheInnerBytesThenItsEndOrFailure)
{
    constexpr auto block = detail::ReadAheadSource::block_bytes;
    // The sizes cover no data, a single byte, both sides of a block boundary, and several blocks
    // with a partial one at the end.
    for (std::size_t const size : { std::size_t { 0 }, std::size_t { 1 }, block - 1, block, 5 * block + 17 }) {
        for (bool const fails : { false, true }) {
            SCOPED_TRACE(::testing::Message() << size << (fails ? " failing" : " ending"));
            PiecewiseSource inner;
            inner.data = random_bytes(size, 3);
            inner.fails = fails;
            detail::ReadAheadSource ahead(inner);
            std::string seen;
            std::vector<std::uint8_t> buffer(70000);
            MessageResult<std::size_t> last;
            for (std::size_t round = 0;; ++round) {
                // Requests of 1, 511 and 70000 bytes take turns, so reads start and stop at uneven
                // places within the blocks.
                std::size_t const want = std::array<std::size_t, 3> { 1, 511, 70000 }[round % 3];
                last = ahead.read(std::span(buffer).first(want));
                if (!last || *last == 0)
                    break;
                seen.append(reinterpret_cast<char const*>(buffer.data()), *last);
            }
            // Bytes that came before a failure must still arrive, in order, before the failure is
            // reported.
            EXPECT_EQ(seen, inner.data);
            EXPECT_EQ(last.has_value(), !fails);
            // The end or failure stays.
            auto again = ahead.read(buffer);
            EXPECT_EQ(again.has_value(), !fails);
            if (!fails) {
                EXPECT_EQ(*again, 0U);
            } else {
                EXPECT_EQ(last.error(), "broken");
                EXPECT_EQ(again.error(), "broken");
            }
        }
    }
}

TEST(ReadAheadSource, ReadsOnlyABoundedWayAheadAndStopsWhenDropped)
{
    PiecewiseSource inner;
    inner.endless = true;
    {
        // The inner scope destroys the reader before `handed` is checked, so background reading
        // must have stopped and the count is final. `inner` is declared outside because it has to
        // outlive the reader.
        detail::ReadAheadSource ahead(inner);
        std::vector<std::uint8_t> buffer(10);
        ASSERT_EQ(ahead.read(buffer).value_or(0), 10U);
        // Leaves time to read far ahead; without the pause, a low count could merely mean that
        // reading had hardly begun.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_LE(inner.handed, (detail::ReadAheadSource::max_blocks + 2) * detail::ReadAheadSource::block_bytes);
}

} // namespace
} // namespace vk::engine::tar
