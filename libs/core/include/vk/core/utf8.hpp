#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace vk::core {

// Well-formed UTF-8 as RFC 3629 defines it: no overlong forms, no surrogates (U+D800..U+DFFF),
// nothing above U+10FFFF, no truncated sequence at the end.
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// The longest prefix of `text` of at most `max_bytes` bytes that does not split a character.
// For invalid input the cut never moves back more than one character's worth of bytes.
[[nodiscard]] std::string_view cut_utf8(std::string_view text, std::size_t max_bytes);

// Unicode white space (the White_Space property: tab to carriage return, space, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). Invalid UTF-8 is never white
// space, so trimming stops at it.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);
// The non-empty runs of `text` between white space, in order.
[[nodiscard]] std::vector<std::string_view> split_white_space(std::string_view text);

} // namespace vk::core
