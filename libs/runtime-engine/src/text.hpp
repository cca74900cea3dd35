#pragma once

// Small UTF-8 helpers of the archive code. (A shared core UTF-8 module may replace them.)

#include <cstddef>
#include <string_view>

namespace vk::engine::detail {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
[[nodiscard]] bool is_valid_utf8(std::string_view text);

// The largest length <= max_bytes at which `text` can be cut without splitting a character.
[[nodiscard]] std::size_t utf8_cut_length(std::string_view text, std::size_t max_bytes);

} // namespace vk::engine::detail
