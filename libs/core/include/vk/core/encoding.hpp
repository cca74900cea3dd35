#pragma once

// Text forms of binary data. The decoders are strict: there is exactly one accepted spelling of
// every byte string, so a value that went through a decoder can be compared or hashed as text.

#include <vk/core/result.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vk::core {

// The value of one hexadecimal digit in either case, or -1.
[[nodiscard]] int hex_value(char c);

// A decimal number written as 1*DIGIT (no sign, no space) whose value fits 64 bits; nothing for
// any other text. Leading zeros are allowed.
[[nodiscard]] std::optional<std::uint64_t> parse_decimal(std::string_view digits);

// Two lower-case hex digits per byte.
[[nodiscard]] std::string hex_encode(std::span<std::uint8_t const> bytes);
[[nodiscard]] std::string hex_encode(std::string_view bytes);

// Even length, hex digits only (either case); anything else is InvalidInput.
[[nodiscard]] Result<std::vector<std::uint8_t>> hex_decode(std::string_view text);

// The standard alphabet (RFC 4648 section 4) with '=' padding.
[[nodiscard]] std::string base64_encode(std::span<std::uint8_t const> bytes);
[[nodiscard]] std::string base64_encode(std::string_view bytes);

// Accepts only what base64_encode produces: a length that is a multiple of 4, the standard
// alphabet, the exact padding, zero bits after the last byte, no whitespace or line breaks.
// Errors never quote the input, which may be a token.
[[nodiscard]] Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// Little-endian 32-bit integers, as native-messaging frame lengths and the instance hand-over
// message carry them.
inline void append_le32(std::string& out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xff);
}

// The value of the first four bytes of `bytes`, which must hold at least four.
[[nodiscard]] inline std::uint32_t read_le32(std::string_view bytes)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
    return value;
}

} // namespace vk::core
