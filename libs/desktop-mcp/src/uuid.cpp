/*
 * Draws 16 random bytes from libsodium and prints them as hex.
 */
#include "uuid.hpp"

#include <sodium.h>

#include <array>
#include <cstdint>

namespace vk::mcp::detail {

std::string new_uuid_v4()
{
    if (sodium_init() < 0)
        std::abort(); // no random source: nothing in the gateway can be made safely
    std::array<std::uint8_t, 16> bytes {};
    randombytes_buf(bytes.data(), bytes.size());
    // Byte 6 keeps its low four bits under a 4 and byte 8 its low six under binary 10, so 0xff
    // becomes 0x4f and 0xbf.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text.push_back('-');
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0f]);
    }
    return text;
}

} // namespace vk::mcp::detail
