/*
 * Compares the digest functions with known answers, then checks that the incremental hashers give
 * the same result however the input is cut. A hasher is used in a fixed order: create, any number
 * of updates, one finish. After finish, or after being moved from, it reports failure instead of a
 * digest. The random byte source has no known answer, so only its length and the freshness of its
 * output are checked.
 */
#include <vk/core/crypto.hpp>
#include <vk/core/encoding.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using vk::core::hex_encode;

TEST(Digest, MatchesPublishedVectors)
{
    struct Case {
        std::string input;
        char const* sha256;
        char const* md5;
    };
    // The last message is 56 bytes long. With one padding byte and the 8-byte length it needs 65
    // bytes, so the padding spills into a second 64-byte block in both algorithms.
    Case const cases[] = {
        { "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", "d41d8cd98f00b204e9800998ecf8427e" },
        { "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
            "900150983cd24fb0d6963f7d28e17f72" },
        { "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1", "8215ef0796a20bcaaae116d3876c664a" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.input);
        auto const sha = vk::core::sha256(c.input);
        ASSERT_TRUE(sha) << sha.error().message;
        EXPECT_EQ(hex_encode(*sha), c.sha256);
        auto const md = vk::core::md5(c.input);
        ASSERT_TRUE(md) << md.error().message;
        EXPECT_EQ(hex_encode(*md), c.md5);
    }
}

TEST(Sha256, ChunkedInputEqualsOneShot)
{
    std::string const million(1'000'000, 'a');
    constexpr char expected[] = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
    auto const one_shot = vk::core::sha256(million);
    ASSERT_TRUE(one_shot);
    EXPECT_EQ(hex_encode(*one_shot), expected);

    // Sizes around the 64-byte block, and one that does not divide the input evenly.
    for (std::size_t chunk : { 1, 3, 63, 64, 65, 4096, 333'333, 1'000'000 }) {
        SCOPED_TRACE(chunk);
        auto hash = vk::core::Sha256::create();
        ASSERT_TRUE(hash) << hash.error().message;
        // substr shortens the last piece to what is left: with 333'333 there are three full pieces
        // and then a single byte.
        for (std::size_t at = 0; at < million.size(); at += chunk)
            hash->update(std::string_view(million).substr(at, chunk));
        auto const digest = hash->finish();
        ASSERT_TRUE(digest) << digest.error().message;
        EXPECT_EQ(*digest, *one_shot);
    }
}

TEST(Sha256, IsSpentAfterFinish)
{
    auto hash = vk::core::Sha256::create();
    ASSERT_TRUE(hash);
    // No update came before, so this is the digest of the empty message, the same value as in the
    // first vector above.
    auto const empty = hash->finish();
    ASSERT_TRUE(empty);
    EXPECT_EQ(hex_encode(*empty), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // update gives no result to check here; its misuse shows in the finish that follows.
    hash->update("abc");
    EXPECT_FALSE(hash->finish());

    auto moved_from = vk::core::Sha256::create();
    ASSERT_TRUE(moved_from);
    // The hash state moves to taken, which must still finish normally, while the source behaves
    // like a finished hasher.
    auto taken = std::move(*moved_from);
    EXPECT_FALSE(moved_from->finish()); // NOLINT(bugprone-use-after-move): the spent state is the point
    EXPECT_TRUE(taken.finish());
}

TEST(Blake2b512, MatchesTheKnownAnswerInAnyPieces)
{
    // RFC 7693, appendix A: BLAKE2b-512 of "abc".
    constexpr char abc[] = "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
                           "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923";
    auto hash = vk::core::Blake2b512::create();
    ASSERT_TRUE(hash) << hash.error().message;
    hash->update("a");
    hash->update("bc");
    auto const digest = hash->finish();
    ASSERT_TRUE(digest) << digest.error().message;
    EXPECT_EQ(hex_encode(*digest), abc);
    // A second finish fails even without an update in between.
    EXPECT_FALSE(hash->finish());

    // Pieces around its 128-byte block give the digest of the whole.
    std::string const input(100'000, 'b');
    // Filled by the first size, one byte at a time; the later sizes are compared with it. At 129
    // the input ends in a piece of 25 bytes, since 775 * 129 = 99'975.
    std::optional<vk::core::Blake2b512::Digest> whole;
    for (std::size_t chunk : { 1, 127, 128, 129, 100'000 }) {
        SCOPED_TRACE(chunk);
        auto pieces = vk::core::Blake2b512::create();
        ASSERT_TRUE(pieces);
        for (std::size_t at = 0; at < input.size(); at += chunk)
            pieces->update(std::string_view(input).substr(at, chunk));
        auto const got = pieces->finish();
        ASSERT_TRUE(got);
        if (!whole)
            whole = *got;
        EXPECT_EQ(*got, *whole);
    }
}

TEST(RandomBytes, GivesTheAskedCountAndFreshValues)
{
    // Asking for nothing is a success with an empty buffer, not an error.
    auto const none = vk::core::random_bytes(0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    auto const a = vk::core::random_bytes(32);
    auto const b = vk::core::random_bytes(32);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 32u);
    // Two independent draws of 256 bits are equal with probability 2^-256, so a match means the
    // output repeats.
    EXPECT_NE(*a, *b);
    EXPECT_NE(*a, std::vector<std::uint8_t>(32, 0));
}

} // namespace
