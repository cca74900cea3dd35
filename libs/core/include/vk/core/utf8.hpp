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

} // namespace vk::core
