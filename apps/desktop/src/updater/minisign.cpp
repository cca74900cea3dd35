/*
 * Checks minisign signatures over data with libsodium's Ed25519. Key and signature texts pass
 * through the same steps: the outer base64 is removed, the result is split into lines, and
 * fixed-size binary fields are copied out of the decoded lines. verify then compares key ids,
 * checks the signature over either the BLAKE2b digest or the raw data, and last checks the second
 * signature that covers the trusted comment. Success is reported only after both signatures hold.
 * Large input can be fed through a Prehasher first, with is_prehashed telling whether its digest
 * will be needed.
 */
#include "updater/minisign.hpp"
#include "dispatch/text_result.hpp"

#include <vk/core/encoding.hpp>
#include <vk/core/utf8.hpp>

#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace vk::desktop::minisign {

namespace {

// Both binary lines start with the algorithm letters and the key id. With libsodium's sizes a key
// line decodes to 2 + 8 + 32 = 42 bytes, a signature line to 2 + 8 + 64 = 74.
constexpr std::size_t algorithm_bytes = 2;
constexpr std::size_t key_id_bytes = 8;
constexpr std::string_view trusted_prefix = "trusted comment: ";

using KeyId = std::array<std::uint8_t, key_id_bytes>;

struct PublicKey {
    KeyId key_id {};
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> key {};
};

// The fields of one signature file. prehashed selects the message that signature covers: the
// digest when true, the data itself when false.
struct Signature {
    bool prehashed = false;
    KeyId key_id {};
    std::array<std::uint8_t, crypto_sign_BYTES> signature {};
    std::string trusted_comment;
    // Covers the 64 signature bytes followed by trusted_comment, so neither can be exchanged
    // alone.
    std::array<std::uint8_t, crypto_sign_BYTES> global_signature {};
};

// The outer base64 of a whole file. Keys are published both with and without the final padding.
TextResult<std::string> decode_file_text(std::string_view text)
{
    std::string padded(text);
    // Fills up to a multiple of four: a text of 55 characters gets one "=", one of 56 stays as it
    // is.
    while (padded.size() % 4 != 0)
        padded += '=';
    auto bytes = core::base64_decode(padded);
    if (!bytes)
        return std::unexpected(bytes.error().message);
    std::string decoded(bytes->begin(), bytes->end());
    if (!core::is_valid_utf8(decoded))
        return refuse(texts::not_utf8);
    return decoded;
}

std::vector<std::string_view> lines_of(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto const end = text.find('\n');
        // Without a further newline, end is npos and substr takes the whole rest. A final newline
        // adds no empty line, but blank lines in between are kept and count as lines.
        auto line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The exact size is a precondition of the memcpy calls in both parsers, which copy fixed ranges
// without checking again.
std::optional<std::vector<std::uint8_t>> decode_line(std::string_view line, std::size_t expected_size)
{
    auto bytes = core::base64_decode(line);
    if (!bytes || bytes->size() != expected_size)
        return std::nullopt;
    return std::move(*bytes);
}

TextResult<PublicKey> parse_public_key(std::string_view file)
{
    auto const lines = lines_of(file);
    // The line before the key is a comment that is not examined, but it must be there: the key is
    // read by position.
    if (lines.size() < 2)
        return refuse(texts::invalid_encoding);
    auto const bytes = decode_line(lines[1], algorithm_bytes + key_id_bytes + crypto_sign_PUBLICKEYBYTES);
    if (!bytes)
        return refuse(texts::invalid_encoding);
    if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd')
        return refuse(texts::unsupported_algorithm);
    PublicKey key;
    std::memcpy(key.key_id.data(), bytes->data() + algorithm_bytes, key_id_bytes);
    std::memcpy(key.key.data(), bytes->data() + algorithm_bytes + key_id_bytes, key.key.size());
    return key;
}

TextResult<Signature> parse_signature(std::string_view file)
{
    auto const lines = lines_of(file);
    // By position: an unexamined comment, the signature, the trusted comment, the global
    // signature. Further lines are ignored.
    if (lines.size() < 4 || !lines[2].starts_with(trusted_prefix))
        return refuse(texts::invalid_encoding);
    auto const bytes = decode_line(lines[1], algorithm_bytes + key_id_bytes + crypto_sign_BYTES);
    auto const global = decode_line(lines[3], crypto_sign_BYTES);
    if (!bytes || !global)
        return refuse(texts::invalid_encoding);
    Signature signature;
    // The case of the second letter tells the modes apart: "ED" signs the digest, "Ed" the data.
    // Public keys carry "Ed" for both.
    if ((*bytes)[0] == 'E' && (*bytes)[1] == 'D')
        signature.prehashed = true;
    else if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd')
        return refuse(texts::unsupported_algorithm);
    std::memcpy(signature.key_id.data(), bytes->data() + algorithm_bytes, key_id_bytes);
    std::memcpy(signature.signature.data(), bytes->data() + algorithm_bytes + key_id_bytes, crypto_sign_BYTES);
    signature.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
    std::memcpy(signature.global_signature.data(), global->data(), crypto_sign_BYTES);
    return signature;
}

bool ed25519_verify(std::array<std::uint8_t, crypto_sign_BYTES> const& signature, std::uint8_t const* message,
    std::size_t length, PublicKey const& key)
{
    // libsodium returns 0 for a valid signature and -1 otherwise.
    return crypto_sign_verify_detached(signature.data(), message, length, key.key.data()) == 0;
}

} // namespace

TextResult<Prehasher> Prehasher::create()
{
    // OpenSSL's BLAKE2b: about twice as fast here as libsodium's, for the same digest.
    auto digest = core::Blake2b512::create();
    if (!digest)
        return std::unexpected(digest.error().message);
    return Prehasher(std::move(*digest));
}

TextResult<Prehash> Prehasher::finish()
{
    auto digest = m_digest.finish();
    if (!digest)
        return std::unexpected(digest.error().message);
    return *digest;
}

// A malformed text also gives false, so the answer says nothing about validity; verify parses the
// text again and reports the cause.
bool is_prehashed(std::string_view signature_text)
{
    auto file = decode_file_text(signature_text);
    if (!file)
        return false;
    auto signature = parse_signature(*file);
    return signature && signature->prehashed;
}

TextResult<> verify(std::string_view data, std::string_view signature_text, std::string_view public_key_text)
{
    std::optional<Prehash> prehash;
    // Hashing is done only when the signature asks for it. For a malformed one prehash stays
    // empty, and the overload below returns the parse error.
    if (is_prehashed(signature_text)) {
        auto hasher = Prehasher::create();
        if (!hasher)
            return std::unexpected(hasher.error());
        hasher->update(data);
        auto digest = hasher->finish();
        if (!digest)
            return std::unexpected(digest.error());
        prehash = *digest;
    }
    // The lambda holds a view, not a copy; it is called, if at all, before verify returns, while
    // the caller's data still exists.
    return verify(
        prehash, [data]() -> TextResult<std::string_view> { return data; }, signature_text, public_key_text);
}

TextResult<> verify(std::optional<Prehash> const& prehash, std::function<TextResult<std::string_view>()> const& data,
    std::string_view signature_text, std::string_view public_key_text)
{
    // sodium_init may be called repeatedly: it returns 1 when already initialised, and only a
    // negative value is a failure.
    if (sodium_init() < 0)
        return refuse(texts::verification_failed);
    auto key_file = decode_file_text(public_key_text);
    if (!key_file)
        return std::unexpected(key_file.error());
    auto key = parse_public_key(*key_file);
    if (!key)
        return std::unexpected(key.error());
    auto signature_file = decode_file_text(signature_text);
    if (!signature_file)
        return std::unexpected(signature_file.error());
    auto signature = parse_signature(*signature_file);
    if (!signature)
        return std::unexpected(signature.error());
    // Gives a wrong key its own error. Matching ids prove nothing yet; the Ed25519 checks below
    // decide.
    if (signature->key_id != key->key_id)
        return refuse(texts::key_mismatch);

    bool valid = false;
    if (signature->prehashed) {
        // The caller must have hashed the data beforehand; the digest is not computed from data()
        // here.
        if (!prehash)
            return refuse(texts::verification_failed);
        valid = ed25519_verify(signature->signature, prehash->data(), prehash->size(), *key);
    } else {
        // data is called in this branch only, so a caller with a prehashed signature never has to
        // produce the bytes.
        auto bytes = data();
        if (!bytes)
            return std::unexpected(bytes.error());
        valid = ed25519_verify(
            signature->signature, reinterpret_cast<std::uint8_t const*>(bytes->data()), bytes->size(), *key);
    }
    if (!valid)
        return refuse(texts::verification_failed);

    // The trusted comment is bound to this very signature: signature bytes, then the comment.
    std::string global_message(reinterpret_cast<char const*>(signature->signature.data()), crypto_sign_BYTES);
    global_message += signature->trusted_comment;
    if (!ed25519_verify(signature->global_signature, reinterpret_cast<std::uint8_t const*>(global_message.data()),
            global_message.size(), *key))
        return refuse(texts::verification_failed);
    return {};
}

} // namespace vk::desktop::minisign
