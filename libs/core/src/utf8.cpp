#include <vk/core/utf8.hpp>

#include <cstdint>
#include <cstring>
#include <utility>

namespace vk::core {
namespace {

bool is_continuation(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}

// The character that starts at `at` and its length in bytes, or nothing for an invalid sequence.
// Every White_Space character lies below U+10000, so longer forms need no decoding here.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t at)
{
    auto const lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80)
        return { lead, 1 };
    std::size_t const length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3 : 0;
    if (length == 0 || text.size() - at < length || !is_valid_utf8(text.substr(at, length)))
        return { 0xFFFFFFFF, 1 };
    char32_t value = lead & (length == 2 ? 0x1F : 0x0F);
    for (std::size_t k = 1; k < length; ++k)
        value = (value << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3F);
    return { value, length };
}

} // namespace

std::string_view trim_unicode_whitespace(std::string_view text)
{
    for (;;) {
        if (text.empty())
            return text;
        auto const [c, length] = decode_at(text, 0);
        if (!is_unicode_white_space(c))
            break;
        text.remove_prefix(length);
    }
    for (;;) {
        if (text.empty())
            return text;
        // Step back to the lead byte of the last character (at most three continuation bytes).
        std::size_t start = text.size() - 1;
        for (int step = 0; step < 3 && start > 0 && is_continuation(static_cast<unsigned char>(text[start])); ++step)
            --start;
        auto const [c, length] = decode_at(text, start);
        if (start + length != text.size() || !is_unicode_white_space(c))
            break;
        text.remove_suffix(length);
    }
    return text;
}

std::vector<std::string_view> split_white_space(std::string_view text)
{
    std::vector<std::string_view> words;
    std::size_t word_start = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        auto const [c, length] = decode_at(text, at);
        if (is_unicode_white_space(c)) {
            if (at > word_start)
                words.push_back(text.substr(word_start, at - word_start));
            word_start = at + length;
        }
        at += length;
    }
    if (text.size() > word_start)
        words.push_back(text.substr(word_start));
    return words;
}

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

std::size_t count_code_points(std::string_view text)
{
    std::size_t count = 0;
    for (char const c : text)
        count += is_continuation(static_cast<unsigned char>(c)) ? 0 : 1;
    return count;
}

std::u32string decode_utf8(std::string_view text)
{
    std::u32string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        auto const lead = static_cast<unsigned char>(text[i]);
        std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
        if (length == 0 || text.size() - i < length || !is_valid_utf8(text.substr(i, length))) {
            out.push_back(U'\uFFFD');
            ++i;
            continue;
        }
        char32_t c = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k)
            c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        out.push_back(c);
        i += length;
    }
    return out;
}

std::string encode_utf8(std::u32string_view code_points)
{
    std::string out;
    out.reserve(code_points.size());
    for (char32_t c : code_points) {
        if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)
            c = U'\uFFFD';
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

bool is_unicode_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string replace_invalid_utf8(std::string_view bytes)
{
    constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto const lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        // The continuation bytes a lead needs, and the range its first continuation must fall in
        // (which rules out overlong forms, surrogates and values above U+10FFFF).
        std::size_t need = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            need = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            need = 2;
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            need = 3;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            out += replacement;
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        std::size_t taken = 0;
        while (taken < need && end < bytes.size()) {
            auto const next = static_cast<unsigned char>(bytes[end]);
            if (next < (taken == 0 ? low : 0x80) || next > (taken == 0 ? high : 0xBF))
                break;
            ++end;
            ++taken;
        }
        if (taken == need)
            out.append(bytes.substr(i, end - i));
        else
            out += replacement;
        i = end;
    }
    return out;
}

} // namespace vk::core
