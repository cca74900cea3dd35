/*
 * Pins down the text encodings in both directions: encoders against fixed texts and round trips,
 * decoders also against input they must refuse. The decoders are strict, so malformed text yields
 * InvalidInput and no partial bytes, and Base64 accepts just the one spelling the encoder writes.
 * The decimal parser reports refusal as an empty optional instead of an error. Small helpers
 * supply the byte strings the tables and round trips need.
 */
#include <vk/core/encoding.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using vk::core::base64_decode;
using vk::core::base64_encode;
using vk::core::hex_decode;
using vk::core::hex_encode;

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text)
{
    // Each char is converted to an unsigned byte, so \xFB becomes 251 even where char is signed.
    return Bytes(text.begin(), text.end());
}

// Deterministic bytes that cover the whole 0..255 range over a few dozen values.
Bytes pattern(std::size_t length)
{
    Bytes out(length);
    std::uint32_t state = 12345;
    for (auto& byte : out) {
        // Unsigned arithmetic wraps modulo 2^32, which keeps the sequence the same on every run.
        // The byte comes from bits 16 to 23 because the low bits of such a generator repeat
        // quickly; the first state is 3554416254, which gives 220.
        state = state * 1103515245 + 12345;
        byte = static_cast<std::uint8_t>(state >> 16);
    }
    return out;
}

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase)
{
    Bytes all(256);
    for (std::size_t i = 0; i < all.size(); ++i)
        all[i] = static_cast<std::uint8_t>(i);
    auto const text = hex_encode(all);
    EXPECT_EQ(text.substr(0, 8), "00010203");
    EXPECT_EQ(text.substr(text.size() - 8), "fcfdfeff");
    EXPECT_EQ(text.find_first_of("ABCDEF"), std::string::npos);
    // A failed decode compares unequal to the bytes, so no separate success check is needed.
    EXPECT_EQ(hex_decode(text), all);

    EXPECT_EQ(hex_decode("DEADbeef"), (Bytes { 0xDE, 0xAD, 0xBE, 0xEF }));
    EXPECT_EQ(hex_decode(""), Bytes {});
}

TEST(Hex, RefusesOddLengthAndNonDigits)
{
    // Entries such as "zz", "0x12" and "1-" have even length, so they are refused for their
    // characters alone. The last one needs its explicit length, or the NUL would end the string
    // and leave just "1".
    std::string const refused[] = { "a", "abc", "zz", "0x12", " 12", "12 ", "1-", "g0", std::string("1\0", 2) };
    for (auto const& text : refused) {
        SCOPED_TRACE(text);
        auto const decoded = hex_decode(text);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().kind, vk::core::ErrorKind::InvalidInput);
    }
}

// Lengths and revisions are read as 1*DIGIT; every other spelling of a number is refused rather
// than bent, and a value past 64 bits is refused rather than wrapped.
TEST(Decimal, ReadsOnlyDigitsThatFit64Bits)
{
    struct Case {
        char const* text;
        std::optional<std::uint64_t> value;
    };
    // The largest accepted value is 2^64 - 1. The next number has the same 20 digits, so counting
    // digits cannot tell them apart, and unchecked arithmetic would turn it into 0.
    Case const cases[] = {
        { "0", 0 },
        { "007", 7 },
        { "18446744073709551615", UINT64_MAX },
        { "18446744073709551616", std::nullopt },
        { "99999999999999999999", std::nullopt },
        { "", std::nullopt },
        { "+5", std::nullopt },
        { "-1", std::nullopt },
        { "0x5", std::nullopt },
        { " 5", std::nullopt },
        { "5 ", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(vk::core::parse_decimal(c.text), c.value);
    }
}

TEST(Base64, MatchesPublishedVectors)
{
    struct Case {
        std::string bytes;
        char const* text;
    };
    // FB FF is the row that reaches the last two alphabet characters: its bits split into 62, 63
    // and 60, written as +, / and 8. The row of NUL bytes carries its length, since a plain
    // literal would end at the first one.
    Case const cases[] = {
        { "", "" },
        { "f", "Zg==" },
        { "fo", "Zm8=" },
        { "foo", "Zm9v" },
        { "foob", "Zm9vYg==" },
        { "fooba", "Zm9vYmE=" },
        { "foobar", "Zm9vYmFy" },
        { "\xFB\xFF", "+/8=" },
        { std::string("\0\0\0", 3), "AAAA" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(base64_encode(c.bytes), c.text);
        EXPECT_EQ(base64_decode(c.text), bytes_of(c.bytes));
    }
}

TEST(Base64, RoundTripsEveryLengthUpTo64)
{
    for (std::size_t length = 0; length <= 64; ++length) {
        SCOPED_TRACE(length);
        auto const bytes = pattern(length);
        auto const text = base64_encode(bytes);
        // Rounds up to whole groups of three bytes, four characters each: 4 bytes give 6 / 3 * 4 =
        // 8, and 0 bytes give 0.
        EXPECT_EQ(text.size(), (length + 2) / 3 * 4);
        auto const decoded = base64_decode(text);
        ASSERT_TRUE(decoded) << decoded.error().message;
        EXPECT_EQ(*decoded, bytes);
    }
}

TEST(Base64, RefusesAnythingButTheEncoderOutput)
{
    struct Case {
        char const* name;
        std::string text;
    };
    // "QQ==" is the valid text many rows are bent from. In "QR==" the R is 17, binary 010001, and
    // its low four bits belong to no byte; in "QUJ=" the J is 9, binary 001001, with two such
    // bits.
    Case const cases[] = {
        { "padding short", "QQ=" },
        { "padding long", "QQ===" },
        { "three padding characters", "Q===" },
        { "only padding", "====" },
        { "padding in the middle", "QQ=A" },
        { "padding inside the text", "QQ==QUJD" },
        { "missing padding", "QQ" },
        { "leading space", " QQ==" },
        { "trailing space", "QQ== " },
        { "line break", "Zm9v\nYmFy" },
        { "CR LF line break", "Zm9v\r\nYmFy" },
        { "non-zero bits after one byte", "QR==" },
        { "non-zero bits after two bytes", "QUJ=" },
        { "URL alphabet '-'", "QQ-A" },
        { "URL alphabet '_'", "Q_AA" },
        { "dot", "QQ.A" },
        { "NUL", std::string("QQ\0A", 4) },
        { "non-ASCII byte", "QQ\xC3\xA9" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const decoded = base64_decode(c.text);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().kind, vk::core::ErrorKind::InvalidInput);
    }
}

TEST(Base64, AcceptsOnlyZeroFillInTheLastDigit)
{
    // Every alphabet character in the last data position: only those whose unused low bits are zero
    // are what an encoder writes, so exactly one text decodes to each byte string.
    std::string const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t value = 0; value < alphabet.size(); ++value) {
        SCOPED_TRACE(alphabet[value]);
        // After one byte the last digit has four unused bits, so only A, Q, g and w pass (0, 16,
        // 32 and 48).
        EXPECT_EQ(base64_decode(std::string("Q") + alphabet[value] + "==").has_value(), value % 16 == 0);
        // After two bytes two bits are unused, which leaves 16 of the 64 characters.
        EXPECT_EQ(base64_decode(std::string("QU") + alphabet[value] + "=").has_value(), value % 4 == 0);
        // Three full bytes use up every bit, so any character is valid here.
        EXPECT_TRUE(base64_decode(std::string("QUJ") + alphabet[value]));
    }
}

} // namespace
