/*
 * Turns UUID text into bytes and back, and draws new random ids from the kernel. Parsing tells the
 * accepted forms apart by length first, strips braces or the URN prefix, and hands the rest to one
 * digit parser; the yes/no check runs that same path and drops the value. Printing gives the
 * lowercase hyphenated form whatever form was read, so text may change on a round trip.
 */
#include <vk/core/uuid.hpp>

#include <vk/core/encoding.hpp>

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <optional>

namespace vk::core {
namespace {

constexpr std::string_view urn_prefix = "urn:uuid:";
constexpr std::size_t hyphenated_length = 36;
constexpr std::size_t simple_length = 32;

bool is_hyphen_position(std::size_t i)
{
    // Offsets count the hyphens before them: groups of 8-4-4-4-12 digits put the second hyphen at
    // 8 + 1 + 4 = 13.
    return i == 8 || i == 13 || i == 18 || i == 23;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

enum class Digits : std::uint8_t { Simple, Hyphenated };

// 32 hex digits; in the hyphenated form with hyphens exactly at the four canonical places.
std::optional<Uuid> parse_digits(std::string_view text, Digits form)
{
    bool const hyphenated = form == Digits::Hyphenated;
    // This check also bounds the writes below: both lengths leave 32 digits, so digit / 2 stays
    // within 0 to 15.
    if (text.size() != (hyphenated ? hyphenated_length : simple_length))
        return std::nullopt;
    Uuid uuid;
    std::size_t digit = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (hyphenated && is_hyphen_position(i)) {
            if (text[i] != '-')
                return std::nullopt;
            continue;
        }
        int const value = hex_value(text[i]);
        if (value < 0)
            return std::nullopt;
        auto& byte = uuid.bytes[digit / 2];
        // The high digit overwrites the byte and the low one is ORed in: "a7" gives 0xA0, then
        // 0xA7.
        byte = static_cast<std::uint8_t>(digit % 2 == 0 ? value << 4 : byte | value);
        ++digit;
    }
    return uuid;
}

} // namespace

std::string Uuid::to_string() const
{
    constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(hyphenated_length);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Here i counts bytes, not characters: four bytes print as eight digits, so the first
        // hyphen lands at offset 8.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out += '-';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0F];
    }
    return out;
}

Result<Uuid> parse_uuid(std::string_view text)
{
    std::optional<Uuid> uuid;
    // The four lengths (32, 36, 38, 45) differ, so at most one form is tried; other input leaves
    // uuid empty and fails below.
    if (text.size() == simple_length) {
        uuid = parse_digits(text, Digits::Simple);
    } else if (text.size() == hyphenated_length) {
        uuid = parse_digits(text, Digits::Hyphenated);
    } else if (text.size() == hyphenated_length + 2 && text.front() == '{' && text.back() == '}') {
        uuid = parse_digits(text.substr(1, hyphenated_length), Digits::Hyphenated);
    } else if (text.size() == urn_prefix.size() + hyphenated_length
        && equal_ignoring_ascii_case(text.substr(0, urn_prefix.size()), urn_prefix)) {
        uuid = parse_digits(text.substr(urn_prefix.size()), Digits::Hyphenated);
    }
    // The text may come from a file or a peer; the message does not repeat it.
    if (!uuid)
        return fail(ErrorKind::InvalidInput, "not a UUID");
    return *uuid;
}

bool is_uuid(std::string_view text)
{
    return parse_uuid(text).has_value();
}

Result<Uuid> new_uuid_v4()
{
    // Straight from the kernel's generator: ids are made for every agent call and bridge command,
    // and OpenSSL's RAND_bytes costs twice as much per call for the same source.
    Uuid uuid;
    ssize_t got;
    // A signal can interrupt the call before it delivers bytes; that case is retried, other errors
    // are not.
    do
        got = ::getrandom(uuid.bytes.data(), uuid.bytes.size(), 0);
    while (got < 0 && errno == EINTR);
    // A short read does not set errno, so EIO stands in for it.
    if (got != static_cast<ssize_t>(uuid.bytes.size()))
        return std::unexpected(from_errno("cannot read random bytes", got < 0 ? errno : EIO));
    // The two masks overwrite six bits and leave 122 random: 0xAB becomes 0x4B here, and 0xFF
    // becomes 0xBF below.
    uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0F) | 0x40); // version 4
    uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3F) | 0x80); // variant 10xx
    return uuid;
}

} // namespace vk::core
