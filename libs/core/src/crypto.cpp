/*
 * Computes SHA-256 and MD5 digests in one call, hashes data in pieces with SHA-256 or BLAKE2b-512,
 * and draws random bytes, all through OpenSSL. OpenSSL failures come back as error results, and
 * the thread's error queue is emptied on the way. A stream is used in the order create(), any
 * number of update() calls, then one finish(). Since update() returns nothing, a failure there is
 * remembered and reported by finish().
 */
#include <vk/core/crypto.hpp>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

namespace vk::core {
namespace {

// The oldest queued OpenSSL error as text. The thread's queue is emptied afterwards: a stale entry
// would otherwise be read by the next unrelated OpenSSL caller on this thread (a TLS read).
Error openssl_error(std::string_view context)
{
    std::string message(context);
    // An empty queue gives 0, and the message is then the context alone.
    if (unsigned long const code = ERR_get_error(); code != 0) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        message += ": ";
        message += text;
    }
    ERR_clear_error();
    return Error { ErrorKind::Io, std::move(message) };
}

// Only a view of the caller's text, so it must not outlive that text.
std::span<std::uint8_t const> as_bytes(std::string_view text)
{
    return { reinterpret_cast<std::uint8_t const*>(text.data()), text.size() };
}

// N must equal the digest length of `type`: EVP_Digest writes the full digest and is not told how
// large `out` is. That is 32 bytes for SHA-256 and 16 for MD5.
template <std::size_t N>
Result<std::array<std::uint8_t, N>> digest(
    EVP_MD const* type, std::span<std::uint8_t const> bytes, std::string_view name)
{
    std::array<std::uint8_t, N> out {};
    if (type == nullptr || EVP_Digest(bytes.data(), bytes.size(), out.data(), nullptr, type, nullptr) != 1)
        return std::unexpected(openssl_error(std::string(name) + " failed"));
    return out;
}

} // namespace

Result<Sha256Digest> sha256(std::span<std::uint8_t const> bytes)
{
    return digest<32>(EVP_sha256(), bytes, "SHA-256");
}

Result<Sha256Digest> sha256(std::string_view bytes)
{
    return sha256(as_bytes(bytes));
}

Result<Md5Digest> md5(std::span<std::uint8_t const> bytes)
{
    return digest<16>(EVP_md5(), bytes, "MD5");
}

Result<Md5Digest> md5(std::string_view bytes)
{
    return md5(as_bytes(bytes));
}

namespace {

// Left without a body, so using an algorithm that has no specialisation fails to compile.
template <DigestAlgorithm Algorithm> struct DigestNamed;
template <> struct DigestNamed<DigestAlgorithm::Sha256> {
    static constexpr std::string_view name = "SHA-256";
    static EVP_MD const* type() { return EVP_sha256(); }
};
template <> struct DigestNamed<DigestAlgorithm::Blake2b512> {
    static constexpr std::string_view name = "BLAKE2b-512";
    static EVP_MD const* type() { return EVP_blake2b512(); }
};

} // namespace

template <DigestAlgorithm Algorithm>
void DigestStream<Algorithm>::ContextDeleter::operator()(evp_md_ctx_st* context) const noexcept
{
    EVP_MD_CTX_free(context);
}

template <DigestAlgorithm Algorithm>
DigestStream<Algorithm>::DigestStream(std::unique_ptr<evp_md_ctx_st, ContextDeleter> context)
    : m_context(std::move(context))
{
}

template <DigestAlgorithm Algorithm> Result<DigestStream<Algorithm>> DigestStream<Algorithm>::create()
{
    using Named = DigestNamed<Algorithm>;
    std::unique_ptr<evp_md_ctx_st, ContextDeleter> context(EVP_MD_CTX_new());
    if (!context)
        return std::unexpected(openssl_error(std::string(Named::name) + ": cannot allocate a digest context"));
    // The size is checked here because EVP_DigestFinal_ex in finish() writes the whole digest
    // without being given a buffer length.
    if (EVP_DigestInit_ex(context.get(), Named::type(), nullptr) != 1
        || EVP_MD_CTX_get_size(context.get()) != static_cast<int>(digest_size(Algorithm)))
        return std::unexpected(openssl_error(std::string(Named::name) + ": cannot start a digest"));
    return DigestStream(std::move(context));
}

// Pieces add up: "ab" followed by "c" gives the same digest as "abc" in one call.
template <DigestAlgorithm Algorithm> void DigestStream<Algorithm>::update(std::span<std::uint8_t const> bytes)
{
    // Data added after finish() is dropped without a word here; the next finish() returns the
    // error.
    if (!m_context || m_failed)
        return;
    if (EVP_DigestUpdate(m_context.get(), bytes.data(), bytes.size()) != 1) {
        m_failed = true;
        ERR_clear_error(); // finish() reports the failure; the queue must not outlive this call.
    }
}

template <DigestAlgorithm Algorithm> void DigestStream<Algorithm>::update(std::string_view bytes)
{
    update(as_bytes(bytes));
}

template <DigestAlgorithm Algorithm> Result<typename DigestStream<Algorithm>::Digest> DigestStream<Algorithm>::finish()
{
    std::string const name(DigestNamed<Algorithm>::name);
    // Whatever happens below, the object is spent.
    auto context = std::move(m_context);
    // The first finish() left m_context null, so a second call ends here instead of returning a
    // digest twice. The local owner frees the context on each return path.
    if (!context)
        return fail(ErrorKind::InvalidInput, name + ": the digest was already finished");
    // update() has already cleared OpenSSL's queue, so there is no detail left to read and a fixed
    // text is used.
    if (m_failed)
        return fail(ErrorKind::Io, name + ": adding data to the digest failed");
    Digest out {};
    if (EVP_DigestFinal_ex(context.get(), out.data(), nullptr) != 1)
        return std::unexpected(openssl_error(name + ": cannot finish the digest"));
    return out;
}

// The member templates are defined in this source file, so other sources can link only against the
// algorithms instantiated here. A new algorithm needs a line here as well as a DigestNamed
// specialisation.
template class DigestStream<DigestAlgorithm::Sha256>;
template class DigestStream<DigestAlgorithm::Blake2b512>;

Result<std::vector<std::uint8_t>> random_bytes(std::size_t count)
{
    // A count of 0 skips the loop and returns an empty vector without calling the generator.
    std::vector<std::uint8_t> out(count);
    // RAND_bytes takes an int count.
    for (std::size_t done = 0; done < count;) {
        // A count of INT_MAX + 5 takes two calls, one for INT_MAX bytes and one for 5.
        int const piece = static_cast<int>(std::min<std::size_t>(count - done, INT_MAX));
        // One failed piece discards the whole result, so the caller never gets a partly filled
        // buffer.
        if (RAND_bytes(out.data() + done, piece) != 1)
            return std::unexpected(openssl_error("the system random generator failed"));
        done += static_cast<std::size_t>(piece);
    }
    return out;
}

} // namespace vk::core
