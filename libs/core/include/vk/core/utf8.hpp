#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vk::core {

// Well-formed UTF-8 as RFC 3629 defines it: no overlong forms, no surrogates (U+D800..U+DFFF),
// nothing above U+10FFFF, no truncated sequence at the end.
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// `bytes` with every ill-formed sequence replaced by U+FFFD, one per maximal subpart, as the
// WHATWG Encoding Standard decodes UTF-8 (form data, URLs).
[[nodiscard]] std::string replace_invalid_utf8(std::string_view bytes);

// The longest prefix of `text` of at most `max_bytes` bytes that does not split a character.
// For invalid input the cut never moves back more than one character's worth of bytes.
[[nodiscard]] std::string_view cut_utf8(std::string_view text, std::size_t max_bytes);

// `text` without the leading and trailing characters of Unicode's White_Space property (tab, line
// breaks, space, NBSP, U+2000..U+200A, U+3000, ...). Invalid sequences are never trimmed.
[[nodiscard]] std::string_view trim_unicode_whitespace(std::string_view text);

// The non-empty runs of `text` between White_Space characters, in order. Invalid sequences are
// never white space.
[[nodiscard]] std::vector<std::string_view> split_white_space(std::string_view text);

// The number of characters of valid UTF-8 (every byte that is not a continuation byte counts).
[[nodiscard]] std::size_t count_code_points(std::string_view text);

// The code points of valid UTF-8; a byte that cannot be decoded becomes U+FFFD.
[[nodiscard]] std::u32string decode_utf8(std::string_view text);

// UTF-8 of scalar values (a surrogate or a value past U+10FFFF becomes U+FFFD).
[[nodiscard]] std::string encode_utf8(std::u32string_view code_points);

// The Unicode White_Space property: tab to carriage return, space, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
[[nodiscard]] bool is_unicode_white_space(char32_t c);

} // namespace vk::core
