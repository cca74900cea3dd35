/*
 * Checks UUID parsing, printing and random generation against each other. Accepted spellings must
 * all print as one canonical text, refused ones must fail with the same error kind, and is_uuid
 * must agree with parse_uuid in both directions. Generated values are checked as bits, as text and
 * by parsing that text back.
 */
#include <vk/core/uuid.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <set>
#include <string>
#include <string_view>

namespace {

using vk::core::is_uuid;
using vk::core::parse_uuid;

// Three spellings of one value, from which many rows below are built: 36 characters with hyphens,
// 32 without.
constexpr std::string_view canonical = "f81d4fae-7dec-11d0-a765-00a0c91e6bf6";
constexpr std::string_view upper = "F81D4FAE-7DEC-11D0-A765-00A0C91E6BF6";
constexpr std::string_view simple = "f81d4fae7dec11d0a76500a0c91e6bf6";

// Joins pieces by appending; g++ 12 reports a false array-bounds fault on chains of operator+.
std::string join(std::initializer_list<std::string_view> pieces)
{
    std::string out;
    for (auto piece : pieces)
        out += piece;
    return out;
}

TEST(ParseUuid, AcceptsEveryFormInEitherCase)
{
    std::string const accepted[] = {
        std::string(canonical),
        std::string(upper),
        "F81d4FaE-7dEc-11D0-a765-00A0c91e6Bf6",
        "f81d4fae7dec11d0a76500a0c91e6bf6",
        "F81D4FAE7DEC11D0A76500A0C91E6BF6",
        join({ "{", canonical, "}" }),
        join({ "{", upper, "}" }),
        join({ "urn:uuid:", canonical }),
        join({ "URN:UUID:", upper }),
        join({ "Urn:UuId:", canonical }),
    };
    // Whatever the case, braces or prefix of the input, printing gives lower case with hyphens.
    // Bytes follow the text order: the first pair, f8, is byte 0 and the last, f6, is byte 15.
    for (auto const& text : accepted) {
        SCOPED_TRACE(text);
        auto const uuid = parse_uuid(text);
        // Has to stop the test on failure, because the lines after it dereference the result.
        ASSERT_TRUE(uuid) << uuid.error().message;
        EXPECT_EQ(uuid->to_string(), canonical);
        EXPECT_EQ(uuid->bytes[0], 0xF8);
        EXPECT_EQ(uuid->bytes[15], 0xF6);
        EXPECT_TRUE(is_uuid(text));
    }
}

TEST(ParseUuid, RefusesEverythingElse)
{
    struct Case {
        char const* name;
        std::string text;
    };
    auto const c = canonical;
    // Many rows keep the length of an accepted form, so a length check alone cannot refuse them.
    // "urn:uuid" is 8 characters, and with 36 more and the added "0" it reaches 45, the same as a
    // proper "urn:uuid:" form.
    Case const cases[] = {
        { "empty", "" },
        { "missing hyphen", "f81d4fae7dec-11d0-a765-00a0c91e6bf6" },
        { "hyphen moved", "f81d4fa-e7dec-11d0-a765-00a0c91e6bf6" },
        { "hyphen in place of a digit", "f81d4fae-7dec-11d0-a765-00a0c91e6bf-" },
        { "extra digit", join({ c, "0" }) },
        { "extra hyphen", join({ c, "-" }) },
        { "opening brace only", join({ "{", c }) },
        { "closing brace only", join({ c, "}" }) },
        { "braces reversed", join({ "}", c, "{" }) },
        { "braced simple form", join({ "{", simple, "}" }) },
        { "urn with braces", join({ "urn:uuid:{", c, "}" }) },
        { "urn with simple form", join({ "urn:uuid:", simple }) },
        { "urn without colon", join({ "urn:uuid", c, "0" }) },
        { "other urn namespace", join({ "urn:oid:", c, "0" }) },
        { "non-hex digit", "g81d4fae-7dec-11d0-a765-00a0c91e6bf6" },
        { "non-hex in simple form", "f81d4fae7dec11d0a76500a0c91e6bfz" },
        { "31 digits", std::string(simple.substr(1)) },
        { "33 digits", join({ simple, "0" }) },
        { "leading space", join({ " ", c }) },
        { "trailing newline", join({ c, "\n" }) },
        { "space inside braces", join({ "{ ", c.substr(1), "}" }) },
        { "tab in simple form", "f81d4fae7dec11d0a76500a0c91e6bf\t" },
        { "NUL in simple form", std::string("f81d4fae7dec11d0a76500a0c91e6bf\0", 32) },
        { "plus sign as a digit", "+81d4fae7dec11d0a76500a0c91e6bf6" },
    };
    for (auto const& k : cases) {
        SCOPED_TRACE(k.name);
        auto const uuid = parse_uuid(k.text);
        // The message is evaluated just when the assertion fails, that is, when a value exists to
        // print.
        ASSERT_FALSE(uuid) << uuid->to_string();
        EXPECT_EQ(uuid.error().kind, vk::core::ErrorKind::InvalidInput);
        EXPECT_FALSE(is_uuid(k.text));
    }
}

TEST(NewUuidV4, SetsVersionAndVariantAndDoesNotRepeat)
{
    // Collects each value across the loop; insert reports false in its second member when the
    // value is already there.
    std::set<vk::core::Uuid> seen;
    for (int i = 0; i < 5000; ++i) {
        auto const uuid = vk::core::new_uuid_v4();
        ASSERT_TRUE(uuid) << uuid.error().message;
        // The high half of byte 6 is the version, and the top two bits of byte 8 are the variant,
        // so byte 8 lies between 80 and BF.
        EXPECT_EQ(uuid->bytes[6] >> 4, 4);
        EXPECT_EQ(uuid->bytes[8] >> 6, 0b10);
        auto const text = uuid->to_string();
        // The same two fields in the text: 8 digits, a hyphen, 4 digits and a hyphen put the
        // version at index 14. Five characters on, index 19 holds the high half of byte 8, which
        // is 8, 9, a or b.
        EXPECT_EQ(text[14], '4');
        EXPECT_THAT(std::string("89ab"), testing::HasSubstr(std::string(1, text[19])));
        auto const again = parse_uuid(text);
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *uuid);
        EXPECT_TRUE(seen.insert(*uuid).second) << "repeated " << text;
    }
}

} // namespace
