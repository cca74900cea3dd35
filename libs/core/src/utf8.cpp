#include <vk/core/utf8.hpp>

#include <cstdint>
#include <cstring>

namespace vk::core {
namespace {

bool is_continuation(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}

} // namespace

bool is_valid_utf8(std::string_view bytes)
{
    std::size_t i = 0;
    std::size_t const size = bytes.size();
    while (i < size) {
        // Plain ASCII, the bulk of JSON text, is checked 16 bytes at a time.
        if (size - i >= 16) {
            std::uint64_t words[2];
            std::memcpy(words, bytes.data() + i, sizeof words);
            if (((words[0] | words[1]) & 0x8080808080808080ULL) == 0) {
                i += 16;
                continue;
            }
        }
        auto const lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // The range of the second byte carries every rule beyond "a continuation byte": it excludes
        // overlong forms (E0, F0), surrogates (ED) and code points above U+10FFFF (F4).
        std::size_t length = 0;
        unsigned char second_min = 0x80;
        unsigned char second_max = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0)
                second_min = 0xA0;
            else if (lead == 0xED)
                second_max = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0)
                second_min = 0x90;
            else if (lead == 0xF4)
                second_max = 0x8F;
        } else {
            return false; // a stray continuation byte, an overlong C0/C1 lead, or F5..FF
        }
        if (size - i < length)
            return false;
        auto const second = static_cast<unsigned char>(bytes[i + 1]);
        if (second < second_min || second > second_max)
            return false;
        for (std::size_t k = 2; k < length; ++k)
            if (!is_continuation(static_cast<unsigned char>(bytes[i + k])))
                return false;
        i += length;
    }
    return true;
}

std::string_view cut_utf8(std::string_view text, std::size_t max_bytes)
{
    if (text.size() <= max_bytes)
        return text;
    // The byte at the cut is either the start of the next character or part of the one that would
    // be split; in the latter case step back to its lead byte. A character has at most three
    // continuation bytes, so invalid input (a longer run) is cut at max_bytes instead.
    std::size_t cut = max_bytes;
    for (int step = 0; step < 3 && cut > 0 && is_continuation(static_cast<unsigned char>(text[cut])); ++step)
        --cut;
    if (is_continuation(static_cast<unsigned char>(text[cut])))
        cut = max_bytes;
    return text.substr(0, cut);
}

} // namespace vk::core
