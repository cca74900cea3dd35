#pragma once

#include <cstddef>
#include <string_view>

namespace vk::core {

// Well-formed UTF-8 as RFC 3629 defines it: no overlong forms, no surrogates (U+D800..U+DFFF),
// nothing above U+10FFFF, no truncated sequence at the end.
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// The longest prefix of `text` of at most `max_bytes` bytes that does not split a character.
// For invalid input the cut never moves back more than one character's worth of bytes.
[[nodiscard]] std::string_view cut_utf8(std::string_view text, std::size_t max_bytes);

// `text` without the leading and trailing characters of Unicode's White_Space property (tab, line
// breaks, space, NBSP, U+2000..U+200A, U+3000, ...). Invalid sequences are never trimmed.
[[nodiscard]] std::string_view trim_unicode_whitespace(std::string_view text);

} // namespace vk::core
