/*
 * Converts bytes to and from hex and base64 text, and parses unsigned decimal numbers. The
 * encoders accept any bytes, while the decoders and the parser are strict: they skip no spaces and
 * refuse the whole text on the first fault, returning no partial result. The text overloads view
 * their argument as bytes and forward to the span versions. Nothing is shared between calls but
 * constant tables.
 */
#include <vk/core/encoding.hpp>

#include <array>
#include <limits>

namespace vk::core {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";
constexpr char base64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Real values run from 0 to 63, so this mark cannot clash with one.
constexpr std::uint8_t not_base64 = 0xFF;

// The inverse of base64_alphabet, built at compile time: 'A' gives 0 and '/' gives 63. Every other
// character, '=' included, gives not_base64.
constexpr std::array<std::uint8_t, 256> base64_values = [] {
    std::array<std::uint8_t, 256> values {};
    values.fill(not_base64);
    for (std::uint8_t i = 0; i < 64; ++i)
        values[static_cast<unsigned char>(base64_alphabet[i])] = i;
    return values;
}();

std::span<std::uint8_t const> as_bytes(std::string_view text)
{
    return { reinterpret_cast<std::uint8_t const*>(text.data()), text.size() };
}

} // namespace

std::string hex_encode(std::span<std::uint8_t const> bytes)
{
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t const byte : bytes) {
        // The high half goes first: 0x2F becomes "2f".
        out += hex_digits[byte >> 4];
        out += hex_digits[byte & 0x0F];
    }
    return out;
}

std::string hex_encode(std::string_view bytes)
{
    return hex_encode(as_bytes(bytes));
}

Result<std::vector<std::uint8_t>> hex_decode(std::string_view text)
{
    // An even length also keeps text[i + 1] within the text in the loop below.
    if (text.size() % 2 != 0)
        return fail(ErrorKind::InvalidInput, "hex text has an odd number of digits");
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int const high = hex_value(text[i]);
        int const low = hex_value(text[i + 1]);
        if (high < 0 || low < 0)
            return fail(ErrorKind::InvalidInput,
                "hex text has a non-hex character at offset " + std::to_string(high < 0 ? i : i + 1));
        // "2f" gives 2 << 4 | 15, which is 47.
        out.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return out;
}

std::string base64_encode(std::span<std::uint8_t const> bytes)
{
    std::string out;
    // Rounds up to whole groups of three: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes make 24 bits, cut into four values of 6 bits from the top. "Man" is
        // 0x4D616E, giving 19, 22, 5 and 46, or "TWFu".
        std::uint32_t const group = std::uint32_t(bytes[i]) << 16 | std::uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
        out += base64_alphabet[group >> 18 & 0x3F];
        out += base64_alphabet[group >> 12 & 0x3F];
        out += base64_alphabet[group >> 6 & 0x3F];
        out += base64_alphabet[group & 0x3F];
    }
    std::size_t const rest = bytes.size() - i;
    // One byte fills two characters, the second ending in four zero bits: "M" becomes "TQ==".
    if (rest == 1) {
        std::uint32_t const group = std::uint32_t(bytes[i]) << 16;
        out += base64_alphabet[group >> 18 & 0x3F];
        out += base64_alphabet[group >> 12 & 0x3F];
        out += "==";
    } else if (rest == 2) {
        // Two bytes fill three characters, the last ending in two zero bits: "Ma" becomes "TWE=".
        std::uint32_t const group = std::uint32_t(bytes[i]) << 16 | std::uint32_t(bytes[i + 1]) << 8;
        out += base64_alphabet[group >> 18 & 0x3F];
        out += base64_alphabet[group >> 12 & 0x3F];
        out += base64_alphabet[group >> 6 & 0x3F];
        out += '=';
    }
    return out;
}

std::string base64_encode(std::string_view bytes)
{
    return base64_encode(as_bytes(bytes));
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text)
{
    if (text.size() % 4 != 0)
        return fail(ErrorKind::InvalidInput, "base64 text length is not a multiple of 4");
    std::size_t padding = 0;
    // The length is a non-zero multiple of 4 here, so the second character from the end exists.
    if (!text.empty() && text.back() == '=')
        padding = text[text.size() - 2] == '=' ? 2 : 1;
    std::size_t const data_length = text.size() - padding;

    std::vector<std::uint8_t> out;
    out.reserve(data_length * 3 / 4);
    std::uint32_t bits = 0;
    int bit_count = 0;
    for (std::size_t i = 0; i < data_length; ++i) {
        // A plain char may be negative, so without the cast it could index outside the table.
        std::uint8_t const value = base64_values[static_cast<unsigned char>(text[i])];
        if (value == not_base64)
            return fail(ErrorKind::InvalidInput,
                "base64 text has a character outside the alphabet at offset " + std::to_string(i));
        bits = bits << 6 | value;
        bit_count += 6;
        // At most 6 bits are left from before, so one character completes at most one byte. For
        // "TWE=" the count goes 6, 12 (a byte out, 4 left), 10 (a byte out, 2 left).
        if (bit_count >= 8) {
            bit_count -= 8;
            out.push_back(static_cast<std::uint8_t>(bits >> bit_count));
            // Drops the bits already written, so the final check sees only the leftovers. "TQ=="
            // leaves 0 and passes; "TR==" leaves 1 and is refused.
            bits &= (1u << bit_count) - 1;
        }
    }
    // A third '=' from the end was refused above as outside the alphabet. The bits left over must be
    // the encoder's zero fill, or two texts would decode to the same bytes.
    if (bits != 0)
        return fail(ErrorKind::InvalidInput, "base64 text has non-zero bits after its last byte");
    return out;
}

// Digits only: a sign or a space gives no value, and neither does empty text. Leading zeros are
// accepted, so "007" is 7.
std::optional<std::uint64_t> parse_decimal(std::string_view digits)
{
    if (digits.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char const c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        auto const digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, as unsigned overflow would wrap unnoticed. After
        // 1844674407370955161 a further 5 still fits and gives the largest 64-bit value, while a 6
        // is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Takes both cases, so 'c' and 'C' give 12. Other characters give -1, which hex_decode() tests for
// with < 0.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace vk::core
