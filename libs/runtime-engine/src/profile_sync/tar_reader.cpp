/*
 * Reads a tar stream forward, one 512-byte block at a time, and turns its headers into entries. A
 * caller alternates between next(), which gives the next entry, and read_content(), which hands
 * out that entry's bytes; content left unread is skipped by the following next(). Both share the
 * counts of content and padding still ahead in the source, so these must match the stream's
 * position exactly. Long-name and pax records are consumed inside next() and folded into the entry
 * they precede. A stream that stops early is an error, and only two zero blocks count as the end.
 */
#include "tar_format.hpp"

#include <vk/engine/profile_sync/tar.hpp>

#include <vk/core/encoding.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string_view>

namespace vk::engine::tar {

namespace {

constexpr char const* truncated_text = "tar stream ends inside a header";
constexpr char const* entry_cut_text = "tar stream ends inside an entry";
constexpr char const* unended_text = "tar stream ends without its end-of-archive marker";
constexpr char const* lone_zero_block_text = "tar stream holds a lone zero block";

bool all_zero(std::span<std::uint8_t const> block)
{
    return std::all_of(block.begin(), block.end(), [](std::uint8_t b) { return b == 0; });
}

// A value may fill its field with no NUL after it, as a name of exactly 100 bytes does, so the
// search stops at the field's size.
std::string_view field_text(std::uint8_t const* block, field::Field f)
{
    auto const* begin = reinterpret_cast<char const*>(block + f.offset);
    auto const* end = static_cast<char const*>(std::memchr(begin, 0, f.size));
    return { begin, end ? static_cast<std::size_t>(end - begin) : f.size };
}

// Octal digits (leading blanks allowed, ended by a blank, a NUL or the field's end), or GNU
// base-256 with the high bit of the first byte set. Negative and overflowing values are refused.
MessageResult<std::uint64_t> parse_number(std::uint8_t const* block, field::Field f, char const* what)
{
    std::uint8_t const* p = block + f.offset;
    std::uint64_t value = 0;
    if (p[0] & 0x80) {
        // The second highest bit is the sign in base-256, which leaves six value bits in the first
        // byte.
        if (p[0] & 0x40)
            return std::unexpected(std::string("negative tar ") + what);
        value = p[0] & 0x3f;
        for (std::size_t i = 1; i < f.size; ++i) {
            // Checked before the shift, which would push the top byte out unnoticed. A 12-byte
            // field can carry 94 bits, more than the result holds.
            if (value > (std::numeric_limits<std::uint64_t>::max() >> 8))
                return std::unexpected(std::string("tar ") + what + " out of range");
            value = (value << 8) | p[i];
        }
        return value;
    }
    std::size_t i = 0;
    while (i < f.size && p[i] == ' ')
        ++i;
    bool any_digit = false;
    for (; i < f.size && p[i] != 0 && p[i] != ' '; ++i) {
        if (p[i] < '0' || p[i] > '7')
            return std::unexpected(std::string("invalid tar ") + what);
        if (value > (std::numeric_limits<std::uint64_t>::max() >> 3))
            return std::unexpected(std::string("tar ") + what + " out of range");
        // Each digit adds three bits: "00000001750" gives 512 + 448 + 40 = 1000.
        value = (value << 3) | static_cast<std::uint64_t>(p[i] - '0');
        any_digit = true;
    }
    // Only blanks and NULs may follow the digits, so "12 3" is refused instead of being read as
    // 12.
    for (; i < f.size; ++i)
        if (p[i] != 0 && p[i] != ' ')
            return std::unexpected(std::string("invalid tar ") + what);
    // A field of nothing but blanks or NULs is an error, not zero.
    if (!any_digit)
        return std::unexpected(std::string("invalid tar ") + what);
    return value;
}

bool checksum_matches(std::uint8_t const* block, std::uint64_t stored)
{
    // Old writers summed signed chars; accept either sum, as GNU tar does.
    std::uint64_t unsigned_sum = 0;
    std::int64_t signed_sum = 0;
    for (std::size_t i = 0; i < block_size; ++i) {
        bool const in_field = i >= field::checksum.offset && i < field::checksum.offset + field::checksum.size;
        // The sum is defined with the checksum field itself taken as eight blanks, since its value
        // was not known when the sum was made. Those blanks alone add 256.
        std::uint8_t const b = in_field ? ' ' : block[i];
        unsigned_sum += b;
        // The two sums differ only for bytes from 0x80 up: 0xC3 adds 195 to one and -61 to the
        // other.
        signed_sum += static_cast<signed char>(b);
    }
    return stored == unsigned_sum || static_cast<std::int64_t>(stored) == signed_sum;
}

MessageResult<std::uint64_t> parse_decimal(std::string_view text)
{
    if (auto const value = core::parse_decimal(text))
        return *value;
    // The number was already refused; this only picks the message. Text of digits alone must have
    // been too large, anything else is malformed.
    bool const digits = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
    return std::unexpected(std::string(digits ? "pax size out of range" : "malformed pax extended header"));
}

struct PaxOverrides {
    std::optional<std::string> path;
    std::optional<std::uint64_t> size;
    // GNU tar's sparse records: the entry's content is a map and data runs, not the file's bytes,
    // and its name may be a stand-in ("GNUSparseFile.<n>/..."). Reported as a sparse entry, as the
    // old GNU type is, so that no caller takes it for a regular file.
    bool sparse = false;
};

// Records of the form "<length> <key>=<value>\n", where length counts the whole record.
MessageResult<> parse_pax(std::string_view data, PaxOverrides& out)
{
    constexpr char const* malformed = "malformed pax extended header";
    while (!data.empty()) {
        // Twenty digits are enough for the largest 64-bit number, so a longer length is refused
        // before it is parsed.
        auto const blank = data.find(' ');
        if (blank == std::string_view::npos || blank == 0 || blank > 20)
            return std::unexpected(std::string(malformed));
        auto length = parse_decimal(data.substr(0, blank));
        // The length must cover its own digits, the blank and the newline, or the subtraction
        // below would wrap around; it must also fit the data before the last byte is looked at.
        if (!length || *length <= blank + 1 || *length > data.size() || data[*length - 1] != '\n')
            return std::unexpected(std::string(malformed));
        // For "12 path=a/b\n" the blank is at 2, so the record starts at 3 and is 12 - 2 - 2 = 8
        // characters long: "path=a/b".
        auto const record = data.substr(blank + 1, *length - blank - 2);
        auto const equals = record.find('=');
        if (equals == std::string_view::npos)
            return std::unexpected(std::string(malformed));
        auto const key = record.substr(0, equals);
        auto const value = record.substr(equals + 1);
        if (key == "path") {
            out.path = std::string(value);
        } else if (key == "size") {
            auto size = parse_decimal(value);
            if (!size)
                return std::unexpected(size.error());
            out.size = *size;
        } else if (key.starts_with("GNU.sparse.")) {
            out.sparse = true;
        }
        // Unknown keys are passed over, and a later record with the same key replaces the earlier
        // value.
        data.remove_prefix(*length);
    }
    return {};
}

} // namespace

// Gives false only when the source ends exactly between two blocks; an end inside a block is an
// error. The loop is there because a source may return fewer bytes than asked for.
MessageResult<bool> Reader::read_block(std::uint8_t* block)
{
    std::size_t filled = 0;
    while (filled < block_size) {
        auto n = m_source.read({ block + filled, block_size - filled });
        if (!n)
            return std::unexpected(n.error());
        if (*n == 0)
            break;
        filled += *n;
    }
    if (filled == 0)
        return false;
    if (filled < block_size)
        return std::unexpected(std::string(truncated_text));
    return true;
}

MessageResult<> Reader::skip_rest()
{
    std::array<std::uint8_t, 8192> scratch;
    std::uint64_t left = m_remaining + m_padding;
    while (left > 0 && !m_truncated) {
        auto const want = static_cast<std::size_t>(std::min<std::uint64_t>(left, scratch.size()));
        auto n = m_source.read({ scratch.data(), want });
        if (!n)
            return std::unexpected(n.error());
        // The end of the source is noted, not returned as an error; next() and read_record() check
        // the flag and choose the message.
        if (*n == 0)
            m_truncated = true;
        left -= *n;
    }
    m_remaining = 0;
    m_padding = 0;
    return {};
}

// The limit is checked before the buffer is allocated, so a huge size in a header cannot claim
// that much memory.
MessageResult<std::string> Reader::read_record(std::uint64_t size, std::size_t limit, char const* what)
{
    if (size > limit)
        return std::unexpected(std::string(what) + " too long");
    std::string data(static_cast<std::size_t>(size), '\0');
    std::size_t filled = 0;
    while (filled < data.size()) {
        auto n = m_source.read({ reinterpret_cast<std::uint8_t*>(data.data()) + filled, data.size() - filled });
        if (!n)
            return std::unexpected(n.error());
        if (*n == 0)
            return std::unexpected(std::string("tar stream ends inside ") + what);
        filled += *n;
    }
    m_remaining = 0;
    // The outer remainder turns a full block of padding into none: size 17 needs 495 bytes, size
    // 512 needs 0. skip_rest() then consumes them, so the next read starts at a header.
    m_padding = (block_size - size % block_size) % block_size;
    if (auto skipped = skip_rest(); !skipped)
        return std::unexpected(skipped.error());
    if (m_truncated)
        return std::unexpected(std::string("tar stream ends inside ") + what);
    return data;
}

MessageResult<std::optional<Entry>> Reader::next()
{
    if (auto skipped = skip_rest(); !skipped)
        return std::unexpected(skipped.error());
    // Once the end marker was seen, further calls keep giving an empty result without reading the
    // source.
    if (m_ended)
        return std::optional<Entry> {};
    // The last entry's content or padding was cut off: the stream does not end here, it was cut.
    if (m_truncated)
        return std::unexpected(std::string(entry_cut_text));

    // Both live outside the loop so that they survive from their record to the real header;
    // several records may add up before it.
    std::optional<std::string> long_name;
    PaxOverrides pax;
    // Long-name and pax records belong to the entry header that follows them.
    bool awaiting_header = false;
    for (;;) {
        std::array<std::uint8_t, block_size> block;
        auto got = read_block(block.data());
        if (!got)
            return std::unexpected(got.error());
        // The archive ends with two zero blocks. A stream that stops without them was cut short,
        // and whatever it held further is lost: that is never taken for the archive's end.
        if (!*got)
            return std::unexpected(std::string(awaiting_header ? truncated_text : unended_text));
        if (all_zero(block)) {
            // The entry whose records came last is missing: the stream was cut there.
            if (awaiting_header)
                return std::unexpected(std::string(truncated_text));
            got = read_block(block.data());
            if (!got)
                return std::unexpected(got.error());
            if (!*got)
                return std::unexpected(std::string(unended_text));
            if (!all_zero(block))
                return std::unexpected(std::string(lone_zero_block_text));
            m_ended = true;
            return std::optional<Entry> {};
        }
        // The checksum is verified before any other field is used, so a damaged block fails here
        // and not through a wild size.
        auto stored_sum = parse_number(block.data(), field::checksum, "header checksum");
        if (!stored_sum || !checksum_matches(block.data(), *stored_sum))
            return std::unexpected(std::string("tar header checksum mismatch"));

        // These eight bytes span magic and version. GNU headers must match all of them, POSIX ones
        // only the first six.
        auto const magic = std::string_view(reinterpret_cast<char const*>(block.data()) + field::magic.offset, 8);
        bool const gnu = magic == std::string_view("ustar  \0", 8);
        bool const posix = magic.substr(0, 6) == std::string_view("ustar\0", 6);
        if (!gnu && !posix)
            return std::unexpected(std::string("unsupported tar header format"));

        auto size = parse_number(block.data(), field::size, "entry size");
        if (!size)
            return std::unexpected(size.error());
        char const type = static_cast<char>(block[field::type]);

        awaiting_header = type == 'L' || type == 'K' || type == 'x';
        if (type == 'L' || type == 'K') {
            // A 'K' record, a long link target, is read just to move past it; its text is dropped.
            auto data = read_record(*size, m_limits.max_long_name, "tar long name");
            if (!data)
                return std::unexpected(data.error());
            // The name ends at its first NUL; GNU tar writes exactly one.
            if (type == 'L')
                long_name = data->substr(0, data->find('\0'));
            continue;
        }
        if (type == 'x') {
            auto data = read_record(*size, m_limits.max_pax_header, "pax extended header");
            if (!data)
                return std::unexpected(data.error());
            if (auto parsed = parse_pax(*data, pax); !parsed)
                return std::unexpected(parsed.error());
            continue;
        }

        // Every type not handled above reaches the caller as an entry, so the caller must check
        // the type.
        Entry entry;
        entry.type = pax.sparse ? sparse_type : type;
        // A pax path wins over a long name, and both win over the header's own field, which may
        // hold a shortened name.
        if (pax.path) {
            entry.path = std::move(*pax.path);
        } else if (long_name) {
            entry.path = std::move(*long_name);
        } else {
            entry.path = std::string(field_text(block.data(), field::name));
            auto const prefix = posix ? field_text(block.data(), field::prefix) : std::string_view {};
            if (!prefix.empty())
                entry.path = std::string(prefix) + "/" + entry.path;
        }
        entry.size = pax.size.value_or(*size);
        if (entry.size > m_limits.max_entry_size) {
            // The flag is set for this failure alone, which tells an entry over the limit from a
            // damaged stream.
            m_refused_entry_size = true;
            return std::unexpected(std::string("tar entry size out of range"));
        }
        m_remaining = entry.size;
        // An entry of 1000 bytes fills one block and 488 bytes of the next, leaving 24 bytes of
        // padding.
        m_padding = (block_size - entry.size % block_size) % block_size;
        return std::optional<Entry> { std::move(entry) };
    }
}

// Zero means the content is finished, the buffer is empty or the stream was cut. The cut shows as
// an error only in the following next(), so a caller must go on to that call before taking the
// content as complete.
MessageResult<std::size_t> Reader::read_content(std::span<std::uint8_t> buffer)
{
    if (m_remaining == 0 || m_truncated || buffer.empty())
        return std::size_t { 0 };
    auto const want = static_cast<std::size_t>(std::min<std::uint64_t>(m_remaining, buffer.size()));
    auto n = m_source.read(buffer.first(want));
    if (!n)
        return std::unexpected(n.error());
    if (*n == 0)
        m_truncated = true;
    m_remaining -= *n;
    return *n;
}

} // namespace vk::engine::tar
