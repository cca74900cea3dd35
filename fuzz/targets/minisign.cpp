// Minisign verification of update packages. Any signature and key text is refused or accepted
// without a fault; a signature made here over the input verifies, and altering the data, the
// trusted comment or the key id fails with the verifier's own texts.
// Input layout: the first byte picks the mode; mode 0 splits the rest at two NULs into data,
// signature text and key text and verifies them as given.

#include "../fuzz_target.hpp"

#include "updater/minisign.hpp"

#include <vk/core/encoding.hpp>

#include <sodium.h>

#include <array>
#include <string>

using namespace vk;
namespace texts = desktop::minisign::texts;

namespace {

struct Signed {
    std::string signature_file;
    std::string key_file;
};

std::string raw(std::span<unsigned char const> bytes) { return { reinterpret_cast<char const*>(bytes.data()), bytes.size() }; }

Signed sign(std::string_view data, std::string_view trusted_comment, bool prehashed, std::array<unsigned char, 8> key_id)
{
    static auto const keys = [] {
        std::array<unsigned char, crypto_sign_SEEDBYTES> seed {};
        seed.fill(7);
        std::pair<std::array<unsigned char, crypto_sign_PUBLICKEYBYTES>, std::array<unsigned char, crypto_sign_SECRETKEYBYTES>> pair;
        crypto_sign_seed_keypair(pair.first.data(), pair.second.data(), seed.data());
        return pair;
    }();
    std::string signed_bytes { data };
    if (prehashed) {
        std::array<unsigned char, 64> hash {};
        crypto_generichash(hash.data(), hash.size(), reinterpret_cast<unsigned char const*>(data.data()), data.size(), nullptr, 0);
        signed_bytes = raw(hash);
    }
    std::array<unsigned char, crypto_sign_BYTES> signature {};
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<unsigned char const*>(signed_bytes.data()),
                         signed_bytes.size(), keys.second.data());
    std::string const comment_line = std::string(trusted_comment);
    std::string const global_input = raw(signature) + comment_line;
    std::array<unsigned char, crypto_sign_BYTES> global {};
    crypto_sign_detached(global.data(), nullptr, reinterpret_cast<unsigned char const*>(global_input.data()),
                         global_input.size(), keys.second.data());

    std::string const algorithm = prehashed ? "ED" : "Ed";
    std::string const signature_text = "untrusted comment: signature\n"
        + core::base64_encode(algorithm + raw(key_id) + raw(signature)) + "\ntrusted comment: " + comment_line + "\n"
        + core::base64_encode(raw(global)) + "\n";
    std::string const key_text = "untrusted comment: key\n" + core::base64_encode("Ed" + raw(key_id) + raw(keys.first)) + "\n";
    return { core::base64_encode(signature_text), core::base64_encode(key_text) };
}

} // namespace

VK_FUZZ_TARGET(minisign)
{
    if (sodium_init() < 0 || size == 0)
        return 0;
    auto const rest = fuzz::as_text(data + 1, size - 1);
    if (data[0] == 0) {
        auto const first = rest.find('\0');
        auto const second = first == std::string_view::npos ? first : rest.find('\0', first + 1);
        if (second == std::string_view::npos)
            return 0;
        (void)desktop::minisign::verify(rest.substr(0, first), rest.substr(first + 1, second - first - 1),
                                        rest.substr(second + 1));
        return 0;
    }

    // The trusted comment is one line of text (the signature file must be UTF-8): printable ASCII
    // from the start of the input.
    std::string comment;
    for (char c : rest.substr(0, 64))
        if (c >= 0x20 && c < 0x7f)
            comment.push_back(c);
    std::string const payload { rest };
    bool const prehashed = (data[0] & 1) != 0;
    std::array<unsigned char, 8> key_id { 1, 2, 3, 4, 5, 6, 7, static_cast<unsigned char>(data[0]) };

    auto const genuine = sign(payload, comment, prehashed, key_id);
    auto verified = desktop::minisign::verify(payload, genuine.signature_file, genuine.key_file);
    VK_FUZZ_CHECK(verified);

    auto altered = payload + "x";
    auto refused = desktop::minisign::verify(altered, genuine.signature_file, genuine.key_file);
    VK_FUZZ_CHECK(!refused && refused.error() == texts::verification_failed);

    auto const other_comment = sign(payload, comment + "x", prehashed, key_id);
    // The other comment's global signature with this comment: the trusted comment was changed.
    auto mixed_text = core::base64_decode(other_comment.signature_file);
    auto genuine_text = core::base64_decode(genuine.signature_file);
    VK_FUZZ_CHECK(mixed_text && genuine_text);
    std::string mixed { genuine_text->begin(), genuine_text->end() };
    std::string const other { mixed_text->begin(), mixed_text->end() };
    mixed = mixed.substr(0, mixed.rfind('\n', mixed.size() - 2) + 1) + other.substr(other.rfind('\n', other.size() - 2) + 1);
    refused = desktop::minisign::verify(payload, core::base64_encode(mixed), genuine.key_file);
    VK_FUZZ_CHECK(!refused && refused.error() == texts::verification_failed);

    key_id[0] ^= 0xff;
    auto const other_key = sign(payload, comment, prehashed, key_id);
    refused = desktop::minisign::verify(payload, genuine.signature_file, other_key.key_file);
    VK_FUZZ_CHECK(!refused && refused.error() == texts::key_mismatch);
    return 0;
}
