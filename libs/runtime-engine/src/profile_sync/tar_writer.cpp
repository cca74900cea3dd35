#include "tar_format.hpp"

#include <vk/engine/profile_sync/tar.hpp>

#include <vk/core/utf8.hpp>

#include <array>
#include <cstring>
#include <string_view>

namespace vk::engine::tar {

namespace {

using Block = std::array<std::uint8_t, block_size>;

constexpr std::array<std::uint8_t, block_size * 2> zero_blocks {};

void put_text(Block& block, field::Field f, std::string_view text)
{
    std::memcpy(block.data() + f.offset, text.data(), std::min(text.size(), f.size));
}

// GNU form of a number: octal digits filling all but the last byte, which is NUL; a value too
// large for that is written in base-256 with the high bit of the first byte set.
void put_number(Block& block, field::Field f, std::uint64_t value)
{
    std::size_t const digits = f.size - 1;
    if (digits * 3 >= 64 || value < (std::uint64_t { 1 } << (digits * 3))) {
        for (std::size_t i = digits; i-- > 0;) {
            block[f.offset + i] = static_cast<std::uint8_t>('0' + (value & 7));
            value >>= 3;
        }
        block[f.offset + digits] = 0;
        return;
    }
    for (std::size_t i = f.size; i-- > 1;) {
        block[f.offset + i] = static_cast<std::uint8_t>(value & 0xff);
        value >>= 8;
    }
    block[f.offset] = 0x80;
}

void put_checksum(Block& block)
{
    std::memset(block.data() + field::checksum.offset, ' ', field::checksum.size);
    std::uint32_t sum = 0;
    for (auto b : block)
        sum += b;
    // Six octal digits, a NUL and a blank, as GNU tar writes it.
    for (std::size_t i = 6; i-- > 0;) {
        block[field::checksum.offset + i] = static_cast<std::uint8_t>('0' + (sum & 7));
        sum >>= 3;
    }
    block[field::checksum.offset + 6] = 0;
    block[field::checksum.offset + 7] = ' ';
}

Block gnu_header(std::string_view name, std::uint32_t mode, std::uint64_t size, std::uint64_t mtime, char type)
{
    Block block {};
    put_text(block, field::name, name);
    put_number(block, field::mode, mode);
    put_number(block, field::uid, 0);
    put_number(block, field::gid, 0);
    put_number(block, field::size, size);
    put_number(block, field::mtime, mtime);
    block[field::type] = static_cast<std::uint8_t>(type);
    // The GNU magic: "ustar " and a version of a blank and a NUL.
    put_text(block, { field::magic.offset, 8 }, std::string_view("ustar  \0", 8));
    return block;
}

MessageResult<> write_block(Sink& sink, Block const& block)
{
    return sink.write(block);
}

} // namespace

MessageResult<> write_file_header(Sink& sink, FileHeader const& header)
{
    std::string_view name = header.path;
    if (name.size() > name_field_size) {
        std::string_view const long_name_entry = "././@LongLink";
        auto long_header = gnu_header(long_name_entry, 0644, name.size() + 1, 0, 'L');
        put_checksum(long_header);
        if (auto written = write_block(sink, long_header); !written)
            return written;
        // The full name and its NUL, padded to whole blocks.
        std::size_t const full = name.size() + 1;
        std::size_t offset = 0;
        while (offset < full) {
            Block block {};
            std::size_t const n = std::min(block_size, name.size() - std::min(name.size(), offset));
            std::memcpy(block.data(), name.data() + offset, n);
            if (auto written = write_block(sink, block); !written)
                return written;
            offset += block_size;
        }
        name = name.substr(0, core::cut_utf8(name, name_field_size).size());
    }
    auto const mtime = static_cast<std::uint64_t>(header.mtime < 0 ? 0 : header.mtime);
    auto block = gnu_header(name, 0600, header.size, mtime, '0');
    put_checksum(block);
    return write_block(sink, block);
}

MessageResult<> write_padding(Sink& sink, std::uint64_t content_size)
{
    std::size_t const rest = static_cast<std::size_t>(content_size % block_size);
    if (rest == 0)
        return {};
    return sink.write(std::span(zero_blocks).first(block_size - rest));
}

MessageResult<> write_end(Sink& sink)
{
    return sink.write(zero_blocks);
}

} // namespace vk::engine::tar
