/*
 * Pins down how the UTF-8 helpers treat well-formed text, malformed bytes and white space.
 * Expectations are fixed byte strings or small tables, so a failure points at one row and no state
 * passes between tests. Validation is also used to judge the output of cutting, and white space is
 * checked twice: per code point, and through trimming and splitting. Malformed input gets
 * different treatment by function: it is rejected, kept as it is, or replaced with U+FFFD.
 */
#include <vk/core/utf8.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vk::core::cut_utf8;
using vk::core::is_valid_utf8;
using vk::core::split_white_space;
using vk::core::trim_unicode_whitespace;

// Some lead bytes narrow the range of the second byte: E0 needs at least A0, ED at most 9F, F0 at
// least 90 and F4 at most 8F. The rows sit on both sides of these limits, so ED 9F BF passes while
// ED A0 80 fails.
TEST(IsValidUtf8, FollowsTheWellFormedTable)
{
    struct Case {
        char const* name;
        std::string bytes;
        bool valid;
    };
    // The explicit length 3 keeps the NUL, which would otherwise end the string after "a".
    // Literals are split before "a" or "b" because a hex escape takes every hex digit that
    // follows: "\x9Eb" would be one oversized escape.
    Case const cases[] = {
        { "empty", "", true },
        { "ASCII with NUL", std::string("a\0b", 3), true },
        { "U+0080, lowest 2-byte", "\xC2\x80", true },
        { "U+07FF, highest 2-byte", "\xDF\xBF", true },
        { "U+0800, lowest 3-byte", "\xE0\xA0\x80", true },
        { "U+D7FF, below the surrogates", "\xED\x9F\xBF", true },
        { "U+E000, above the surrogates", "\xEE\x80\x80", true },
        { "U+FFFF", "\xEF\xBF\xBF", true },
        { "U+10000, lowest 4-byte", "\xF0\x90\x80\x80", true },
        { "U+10FFFF, highest code point", "\xF4\x8F\xBF\xBF", true },
        { "mixed text",
            "a\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E"
            "b",
            true },

        { "overlong 2-byte '/' (C0)", "\xC0\xAF", false },
        { "overlong 2-byte U+007F (C1)", "\xC1\xBF", false },
        { "overlong 3-byte '/'", "\xE0\x80\xAF", false },
        { "overlong 3-byte U+07FF", "\xE0\x9F\xBF", false },
        { "overlong 4-byte '/'", "\xF0\x80\x80\xAF", false },
        { "overlong 4-byte U+FFFF", "\xF0\x8F\xBF\xBF", false },
        { "surrogate U+D800", "\xED\xA0\x80", false },
        { "surrogate U+DFFF", "\xED\xBF\xBF", false },
        { "U+110000 (F4 90)", "\xF4\x90\x80\x80", false },
        { "lead F5", "\xF5\x80\x80\x80", false },
        { "byte FF", "a\xFF", false },
        { "stray continuation", "a\x80", false },
        { "truncated 2-byte at end", "a\xC3", false },
        { "truncated 3-byte at end", "\xE2\x82", false },
        { "truncated 4-byte at end", "\xF0\x9D\x84", false },
        { "truncated 3-byte before ASCII",
            "\xE2\x82"
            "a",
            false },
        { "bad third byte", "\xE2\x82\xC0", false },
        { "bad fourth byte",
            "\xF0\x9D\x84"
            "a",
            false },
        { "5-byte form", "\xF8\x88\x80\x80\x80", false },
    };
    // Each row runs bare and then inside ASCII padding. With 15 bytes in front, a multi-byte
    // sequence starts at offset 15 and crosses a 16-byte edge; the bytes behind it mean that a
    // truncated sequence is no longer at the end.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
        // Long ASCII runs are checked in blocks: the verdict must not depend on where a block ends.
        for (std::size_t pad : { 15, 16, 17, 31, 40 })
            EXPECT_EQ(is_valid_utf8(std::string(pad, 'x') + c.bytes + std::string(pad, 'y')), c.valid) << pad;
    }
}

TEST(CutUtf8, CutsAtTheLastBoundaryAtEveryOffset)
{
    // 'a' (1 byte), U+00E9 (2), U+20AC (3), U+1D11E (4), 'b' (1).
    std::string const text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E"
                             "b";
    // Running sums of the character lengths 1, 2, 3, 4 and 1. A new character in the text needs
    // its own entry here.
    std::vector<std::size_t> const boundaries = { 0, 1, 3, 6, 10, 11 };
    // Runs two past the size, to 13, where a limit beyond the end must give the whole text.
    for (std::size_t max = 0; max <= text.size() + 2; ++max) {
        SCOPED_TRACE(max);
        // The largest boundary not above the limit. For max 5 that is 3: U+20AC occupies bytes 3
        // to 5 and does not fit, so it is dropped whole.
        std::size_t expected = 0;
        for (std::size_t b : boundaries)
            if (b <= max)
                expected = b;
        auto const cut = cut_utf8(text, max);
        // The result must point into the input, even when it is empty, so it lives no longer than
        // the text it was cut from.
        EXPECT_EQ(cut.data(), text.data());
        EXPECT_EQ(cut.size(), expected);
        EXPECT_TRUE(is_valid_utf8(cut));
    }
}

TEST(CutUtf8, StaysWithinTheLimitOnInvalidInput)
{
    // Malformed text has no reliable boundaries, so the test fixes just the upper bound and leaves
    // the exact cut open.
    std::string const inputs[] = { "\x80\x80\x80\x80\x80\x80", "ab\xF0\x80", "\xFF\xFE\xFD" };
    for (auto const& input : inputs)
        for (std::size_t max = 0; max <= input.size(); ++max)
            EXPECT_LE(cut_utf8(input, max).size(), max);
}

TEST(TrimUnicodeWhitespace, TrimsWhiteSpaceCharactersOnlyAtTheEnds)
{
    struct Case {
        std::string input;
        std::string expected;
    };
    // E3 80 is the start of U+3000 (E3 80 80), and 80 is also its last byte. A trim that matched
    // single bytes instead of whole characters would damage these rows.
    Case const cases[] = {
        { " \t\n\v\f\r", "" },
        { "\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000x\u0085 ", "x" },
        { " a b ", "a b" },
        { "a\u3000b", "a\u3000b" },
        // Not White_Space: zero-width space, byte-order mark, U+180E, NUL.
        { "\u200bx\ufeff", "\u200bx\ufeff" },
        { "\u180ex", "\u180ex" },
        { std::string("\0x", 2), std::string("\0x", 2) },
        // Invalid sequences stay, even when they look like the end of a space character.
        { " \xe3\x80 ", "\xe3\x80" },
        { "\x80\x80\x80 ", "\x80\x80\x80" },
        { "\xc2", "\xc2" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(vk::core::trim_unicode_whitespace(c.input), c.expected) << c.input;
}

TEST(DecodeUtf8, DecodesEveryLengthAndReplacesWhatCannotBeDecoded)
{
    using vk::core::count_code_points;
    using vk::core::decode_utf8;
    using vk::core::encode_utf8;
    EXPECT_EQ(encode_utf8(U"a\u00E9\u5B57\U0001F600"), "a\xC3\xA9\xE5\xAD\x97\xF0\x9F\x98\x80");
    EXPECT_EQ(encode_utf8(std::u32string { 0xD800, 0x110000 }), "\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(decode_utf8("a\xC3\xA9\xE5\xAD\x97\xF0\x9F\x98\x80"), U"a\u00E9\u5B57\U0001F600");
    EXPECT_EQ(count_code_points("a\xC3\xA9\xE5\xAD\x97\xF0\x9F\x98\x80"), 4U);
    // Decoding replaces byte by byte: FF gives one U+FFFD and the truncated E5 AD gives two.
    // replace_invalid_utf8 differs, turning a truncated sequence into a single replacement.
    EXPECT_EQ(decode_utf8("a\xFF\xE5\xAD"), U"a\uFFFD\uFFFD\uFFFD");
    EXPECT_EQ(decode_utf8("\xED\xA0\x80"), U"\uFFFD\uFFFD\uFFFD"); // a surrogate
}

TEST(IsUnicodeWhiteSpace, CoversThePropertyAndNothingNearIt)
{
    using vk::core::is_unicode_white_space;
    for (char32_t c : { U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000', U'\u200A',
             U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000' })
        EXPECT_TRUE(is_unicode_white_space(c)) << static_cast<std::uint32_t>(c);
    // Includes direct neighbours of accepted values: 08 precedes tab, 0E follows carriage return
    // and U+200B follows U+200A. The cast prints a number, since streaming a char32_t to a narrow
    // stream is deleted since C++20.
    for (char32_t c : { U'\x08', U'\x0E', U'a', U'\u200B', U'\u180E', U'\uFEFF', U'\u2060' })
        EXPECT_FALSE(is_unicode_white_space(c)) << static_cast<std::uint32_t>(c);
}

TEST(WhiteSpace, TrimsAndSplitsAtUnicodeWhiteSpaceOnly)
{
    // The views in the expected words refer to string literals, so they stay valid for the whole
    // test.
    struct Case {
        char const* text;
        char const* trimmed;
        std::vector<std::string_view> words;
    };
    // U+00A0, U+3000 and U+2029 are white space; U+200B (zero width space) and U+00E9 are not.
    Case const cases[] = {
        { "  host  ", "host", { "host" } },
        { "\xC2\xA0\t host \xE3\x80\x80", "host", { "host" } },
        { " \n\r\v\f", "", {} },
        { "\xE2\x80\x8Bhost\xE2\x80\x8B", "\xE2\x80\x8Bhost\xE2\x80\x8B", { "\xE2\x80\x8Bhost\xE2\x80\x8B" } },
        { "GET\xE2\x80\xA9/a  HTTP/1.1 ", "GET\xE2\x80\xA9/a  HTTP/1.1", { "GET", "/a", "HTTP/1.1" } },
        { "caf\xC3\xA9 \xFF", "caf\xC3\xA9 \xFF", { "caf\xC3\xA9", "\xFF" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(trim_unicode_whitespace(c.text), c.trimmed);
        // A run of white space separates once, so the two spaces before "HTTP/1.1" yield no empty
        // word, and blank text yields no words at all.
        EXPECT_EQ(split_white_space(c.text), c.words);
    }
}

} // namespace

// A subpart is the longest run that could still begin a valid sequence. F0 90 80 lacks just its
// last byte and counts once; after E0, 80 is not allowed, so E0 and 80 count separately.
TEST(ReplaceInvalidUtf8, ReplacesEachMaximalSubpartOnce)
{
    std::string const r = "\xEF\xBF\xBD";
    struct Case {
        std::string in;
        std::string out;
    };
    Case const cases[] = {
        { "a\xE4\xB8\xAD" "b", "a\xE4\xB8\xAD" "b" },
        { "\xFF", r },
        { "\xF0\x90\x80", r },             // a truncated four-byte form is one subpart
        { "\xE0\x80", r + r },             // overlong: the lead, then a stray continuation
        { "\xED\xA0\x80", r + r + r },     // a surrogate
        { "\xC3" "a", r + "a" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(vk::core::replace_invalid_utf8(c.in), c.out) << testing::PrintToString(c.in);
}
