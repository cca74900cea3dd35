#pragma once

// Verification of minisign signatures with an Ed25519 public key: both the prehashed form ("ED",
// BLAKE2b-512 of the data signed) and the legacy form ("Ed", the data signed as it is), and the
// global signature over the trusted comment. Texts are the verifier's own and reach the user
// unchanged.

#include "dispatch/text_result.hpp"

#include <vk/core/crypto.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vk::desktop::minisign {

namespace texts {
inline constexpr std::string_view invalid_encoding = "Invalid encoding in minisign data";
inline constexpr std::string_view verification_failed = "The signature verification failed";
inline constexpr std::string_view key_mismatch = "The signature was created with a different key than the one provided";
inline constexpr std::string_view unexpected_algorithm = "Unexpected signature algorithm";
inline constexpr std::string_view unsupported_algorithm
    = "This signature algorithm is not supported by this implementation";
inline constexpr std::string_view not_utf8 = "the signature or public key cannot be decoded as UTF-8 text";
} // namespace texts

// `public_key` and `signature` are the base64 text of a minisign public-key file and of a
// signature file (both files whole, comment lines included), as release manifests carry them.
[[nodiscard]] TextResult<> verify(std::string_view data, std::string_view signature, std::string_view public_key);

// BLAKE2b-512 of the data, what the prehashed form signs.
using Prehash = core::Blake2b512::Digest;

// The prehash over data that arrives in pieces.
class Prehasher {
public:
    [[nodiscard]] static TextResult<Prehasher> create();
    void update(std::string_view bytes) { m_digest.update(bytes); }
    [[nodiscard]] TextResult<Prehash> finish();

private:
    explicit Prehasher(core::Blake2b512 digest)
        : m_digest(std::move(digest))
    {
    }
    core::Blake2b512 m_digest;
};

// Whether `signature` is a readable signature of the prehashed form, so a caller streaming the data
// knows to compute the prehash on the way. Reports nothing: verify() reports what is wrong.
[[nodiscard]] bool is_prehashed(std::string_view signature);

// As verify() above, for data that is not held in memory: the prehashed form takes `prehash`
// (required for it), and only the legacy form asks `data` for the bytes themselves.
[[nodiscard]] TextResult<> verify(std::optional<Prehash> const& prehash,
    std::function<TextResult<std::string_view>()> const& data, std::string_view signature, std::string_view public_key);

} // namespace vk::desktop::minisign
