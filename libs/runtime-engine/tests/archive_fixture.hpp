/*
 * Builds tar archives as plain strings, byte by byte, so a test can state sizes, types or
 * checksums that contradict the content. Entries are joined with + and closed with end_blocks,
 * then gzip packs the result; gunzip goes the other way for archives under test. The file helpers
 * prepare trees and read them back, and failures are thrown so that they end the test.
 */
#pragma once

// Shared helpers of the profile archive tests: a temporary folder, files with chosen times, gzip
// and raw tar blocks for archives our own writer would never produce.

#include <vk/engine/profile_sync/profile_archive.hpp>
#include <vk/engine/profile_sync/tar.hpp>
#include <vk/test/temp_dir.hpp>

#include <gtest/gtest.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vk::engine::testing {

namespace fs = std::filesystem;

using vk::test::TempDir;

inline void write_file(fs::path const& path, std::string const& content)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

inline std::string read_file(fs::path const& path)
{
    // The buffer takes its length from the file size, so a missing file throws here and does not
    // read as empty.
    std::string content(fs::file_size(path), '\0');
    std::ifstream in(path, std::ios::binary);
    in.read(content.data(), static_cast<std::streamsize>(content.size()));
    return content;
}

inline void set_mtime(fs::path const& path, std::int64_t seconds, long nanoseconds = 0)
{
    // Access time and modification time get the same value; the flag in the call below sets a
    // symbolic link's own times and not its target's.
    timespec const times[2] = { { static_cast<time_t>(seconds), nanoseconds },
        { static_cast<time_t>(seconds), nanoseconds } };
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        throw std::runtime_error("utimensat failed");
}

// Every regular file below `root`, as sorted "/"-separated relative paths.
inline std::vector<std::string> list_tree(fs::path const& root)
{
    std::vector<std::string> paths;
    for (auto const& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            paths.push_back(entry.path().lexically_relative(root).generic_string());
    // Directory iteration has no fixed order, so lists are comparable only after sorting.
    std::sort(paths.begin(), paths.end());
    return paths;
}

inline std::vector<std::uint8_t> bytes_of(std::string const& text) { return { text.begin(), text.end() }; }

inline std::string gzip(std::string const& data, int level = 6)
{
    z_stream stream {};
    // The 31 is the largest window, 15 bits, plus 16, which makes zlib write a gzip header and
    // trailer.
    if (deflateInit2(&stream, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    // Room for the worst case, because deflate is called once and has to reach the stream's end in
    // that call.
    std::string out(deflateBound(&stream, data.size()) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END)
        throw std::runtime_error("deflate failed");
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

inline std::string gunzip(std::vector<std::uint8_t> const& data)
{
    z_stream stream {};
    if (inflateInit2(&stream, 31) != Z_OK)
        throw std::runtime_error("inflateInit2 failed");
    std::string out;
    std::vector<char> chunk(1 << 16);
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    int code = Z_OK;
    // Z_OK means more may follow. Truncated input ends the loop with a buffer error once no
    // progress is possible, and the check after it throws.
    while (code == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
        stream.avail_out = static_cast<uInt>(chunk.size());
        code = inflate(&stream, Z_NO_FLUSH);
        out.append(chunk.data(), chunk.size() - stream.avail_out);
    }
    inflateEnd(&stream);
    if (code != Z_STREAM_END)
        throw std::runtime_error("inflate failed");
    return out;
}

// A header block in the given form ("gnu": "ustar  \0", "posix": "ustar\0" "00"), with a valid
// checksum unless told otherwise.
struct RawHeader {
    std::string name;
    char type = '0';
    // Written as given and never compared with content, so a header can promise bytes that do not
    // follow.
    std::uint64_t size = 0;
    // Any value other than "gnu" selects the posix form.
    std::string magic = "gnu";
    std::string prefix;
    bool base256_size = false;
    bool break_checksum = false;
};

// Fills the fixed tar fields by offset in a zeroed block, which also supplies the ending zero of
// the number fields. Names beyond 100 bytes and prefixes beyond 155 are cut.
inline std::string raw_header(RawHeader const& h)
{
    std::string block(512, '\0');
    std::memcpy(block.data(), h.name.data(), std::min<std::size_t>(h.name.size(), 100));
    std::memcpy(block.data() + 100, "0000600", 7);
    std::memcpy(block.data() + 108, "0000000", 7);
    std::memcpy(block.data() + 116, "0000000", 7);
    if (h.base256_size) {
        // The high bit marks a binary size, stored big-endian in the last eight bytes: 258 puts 1
        // in byte 134 and 2 in byte 135.
        block[124] = static_cast<char>(0x80);
        std::uint64_t v = h.size;
        for (int i = 11; i >= 4; --i, v >>= 8)
            block[124 + static_cast<std::size_t>(i)] = static_cast<char>(v & 0xff);
    } else {
        // Eleven octal digits, so 1000 becomes "00000001750". Sizes of 8 GiB or more do not fit
        // and need base256_size.
        char digits[13];
        std::snprintf(digits, sizeof digits, "%011llo", static_cast<unsigned long long>(h.size));
        std::memcpy(block.data() + 124, digits, 11);
    }
    std::memcpy(block.data() + 136, "00000000000", 11);
    block[156] = h.type;
    if (h.magic == "gnu")
        std::memcpy(block.data() + 257, "ustar  \0", 8);
    else
        std::memcpy(block.data() + 257, "ustar\0" "00", 8);
    std::memcpy(block.data() + 345, h.prefix.data(), std::min<std::size_t>(h.prefix.size(), 155));
    // The checksum counts its own field as eight spaces, so they must be in place before the sum
    // is taken.
    std::memset(block.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (char c : block)
        sum += static_cast<unsigned char>(c);
    if (h.break_checksum)
        ++sum;
    char checksum[8];
    std::snprintf(checksum, sizeof checksum, "%06o", sum);
    // Six digits and a zero byte; the eighth byte remains a space. The largest sum, 512 * 255 =
    // 130560, still fits in six octal digits.
    std::memcpy(block.data() + 148, checksum, 7);
    return block;
}

inline std::string padded(std::string content)
{
    // Rounds up to whole blocks: 0 stays 0, 1 becomes 512, 512 stays and 513 becomes 1024.
    content.resize((content.size() + 511) / 512 * 512, '\0');
    return content;
}

inline std::string raw_entry(std::string const& name, std::string const& content, char type = '0')
{
    return raw_header({ .name = name, .type = type, .size = content.size() }) + padded(content);
}

// Two zeroed blocks of 512 bytes mark the end of a tar archive.
inline std::string end_blocks() { return std::string(1024, '\0'); }

// A pax extended header whose "size" record states `size` (decimal text) for the entry `name`
// that follows, with no content behind it.
inline std::string pax_sized_entry(std::string const& name, std::string const& size)
{
    std::string record = " size=" + size + "\n";
    record = std::to_string(record.size() + std::to_string(record.size()).size()) + record;
    // The second header keeps its own size of 0, so a reader learns the stated size from the pax
    // record alone.
    return raw_entry("PaxHeaders/" + name, record, 'x') + raw_header({ .name = name });
}

} // namespace vk::engine::testing
