#include "text.hpp"

#include <cstdint>

namespace vk::engine::detail {

bool is_valid_utf8(std::string_view text)
{
    auto const* bytes = reinterpret_cast<unsigned char const*>(text.data());
    std::size_t const n = text.size();
    std::size_t i = 0;
    while (i < n) {
        unsigned char const b = bytes[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t length;
        std::uint32_t lower = 0x80, upper = 0xbf; // allowed range of the second byte
        if (b >= 0xc2 && b <= 0xdf) {
            length = 2;
        } else if (b >= 0xe0 && b <= 0xef) {
            length = 3;
            if (b == 0xe0)
                lower = 0xa0; // overlong
            else if (b == 0xed)
                upper = 0x9f; // surrogates
        } else if (b >= 0xf0 && b <= 0xf4) {
            length = 4;
            if (b == 0xf0)
                lower = 0x90; // overlong
            else if (b == 0xf4)
                upper = 0x8f; // above U+10FFFF
        } else {
            return false;
        }
        if (n - i < length)
            return false;
        if (bytes[i + 1] < lower || bytes[i + 1] > upper)
            return false;
        for (std::size_t k = 2; k < length; ++k)
            if ((bytes[i + k] & 0xc0) != 0x80)
                return false;
        i += length;
    }
    return true;
}

std::size_t utf8_cut_length(std::string_view text, std::size_t max_bytes)
{
    if (text.size() <= max_bytes)
        return text.size();
    std::size_t cut = max_bytes;
    // Step back over continuation bytes to the start of the character the cut would split.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80)
        --cut;
    return cut;
}

} // namespace vk::engine::detail
