#include <vk/core/utf8.hpp>

#include <cstdint>

namespace vk::core {
namespace {

bool is_continuation(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}

bool is_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The length in bytes of the white-space character at the start of `text`, or 0. Every white-space
// character is at most three bytes long.
std::size_t white_space_at(std::string_view text)
{
    if (text.empty())
        return 0;
    auto const b0 = static_cast<unsigned char>(text[0]);
    if (b0 < 0x80)
        return is_white_space(b0) ? 1 : 0;
    if (b0 >= 0xC2 && b0 <= 0xDF && text.size() >= 2 && is_continuation(static_cast<unsigned char>(text[1]))) {
        char32_t const c = ((b0 & 0x1Fu) << 6) | (static_cast<unsigned char>(text[1]) & 0x3Fu);
        return is_white_space(c) ? 2 : 0;
    }
    if (b0 >= 0xE1 && b0 <= 0xE3 && text.size() >= 3 && is_continuation(static_cast<unsigned char>(text[1]))
        && is_continuation(static_cast<unsigned char>(text[2]))) {
        char32_t const c = ((b0 & 0x0Fu) << 12) | ((static_cast<unsigned char>(text[1]) & 0x3Fu) << 6)
            | (static_cast<unsigned char>(text[2]) & 0x3Fu);
        return is_white_space(c) ? 3 : 0;
    }
    return 0;
}

// The length of the white-space character that ends `text`, or 0.
std::size_t white_space_before(std::string_view text)
{
    for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
        auto const tail = text.substr(text.size() - length);
        if (white_space_at(tail) == length)
            return length;
        if (!is_continuation(static_cast<unsigned char>(tail[0])))
            return 0;
    }
    return 0;
}

} // namespace

bool is_valid_utf8(std::string_view bytes)
{
    std::size_t i = 0;
    std::size_t const size = bytes.size();
    while (i < size) {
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

std::string_view trim_white_space(std::string_view text)
{
    while (auto const length = white_space_at(text))
        text.remove_prefix(length);
    while (auto const length = white_space_before(text))
        text.remove_suffix(length);
    return text;
}

std::vector<std::string_view> split_white_space(std::string_view text)
{
    std::vector<std::string_view> words;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (auto const length = white_space_at(text.substr(i))) {
            if (i > start)
                words.push_back(text.substr(start, i - start));
            i += length;
            start = i;
        } else {
            ++i;
        }
    }
    if (i > start)
        words.push_back(text.substr(start, i - start));
    return words;
}

} // namespace vk::core
