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

// SHA-256 over data that arrives in pieces (a file read in blocks). A failed update is remembered
// and reported by finish(), so a read loop needs a single check at its end.
class Sha256 {
public:
    [[nodiscard]] static Result<Sha256> create();

    Sha256(Sha256&&) noexcept = default;
    Sha256& operator=(Sha256&&) noexcept = default;
    ~Sha256() = default;

    void update(std::span<std::uint8_t const> bytes);
    void update(std::string_view bytes);

    // The digest of everything given to update(). The object is spent afterwards: a further
    // update() is ignored and finish() fails, so a digest is never taken over a partial stream.
    [[nodiscard]] Result<Sha256Digest> finish();

private:
    struct ContextDeleter {
        void operator()(evp_md_ctx_st* context) const noexcept;
    };

    explicit Sha256(std::unique_ptr<evp_md_ctx_st, ContextDeleter> context);

    std::unique_ptr<evp_md_ctx_st, ContextDeleter> m_context;
    bool m_failed = false;
};

// `count` bytes from OpenSSL's CSPRNG. A failure is an error; there is no weaker fallback.
[[nodiscard]] Result<std::vector<std::uint8_t>> random_bytes(std::size_t count);

} // namespace vk::core
