/*
 * Checks signature verification against keys made for the test. MinisignKey signs the data in
 * either of two forms, and with_line then damages one line of the encoded signature file, so each
 * case reaches a different check in minisign::verify. The expected texts tell the failures apart:
 * a wrong key, a broken encoding, an unknown algorithm, or a signature that does not fit.
 */
#include "updater/minisign.hpp"
#include "update_fixture.hpp"

#include <gmock/gmock.h>

using namespace vk::desktop;
using namespace vk::desktop::test_support;
using ::testing::HasSubstr;

namespace {

// Re-encodes a signature file with one line replaced.
std::string with_line(std::string const& signature, std::size_t index, std::string const& line)
{
    // Decodes the outer base64, splits at line feeds, swaps the line and encodes again. The index
    // counts from 0: in these files 1 is the signature and 2 the trusted comment.
    auto file = vk::core::base64_decode(signature).value();
    std::string text(file.begin(), file.end());
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Text after the last line feed is not kept, so the file has to end in one.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    // An index past the end throws from at() and fails the test instead of writing out of bounds.
    lines.at(index) = line;
    std::string out;
    for (auto const& l : lines)
        out += l + "\n";
    return vk::core::base64_encode(out);
}

} // namespace

TEST(Minisign, VerifiesBothSignatureFormsAndRefusesEveryForgery)
{
    MinisignKey const key;
    MinisignKey const other;
    std::string const data = "the update package\n";
    auto const prehashed = key.sign(data);
    auto const legacy = key.sign(data, MinisignKey::Mode::Legacy);

    EXPECT_TRUE(minisign::verify(data, prehashed, key.public_key()));
    EXPECT_TRUE(minisign::verify(data, legacy, key.public_key()));

    struct Case {
        char const* name;
        std::string data;
        std::string signature;
        std::string public_key;
        std::string_view text;
    };
    // Two algorithm bytes and 72 more make 74, the length of a real signature line (2 for the
    // algorithm, 8 for the key id, 64 for the signature), so the length cannot be what is refused.
    std::string unknown_algorithm = "Xx";
    unknown_algorithm.append(72, 'a');
    // A foreign key is reported as key_mismatch and not as a failed verification. The trusted
    // comment is signed as well: a changed one fails even though data and key are right. The UTF-8
    // case is valid base64 outside, so it gets past the decoder first.
    Case const cases[] = {
        { "tampered data, prehashed", data + "x", prehashed, key.public_key(), minisign::texts::verification_failed },
        { "tampered data, legacy", data + "x", legacy, key.public_key(), minisign::texts::verification_failed },
        { "other key", data, other.sign(data), key.public_key(), minisign::texts::key_mismatch },
        { "tampered trusted comment", data, with_line(prehashed, 2, "trusted comment: timestamp:0"),
            key.public_key(), minisign::texts::verification_failed },
        { "no trusted comment line", data, with_line(prehashed, 2, "comment: x"), key.public_key(),
            minisign::texts::invalid_encoding },
        { "signature line not base64", data, with_line(prehashed, 1, "RUQ*"), key.public_key(),
            minisign::texts::invalid_encoding },
        { "unknown algorithm", data,
            with_line(prehashed, 1, vk::core::base64_encode(unknown_algorithm)),
            key.public_key(), minisign::texts::unsupported_algorithm },
        { "not UTF-8", data, vk::core::base64_encode(std::string("\xff\xfe\n")), key.public_key(),
            minisign::texts::not_utf8 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto verified = minisign::verify(c.data, c.signature, c.public_key);
        ASSERT_FALSE(verified);
        EXPECT_EQ(verified.error(), c.text);
    }

    // Outer text that is not base64 fails with the decoder's own text.
    auto verified = minisign::verify(data, "not base64!", key.public_key());
    ASSERT_FALSE(verified);
    // Pins only that the text is another one and not empty, so the decoder's wording may change
    // freely.
    EXPECT_NE(verified.error(), minisign::texts::invalid_encoding);
    EXPECT_FALSE(verified.error().empty());
}

TEST(Minisign, AcceptsTheKeyWithoutItsBase64Padding)
{
    MinisignKey const key;
    auto public_key = key.public_key();
    // Base64 padding carries no key data, so a key stripped of it must still verify.
    while (public_key.ends_with('='))
        public_key.pop_back();
    EXPECT_TRUE(minisign::verify("x", key.sign("x"), public_key));
}
