#pragma once

#include <vk/core/result.hpp>

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace vk::core {

struct Uuid {
    std::array<std::uint8_t, 16> bytes {};

    // Canonical form: lower case, hyphenated 8-4-4-4-12, 36 characters.
    [[nodiscard]] std::string to_string() const;

    friend bool operator==(Uuid const&, Uuid const&) = default;
    friend auto operator<=>(Uuid const&, Uuid const&) = default;
};

// Accepts, with hex digits in either case:
//   01234567-89ab-cdef-0123-456789abcdef          hyphenated
//   0123456789abcdef0123456789abcdef              32 digits
//   {01234567-89ab-cdef-0123-456789abcdef}        braced (hyphenated inside)
//   urn:uuid:01234567-89ab-cdef-0123-456789abcdef (prefix in either case)
// and nothing else: no surrounding whitespace, no braces inside the URN form.
[[nodiscard]] Result<Uuid> parse_uuid(std::string_view text);
[[nodiscard]] bool is_uuid(std::string_view text);

// A random (version 4, RFC 4122 variant) UUID from the system CSPRNG; fails rather than fall back
// to a weaker source.
[[nodiscard]] Result<Uuid> new_uuid_v4();

} // namespace vk::core
