// The digest text of an archive. Apart from the path rules, so that packing and unpacking alone do
// not bring OpenSSL into a program.

#include <vk/engine/profile_sync/profile_archive.hpp>

#include <vk/core/crypto.hpp>
#include <vk/core/encoding.hpp>

namespace vk::engine {

std::string sha256_digest_text(std::span<std::uint8_t const> bytes)
{
    // OpenSSL cannot fail to hash in memory unless the library itself is broken; the exception
    // then ends the command like any other internal fault.
    return "sha256:" + core::hex_encode(core::sha256(bytes).value());
}

} // namespace vk::engine
