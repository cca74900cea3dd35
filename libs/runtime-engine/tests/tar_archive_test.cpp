#include "archive_fixture.hpp"

#include <vk/engine/profile_sync/tar.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vk::engine::tar {
namespace {

struct StringSink final : Sink {
    std::string data;
    MessageResult<> write(std::span<std::uint8_t const> bytes) override
    {
        data.append(reinterpret_cast<char const*>(bytes.data()), bytes.size());
        return {};
    }
};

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

std::string field(std::string const& block, std::size_t offset, std::size_t size) { return block.substr(offset, size); }

TEST(TarWriter, WritesTheGnuHeaderFields)
{
    StringSink sink;
    ASSERT_TRUE(write_file_header(sink, { "Default/Cookies", 1234, 1'700'000'000 }));
    ASSERT_EQ(sink.data.size(), block_size);
    auto const& h = sink.data;
    EXPECT_EQ(field(h, 0, 16), std::string("Default/Cookies\0", 16));
    EXPECT_EQ(field(h, 100, 8), std::string("0000600\0", 8));
    EXPECT_EQ(field(h, 108, 16), std::string("0000000\0" "0000000\0", 16));
    EXPECT_EQ(field(h, 124, 12), std::string("00000002322\0", 12));
    EXPECT_EQ(field(h, 136, 12), std::string("14524770400\0", 12));
    EXPECT_EQ(h[156], '0');
    EXPECT_EQ(field(h, 257, 8), std::string("ustar  \0", 8));
    EXPECT_EQ(field(h, 265, 512 - 265), std::string(512 - 265, '\0'));
    EXPECT_EQ(h[154], '\0');
    EXPECT_EQ(h[155], ' ');
}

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
    ASSERT_EQ(sink.data.size(), 3 * block_size);
    EXPECT_EQ(field(sink.data, 0, 14), std::string("././@LongLink\0", 14));
    EXPECT_EQ(sink.data[156], 'L');
    EXPECT_EQ(field(sink.data, 512, path.size() + 1), path + '\0');
    auto const name = field(sink.data, 1024, 100);
    EXPECT_EQ(name, path.substr(0, 98) + std::string(2, '\0'));

    StringSource source;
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
    for (char const* size : { "18446744073709551615", "18446744073709551104", "1099511627777" }) {
        SCOPED_TRACE(size);
        std::string record = std::string(" size=") + size + "\n";
        record = std::to_string(record.size() + std::to_string(record.size()).size()) + record;
        StringSource source;
        source.data = testing::raw_entry("PaxHeaders/a", record, 'x') + testing::raw_header({ .name = "Default/a" })
            + forged + testing::end_blocks();
        Reader reader(source);
        auto entry = reader.next();
        ASSERT_FALSE(entry);
        EXPECT_EQ(entry.error(), "tar entry size out of range");
    }
}

} // namespace
} // namespace vk::engine::tar
