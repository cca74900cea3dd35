#pragma once

// Hashes and randomness through OpenSSL. Every function reports an OpenSSL failure as an error
// (a provider may be missing, e.g. MD5 under a FIPS configuration) instead of returning a wrong value.

#include <vk/core/result.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

struct evp_md_ctx_st; // OpenSSL's EVP_MD_CTX; OpenSSL headers stay out of this one.

namespace vk::core {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Md5Digest = std::array<std::uint8_t, 16>;

[[nodiscard]] Result<Sha256Digest> sha256(std::span<std::uint8_t const> bytes);
[[nodiscard]] Result<Sha256Digest> sha256(std::string_view bytes);

// MD5 only where an outside format asks for it; it is no protection against a chosen collision.
[[nodiscard]] Result<Md5Digest> md5(std::span<std::uint8_t const> bytes);
[[nodiscard]] Result<Md5Digest> md5(std::string_view bytes);

enum class DigestAlgorithm : std::uint8_t {
    Sha256,
    Blake2b512, // unkeyed, 64 bytes out: what minisign's prehashed signatures sign
};

[[nodiscard]] constexpr std::size_t digest_size(DigestAlgorithm algorithm)
{
    return algorithm == DigestAlgorithm::Sha256 ? 32 : 64;
}

// A digest over data that arrives in pieces (a file read in blocks, a download). A failed update
// is remembered and reported by finish(), so a read loop needs a single check at its end.
template <DigestAlgorithm Algorithm> class DigestStream {
public:
    using Digest = std::array<std::uint8_t, digest_size(Algorithm)>;

    [[nodiscard]] static Result<DigestStream> create();

    DigestStream(DigestStream&&) noexcept = default;
    DigestStream& operator=(DigestStream&&) noexcept = default;
    ~DigestStream() = default;

    void update(std::span<std::uint8_t const> bytes);
    void update(std::string_view bytes);

    // The digest of everything given to update(). The object is spent afterwards: a further
    // update() is ignored and finish() fails, so a digest is never taken over a partial stream.
    [[nodiscard]] Result<Digest> finish();

private:
    struct ContextDeleter {
        void operator()(evp_md_ctx_st* context) const noexcept;
    };

    explicit DigestStream(std::unique_ptr<evp_md_ctx_st, ContextDeleter> context);

    std::unique_ptr<evp_md_ctx_st, ContextDeleter> m_context;
    bool m_failed = false;
};

using Sha256 = DigestStream<DigestAlgorithm::Sha256>;
using Blake2b512 = DigestStream<DigestAlgorithm::Blake2b512>;
extern template class DigestStream<DigestAlgorithm::Sha256>;
extern template class DigestStream<DigestAlgorithm::Blake2b512>;

// `count` bytes from OpenSSL's CSPRNG. A failure is an error; there is no weaker fallback.
[[nodiscard]] Result<std::vector<std::uint8_t>> random_bytes(std::size_t count);

} // namespace vk::core
