/*
 * Parses URL text, on its own or relative to a base, into the pieces of a Url and its canonical
 * text, and escapes text for forms and path segments. parse_url checks the input as UTF-8 and
 * cleans it, then UrlParser::run walks it byte by byte as a state machine that fills one Url and
 * finishes with Url::serialise, so the stored text agrees with the pieces. Hosts go through
 * parse_host, which sorts them into IPv6 literals, opaque hosts, IPv4 addresses and domain names
 * converted with libidn2. A failure at any step comes back as an error Result and no partial Url
 * is returned.
 */
#include <vk/core/url.hpp>
#include <vk/core/encoding.hpp>
#include <vk/core/utf8.hpp>

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <memory>
#include <utility>

namespace vk::core {

namespace {

Error url_error(std::string reason)
{
    return Error { ErrorKind::InvalidInput, "invalid URL: " + std::move(reason) };
}

bool is_alpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}
bool is_hex(char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char to_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
// ASCII-only folding, independent of the locale: bytes of 0x80 and above must match exactly.
bool iequals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (to_lower(a[i]) != to_lower(b[i]))
            return false;
    return true;
}

// The percent-encode sets, each a superset of the one before it (except the fragment set, which
// only extends the C0 control set).
enum class EncodeSet : std::uint8_t { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// The larger sets ask the smaller ones, so Userinfo falls back on Path and Path on Query. '%' is
// in none of them, which lets an escape already in the input pass through: "%20" stays "%20" and
// does not grow to "%2520".
bool in_set(unsigned char c, EncodeSet set)
{
    // Controls, DEL (0x7f) and the bytes of non-ASCII characters belong to every set, so the
    // switch below decides about printable ASCII only.
    if (c < 0x20 || c > 0x7e)
        return true;
    switch (set) {
    case EncodeSet::C0Control:
        return false;
    case EncodeSet::Fragment:
        // '#' is left out: the first one starts the fragment, and later ones are ordinary text
        // inside it.
        return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
        return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
        return in_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
        // '^' stays as typed, as in the browsers' engines our results are compared with; the
        // standard's newest text has it in this set.
        return in_set(c, EncodeSet::Query) || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
        // The range '[' to '^' takes in '[', '\\', ']' and '^', so '^' is escaped in credentials
        // although the Path set leaves it alone.
        return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@'
            || (c >= '[' && c <= '^') || c == '|';
    }
    return true;
}

// Bytes of non-ASCII code points are always in the set, so encoding byte by byte is the same as
// encoding each code point's UTF-8 form.
void percent_encode(std::string& out, char c, EncodeSet set)
{
    auto const byte = static_cast<unsigned char>(c);
    if (!in_set(byte, set)) {
        out += c;
        return;
    }
    static constexpr char digits[] = "0123456789ABCDEF";
    out += '%';
    // High four bits first, then the low four, in upper case: '<' (0x3C) becomes "%3C".
    out += digits[byte >> 4];
    out += digits[byte & 0xf];
}

// Decodes in a single pass, so text that turns into an escape is not decoded again: "%2541" gives
// "%41", not "A". A '%' without two hex digits after it, as in "%4" or "%zz", is copied as it
// stands.
std::string percent_decode(std::string_view in)
{
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
            out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

// These characters would change how the surrounding URL splits if they stood in a host. Opaque
// hosts are held to this list alone, so '%' is allowed in them and their escapes survive.
bool is_forbidden_host_code_point(char c)
{
    switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
        return true;
    default:
        return false;
    }
}

// Used on names that have already been percent-decoded and converted. A '%' still present there
// would be read as an escape when the finished URL is parsed again, so it is refused along with
// the remaining control characters.
bool is_forbidden_domain_code_point(char c)
{
    auto const byte = static_cast<unsigned char>(c);
    return is_forbidden_host_code_point(c) || byte < 0x20 || c == '%' || byte == 0x7f;
}

// The schemes with a known port. The answer decides whether a written port is dropped as
// redundant, whether the scheme is special and whether the URL has a real origin. The comparison
// is exact, so the scheme must be in lower case, as the Scheme state leaves it.
std::optional<std::uint16_t> default_port(std::string_view scheme)
{
    if (scheme == "http" || scheme == "ws")
        return 80;
    if (scheme == "https" || scheme == "wss")
        return 443;
    if (scheme == "ftp")
        return 21;
    return std::nullopt;
}

bool is_special_scheme(std::string_view scheme)
{
    // "file" is special but has no default port, so it has to be named here.
    return scheme == "file" || default_port(scheme).has_value();
}

// ---- IPv4 ----------------------------------------------------------------------------------

// A part of an IPv4 address in decimal, octal ("0" prefix) or hex ("0x" prefix). Values beyond
// 2^32 saturate: they fail the range checks either way.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in)
{
    if (in.empty())
        return std::nullopt;
    int radix = 10;
    if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
        // A bare "0x" leaves no digits, skips the loop and counts as 0.
        in.remove_prefix(2);
        radix = 16;
    } else if (in.size() >= 2 && in[0] == '0') {
        // A lone "0" is too short for this branch and stays decimal. "010" is 8, while "08" fails
        // because 8 is no octal digit.
        in.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char c : in) {
        int digit = 0;
        if (radix == 16 && is_hex(c))
            digit = hex_value(c);
        else if (radix == 10 && is_digit(c))
            digit = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7')
            digit = c - '0';
        else
            return std::nullopt;
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
        // Clamping after each digit keeps the next multiplication below 2^45, so 64 bits cannot
        // overflow however long the part is. The clamp value stays above 2^32, the highest limit
        // parse_ipv4 tests against.
        if (value > (std::uint64_t { 1 } << 40))
            value = std::uint64_t { 1 } << 40;
    }
    return value;
}

// Yields at least one part, which is why callers may use back() without a check: "" gives one
// empty part and "a.b." gives "a", "b" and "". The parts are views into the caller's text, which
// must outlive them.
std::vector<std::string_view> split_dots(std::string_view in)
{
    std::vector<std::string_view> parts;
    for (;;) {
        auto const dot = in.find('.');
        parts.push_back(in.substr(0, dot));
        if (dot == std::string_view::npos)
            return parts;
        in.remove_prefix(dot + 1);
    }
}

// Whether the host is meant as an IPv4 address: its last label is a number. Such a host must then
// parse as one; "1.2.3.999" is an error, not a domain.
bool ends_in_a_number(std::string_view in)
{
    auto parts = split_dots(in);
    if (parts.back().empty()) {
        if (parts.size() == 1)
            return false;
        // One trailing dot is tolerated, so "1.2.3.4." is still judged by its "4".
        parts.pop_back();
    }
    auto const last = parts.back();
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos)
        return true;
    return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view in)
{
    auto parts = split_dots(in);
    if (parts.back().empty() && parts.size() > 1)
        parts.pop_back();
    // This limit also protects the shift further down, where 5 minus the number of parts must stay
    // positive.
    if (parts.size() > 4)
        return std::unexpected(url_error("an IPv4 address has more than four parts"));
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto number = parse_ipv4_number(part);
        if (!number)
            return std::unexpected(url_error("an IPv4 address part is not a number"));
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255)
            return std::unexpected(url_error("an IPv4 address part is out of range"));
    // With n parts the last one covers 5 - n bytes: four parts allow it up to 255, two parts up to
    // 2^24 - 1 and a single part up to 2^32 - 1.
    if (numbers.back() >= (std::uint64_t { 1 } << (8 * (5 - numbers.size()))))
        return std::unexpected(url_error("an IPv4 address is out of range"));
    std::uint64_t address = numbers.back();
    // The leading parts take the bytes from the top: part 0 is shifted by 24 bits, part 1 by 16
    // and part 2 by 8.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        address += numbers[i] << (8 * (3 - i));
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xff);
        if (shift > 0)
            out += '.';
    }
    return out;
}

// ---- IPv6 ----------------------------------------------------------------------------------

Result<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in)
{
    auto const invalid = [] { return std::unexpected(url_error("invalid IPv6 address")); };
    std::array<std::uint16_t, 8> address {};
    std::size_t piece = 0;
    // Index of the first piece written after "::", empty while none has been seen. Pieces are
    // stored from the left as they are read, and those from this index on are moved to the right
    // end once their number is known.
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    auto const at = [&](std::size_t i) { return i < in.size() ? in[i] : '\0'; };
    if (at(p) == ':') {
        if (at(p + 1) != ':')
            return invalid();
        p += 2;
        // The "::" takes up one piece itself, so it stands for at least one zero piece. For "::1"
        // the 1 is stored at index 1 and moved to index 7 at the end.
        compress = ++piece;
    }
    while (p < in.size()) {
        if (piece == 8)
            return invalid();
        // The colon after a piece is consumed together with that piece, so a colon found here is
        // the second half of "::". A second "::" would make the number of zeros ambiguous and is
        // refused.
        if (in[p] == ':') {
            if (compress)
                return invalid();
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        // At most four digits are taken. A fifth one is then neither ':' nor '.', and the address
        // is refused below.
        while (length < 4 && p < in.size() && is_hex(in[p])) {
            value = value * 16 + static_cast<unsigned>(hex_value(in[p]));
            ++p;
            ++length;
        }
        if (p < in.size() && in[p] == '.') {
            // An embedded IPv4 address fills the last two pieces, in strict dotted-decimal form.
            if (length == 0)
                return invalid();
            p -= length;
            // The four decimal numbers need two free pieces, so they may start at piece 6 at the
            // latest.
            if (piece > 6)
                return invalid();
            int numbers_seen = 0;
            while (p < in.size()) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (in[p] == '.' && numbers_seen < 4)
                        ++p;
                    else
                        return invalid();
                }
                if (p >= in.size() || !is_digit(in[p]))
                    return invalid();
                while (p < in.size() && is_digit(in[p])) {
                    unsigned const number = static_cast<unsigned>(in[p] - '0');
                    // A further digit after a leading 0 is refused: "0" is a valid number here,
                    // "01" is not.
                    if (!ipv4_piece)
                        ipv4_piece = number;
                    else if (*ipv4_piece == 0)
                        return invalid();
                    else
                        ipv4_piece = *ipv4_piece * 10 + number;
                    if (*ipv4_piece > 255)
                        return invalid();
                    ++p;
                }
                // Two numbers share one piece: 192 and 168 give 192 * 0x100 + 168 = 0xC0A8. The
                // piece index moves on after the second and the fourth number.
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4)
                    ++piece;
            }
            if (numbers_seen != 4)
                return invalid();
            // The inner loop ends at the end of the text, so nothing can follow the IPv4 part.
            break;
        }
        if (p < in.size() && in[p] == ':') {
            ++p;
            // A single colon at the very end, as in "1:", promises a piece that does not come.
            if (p >= in.size())
                return invalid();
        } else if (p < in.size()) {
            return invalid();
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress) {
        // Moves the pieces after "::" to the right end, last one first. For "1::2" the 2 sits at
        // index 2 with compress 2 and piece 3, so one swap puts it at index 7. What comes back in
        // exchange is zero, as the array starts out zeroed.
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        // Without "::" exactly eight pieces are required, which also refuses empty text.
        return invalid();
    }
    return address;
}

// Lower-case hex without leading zeros; the first longest run of two or more zero pieces becomes "::".
std::string serialise_ipv6(std::array<std::uint16_t, 8> const& address)
{
    std::optional<std::size_t> compress;
    // Starting at 1 keeps a lone zero piece written as "0", and the strict comparison below keeps
    // the earlier of two runs of equal length.
    std::size_t best_length = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && address[j] == 0)
            ++j;
        if (j - i > best_length) {
            best_length = j - i;
            compress = i;
        }
        i = j;
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore_zero = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore_zero && address[i] == 0)
            continue;
        ignore_zero = false;
        if (compress == i) {
            // A piece before the run has already written its own colon, so one more completes the
            // "::". A run at the very start has to write both.
            out += i == 0 ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        std::string hex;
        unsigned value = address[i];
        // The loop body runs at least once, so a zero piece outside the compressed run is written
        // as "0".
        do {
            hex.insert(hex.begin(), digits[value & 0xf]);
            value >>= 4;
        } while (value != 0);
        out += hex;
        if (i != 7)
            out += ':';
    }
    out += ']';
    return out;
}

// ---- hosts ---------------------------------------------------------------------------------

struct FreeIdn2 {
    void operator()(char* p) const { idn2_free(p); }
};

// libidn2's conversion, or its error code.
std::expected<std::string, int> idn2_to_ascii(std::string const& domain, int flags)
{
    char* raw = nullptr;
    int const rc = idn2_to_ascii_8z(domain.c_str(), &raw, flags);
    // Takes ownership before the result code is looked at, so the buffer is released through
    // libidn2 on every way out. c_str() above ends at the first NUL, so a domain must not contain
    // one; parse_host refuses those beforehand.
    std::unique_ptr<char, FreeIdn2> const converted(raw);
    // A success code without a string is reported as a memory failure, so the error side does not
    // carry IDN2_OK.
    if (rc != IDN2_OK || !converted)
        return std::unexpected(rc != IDN2_OK ? rc : IDN2_MALLOC);
    return std::string(converted.get());
}

Result<std::string> refuse_invalid_idn(std::expected<std::string, int> converted)
{
    if (!converted)
        return std::unexpected(url_error("the host name is not a valid international domain name"));
    return std::move(*converted);
}

// RFC 3492 decoding of what follows "xn--"; nothing for input that is not Punycode.
std::optional<std::u32string> punycode_decode(std::string_view in)
{
    // The parameters RFC 3492 fixes for Punycode, and the highest Unicode code point. Other values
    // would decode the same label to a different name.
    constexpr std::uint32_t base = 36, t_min = 1, t_max = 26, skew = 38, damp = 700;
    constexpr std::uint32_t max = 0x10FFFF;
    // Derives the bias for the next number from the size of the last one. The thresholds follow
    // the bias, so the decoder has to update it exactly as an encoder does or it loses track of
    // where each number ends.
    auto const adapt = [](std::uint32_t delta, std::uint32_t points, bool first_time) {
        delta = first_time ? delta / damp : delta / 2;
        delta += delta / points;
        std::uint32_t k = 0;
        while (delta > ((base - t_min) * t_max) / 2) {
            delta /= base - t_min;
            k += base;
        }
        return k + (base - t_min + 1) * delta / (delta + skew);
    };
    std::u32string out;
    // The basic code points are those before the last delimiter; a delimiter in front of none is
    // read as a digit.
    auto const delimiter = in.rfind('-');
    if (delimiter != std::string_view::npos && delimiter > 0) {
        for (char const c : in.substr(0, delimiter)) {
            if (static_cast<unsigned char>(c) >= 0x80)
                return std::nullopt;
            out.push_back(static_cast<unsigned char>(c));
        }
        in.remove_prefix(delimiter + 1);
    }
    std::uint32_t n = 0x80, i = 0, bias = 72;
    while (!in.empty()) {
        std::uint32_t const old_i = i;
        std::uint32_t w = 1;
        // Reads one number of variable length, lowest digit first, ending at a digit below its
        // threshold t. For "tda" the digits are 19, 3 and 0: i becomes 19, then 19 + 3 * 35 = 124,
        // and the 0 ends it. With one slot available n becomes 0x80 + 124 = 0xFC, which is "ü".
        for (std::uint32_t k = base;; k += base) {
            // The text ran out in the middle of a number.
            if (in.empty())
                return std::nullopt;
            char const c = in.front();
            in.remove_prefix(1);
            std::uint32_t const digit = c >= '0' && c <= '9' ? static_cast<std::uint32_t>(c - '0') + 26
                : c >= 'a' && c <= 'z'                       ? static_cast<std::uint32_t>(c - 'a')
                : c >= 'A' && c <= 'Z'                       ? static_cast<std::uint32_t>(c - 'A')
                                                             : base;
            // A character that is no digit was mapped to base and fails here. The division tests
            // the sum before it is formed, so i + digit * w stays within 32 bits.
            if (digit >= base || digit > (UINT32_MAX - i) / w)
                return std::nullopt;
            i += digit * w;
            std::uint32_t const t = k <= bias ? t_min : k >= bias + t_max ? t_max : k - bias;
            if (digit < t)
                break;
            if (w > UINT32_MAX / (base - t))
                return std::nullopt;
            w *= base - t;
        }
        auto const points = static_cast<std::uint32_t>(out.size() + 1);
        bias = adapt(i - old_i, points, old_i == 0);
        // Tested by subtraction so that n cannot wrap. It relies on n being at most max, which
        // holds at the start and after every round.
        if (i / points > max - n)
            return std::nullopt;
        // One number carries two facts: the quotient by the slot count says how far to raise the
        // code point, the remainder is the position at which to insert it.
        n += i / points;
        i %= points;
        // Surrogates are not characters and have no valid UTF-8 form.
        if (n > max || (n >= 0xD800 && n <= 0xDFFF))
            return std::nullopt;
        out.insert(out.begin() + i, static_cast<char32_t>(n));
        // Moves past the inserted character, so that a following number counts from the slot after
        // it.
        ++i;
    }
    return out;
}

// ASCII other than letters, digits, "-" and ".": what the STD3 rules disallow in a name.
bool has_std3_disallowed_ascii(std::string_view domain)
{
    return std::ranges::any_of(domain, [](char c) {
        auto const byte = static_cast<unsigned char>(c);
        return byte < 0x80 && !is_alpha(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.';
    });
}

Result<std::string> domain_to_ascii(std::string const& domain);

// One label of a name that holds ASCII the STD3 rules disallow (see domain_to_ascii).
Result<std::string> std3_label_to_ascii(std::string label)
{
    // An empty label stays empty, which preserves doubled or trailing dots. A label without
    // disallowed ASCII goes back through domain_to_ascii for the full checks; with no such ASCII
    // in it, domain_to_ascii_once settles it before reaching the per-label path, so the recursion
    // ends.
    if (label.empty() || !has_std3_disallowed_ascii(label))
        return label.empty() ? Result<std::string>(std::string()) : domain_to_ascii(label);
    bool const ascii = std::ranges::none_of(label, [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    // A plain ASCII label needs lower-casing only. One starting with "xn--" claims to be Punycode
    // and has to prove it below.
    if (ascii && !(label.size() >= 4 && iequals(std::string_view(label).substr(0, 4), "xn--"))) {
        for (char& c : label)
            c = to_lower(c);
        return label;
    }
    constexpr int flags = IDN2_NONTRANSITIONAL | IDN2_NO_ALABEL_ROUNDTRIP;
    if (!ascii)
        return refuse_invalid_idn(idn2_to_ascii(label, flags));
    for (char& c : label)
        c = to_lower(c);
    // Decoding and encoding again must give the same label. That rejects text that is not
    // Punycode, labels that decode to nothing, and spellings that libidn2 would write differently.
    auto const decoded = punycode_decode(std::string_view(label).substr(4));
    auto const again = decoded && !decoded->empty()
        ? idn2_to_ascii(encode_utf8(*decoded), flags)
        : std::expected<std::string, int>(std::unexpected(IDN2_ENCODING_ERROR));
    if (!again || *again != label)
        return std::unexpected(url_error("the host name is not a valid international domain name"));
    return label;
}

// The name with each of UTS 46's other label separators (U+3002, U+FF0E, U+FF61) replaced by ".".
std::string with_label_separators_mapped(std::string_view in)
{
    static constexpr std::string_view separators[] = { "\xe3\x80\x82", "\xef\xbc\x8e", "\xef\xbd\xa1" };
    std::string out;
    out.reserve(in.size());
    while (!in.empty()) {
        // Comparing bytes is enough because in valid UTF-8 the encoding of one character cannot
        // begin inside that of another. parse_host has checked the validity before a name gets
        // here.
        auto const separator = std::ranges::find_if(separators, [&](std::string_view s) { return in.starts_with(s); });
        if (separator != std::end(separators)) {
            out += '.';
            in.remove_prefix(separator->size());
        } else {
            out += in.front();
            in.remove_prefix(1);
        }
    }
    return out;
}

// UTS 46 ToASCII as the URL Standard calls it. ASCII names without a Punycode label only need
// lower-casing, which also keeps libidn2's stricter hyphen and length rules away from them.
// libidn2's default (non-transitional) processing matches browsers for "ß", "ς" and ZWJ/ZWNJ:
// they are kept and Punycode-encoded instead of being mapped to "ss", "σ" or dropped.
Result<std::string> domain_to_ascii_once(std::string const& written)
{
    // UTS 46 maps the ideographic and full-width full stops to "." before it splits a name into
    // labels. The checks below split at "." themselves: left unmapped, "xn--x\uFF0E`a" would be one
    // label to them, and a Punycode label before the full-width stop would escape its check.
    std::string const domain = with_label_separators_mapped(written);
    bool ascii = true;
    for (char c : domain)
        if (static_cast<unsigned char>(c) >= 0x80)
            ascii = false;
    bool punycode = false;
    if (ascii)
        for (auto label : split_dots(domain))
            if (label.size() >= 4 && iequals(label.substr(0, 4), "xn--"))
                punycode = true;
    if (ascii && !punycode) {
        std::string out = domain;
        for (char& c : out)
            c = to_lower(c);
        return out;
    }
    auto converted = idn2_to_ascii(domain, IDN2_NONTRANSITIONAL);
    // A success is taken as it is. A failure is final unless the name holds ASCII that may have
    // caused it, in which case the labels are converted one at a time below.
    if (converted || !has_std3_disallowed_ascii(domain))
        return refuse_invalid_idn(std::move(converted));
    // libidn2 reads Punycode, and checks each Punycode label it writes by decoding it again, under
    // IDNA2008, which refuses ASCII such as "," "$" "=" that UTS 46 without the STD3 rules (as URLs
    // use it) keeps. The labels holding such ASCII are converted without those checks (a Punycode
    // label is decoded here, and must come back the same); every other label keeps them. What
    // they turn into is checked against the forbidden domain code points afterwards.
    std::string out;
    bool first = true;
    for (auto const label : split_dots(domain)) {
        if (!first)
            out += '.';
        first = false;
        auto part = std3_label_to_ascii(std::string(label));
        if (!part)
            return part;
        out += *part;
    }
    return out;
}

// A name holding code points UTS 46 maps away or ignores ("xn--ls8h_" followed by U+FE0E) becomes
// a Punycode label only after libidn2's mapping, past the checks that the same label written plainly
// meets: the name must read the same when written as it came out, or the URL's own text would
// parse to something else, or not at all.
Result<std::string> domain_to_ascii(std::string const& written)
{
    auto converted = domain_to_ascii_once(written);
    if (!converted || std::ranges::none_of(written, [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
        return converted;
    auto again = domain_to_ascii_once(*converted);
    if (!again || *again != *converted)
        return std::unexpected(url_error("the host name is not a valid international domain name"));
    return converted;
}

// Hosts of non-special schemes are kept as written, only percent-encoded.
Result<std::string> parse_opaque_host(std::string_view in)
{
    for (char c : in)
        if (is_forbidden_host_code_point(c))
            return std::unexpected(url_error("the host contains a forbidden character"));
    std::string out;
    for (char c : in)
        percent_encode(out, c, EncodeSet::C0Control);
    return out;
}

// Turns the text between "//" and the port or path into its canonical host. The order matters for
// special schemes: decode the escapes, convert the name, check the characters that result, and
// only then look for an IPv4 address.
Result<std::string> parse_host(std::string_view in, bool special)
{
    if (!in.empty() && in.front() == '[') {
        // A lone "[" fails here too, being its own last character, so the length minus 2 below
        // cannot wrap.
        if (in.back() != ']')
            return std::unexpected(url_error("an IPv6 address lacks its closing bracket"));
        auto address = parse_ipv6(in.substr(1, in.size() - 2));
        if (!address)
            return std::unexpected(std::move(address).error());
        return serialise_ipv6(*address);
    }
    if (!special)
        return parse_opaque_host(in);
    auto const domain = percent_decode(in);
    // Invalid UTF-8 would decode to U+FFFD, which IDNA refuses.
    if (!is_valid_utf8(domain))
        return std::unexpected(url_error("the host name is not valid UTF-8"));
    // IDNA conversion reads a C string: a decoded NUL would end the host early and the forbidden
    // code point check would then run on the shortened name.
    if (domain.find('\0') != std::string::npos)
        return std::unexpected(url_error("the host contains a forbidden character"));
    auto ascii = domain_to_ascii(domain);
    if (!ascii)
        return ascii;
    if (ascii->empty())
        return std::unexpected(url_error("the host is empty"));
    // Looks at the converted name because decoding and mapping can bring such characters in:
    // "a%2Fb" arrives here as "a/b" and would otherwise move the end of the host.
    for (char c : *ascii)
        if (is_forbidden_domain_code_point(c))
            return std::unexpected(url_error("the host contains a forbidden character"));
    if (ends_in_a_number(*ascii))
        return parse_ipv4(*ascii);
    return ascii;
}

// ---- paths ---------------------------------------------------------------------------------

bool is_single_dot(std::string_view s)
{
    // The escaped spelling counts as well. It is still visible in a path segment because the Path
    // set leaves '%' alone.
    return s == "." || iequals(s, "%2e");
}
bool is_double_dot(std::string_view s)
{
    return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}
// The form accepted in input, where '|' may stand for ':'. The Path state rewrites it to ':' when
// it stores the segment.
bool is_windows_drive_letter(std::string_view s)
{
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
// The form found in stored paths, after the rewrite.
bool is_normalized_windows_drive_letter(std::string_view s)
{
    return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}
// The letter must fill a whole segment: "C:/x" and "C|" qualify, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s)
{
    return s.size() >= 2 && is_windows_drive_letter(s.substr(0, 2))
        && (s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#');
}

} // namespace

// ---- the parser ----------------------------------------------------------------------------

class UrlParser {
public:
    UrlParser(std::string input, Url const* base)
        : m_in(std::move(input))
        , m_base(base)
    {
    }

    // Meant to be called once per parser: the position is not reset and the finished Url is moved
    // out.
    Result<Url> run();

private:
    // Each state names the part of the URL the current byte is read as. A state either consumes
    // the byte or steps m_p back by one so that the next state sees it again.
    enum class State : std::uint8_t {
        SchemeStart,
        Scheme,
        NoScheme,
        SpecialRelativeOrAuthority,
        PathOrAuthority,
        Relative,
        RelativeSlash,
        SpecialAuthoritySlashes,
        SpecialAuthorityIgnoreSlashes,
        Authority,
        Host,
        Port,
        File,
        FileSlash,
        FileHost,
        PathStart,
        Path,
        OpaquePath,
        Query,
        Fragment,
    };
    static constexpr int eof = -1;

    // Returns int so that the end of input, -1, differs from all byte values, 0xff included. The
    // range check also covers the negative positions m_p takes for a moment.
    [[nodiscard]] int at(std::ptrdiff_t i) const
    {
        return i >= 0 && static_cast<std::size_t>(i) < m_in.size()
            ? static_cast<unsigned char>(m_in[static_cast<std::size_t>(i)])
            : eof;
    }
    // What follows the current byte, used for looking one slash ahead. Empty at the end.
    [[nodiscard]] std::string_view remaining() const
    {
        auto const next = static_cast<std::size_t>(m_p + 1);
        return next < m_in.size() ? std::string_view(m_in).substr(next) : std::string_view {};
    }
    [[nodiscard]] std::string_view rest_from_pointer() const
    {
        auto const here = static_cast<std::size_t>(m_p);
        return here < m_in.size() ? std::string_view(m_in).substr(here) : std::string_view {};
    }
    void shorten_path()
    {
        if (m_url.m_scheme == "file" && m_url.m_path.size() == 1 && is_normalized_windows_drive_letter(m_url.m_path[0]))
            return;
        if (!m_url.m_path.empty())
            m_url.m_path.pop_back();
    }
    // Dereferences m_base without a check: the states that call it are entered only when there is
    // a base.
    void copy_authority_from_base()
    {
        m_url.m_username = m_base->m_username;
        m_url.m_password = m_base->m_password;
        m_url.m_host = m_base->m_host;
        m_url.m_port = m_base->m_port;
    }

    std::string m_in;
    // Borrowed and possibly null. The base must live until run() returns.
    Url const* m_base;
    Url m_url;
    // Signed, because stepping back from the first byte makes it -1 until the loop increments it.
    std::ptrdiff_t m_p = 0;
};

Result<Url> UrlParser::run()
{
    // The locals carry context between states: buffer holds the text of the part being read and
    // must be empty when the next part begins, with the drive letter in FileHost as the one
    // exception. special mirrors the scheme and has to be set again wherever the scheme changes.
    State state = State::SchemeStart;
    std::string buffer;
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;
    bool special = false;

    for (;; ++m_p) {
        int const c = at(m_p);
        // Has no meaning at the end of input, so tests on ch are paired with a check of c against
        // eof.
        char const ch = static_cast<char>(c);
        switch (state) {
        case State::SchemeStart:
            if (c != eof && is_alpha(ch)) {
                buffer += to_lower(ch);
                state = State::Scheme;
            } else {
                state = State::NoScheme;
                --m_p;
            }
            break;

        case State::Scheme:
            if (c != eof && (is_alpha(ch) || is_digit(ch) || ch == '+' || ch == '-' || ch == '.')) {
                buffer += to_lower(ch);
            } else if (c == ':') {
                m_url.m_scheme = std::move(buffer);
                buffer.clear();
                special = is_special_scheme(m_url.m_scheme);
                if (m_url.m_scheme == "file") {
                    state = State::File;
                } else if (special && m_base && m_base->m_scheme == m_url.m_scheme) {
                    state = State::SpecialRelativeOrAuthority;
                } else if (special) {
                    state = State::SpecialAuthoritySlashes;
                } else if (remaining().starts_with('/')) {
                    state = State::PathOrAuthority;
                    // Skips the slash just seen, so PathOrAuthority looks at the byte after it.
                    ++m_p;
                } else {
                    // A scheme followed by no slash, as in "mailto:x", has one opaque path in
                    // place of segments. It must exist before OpaquePath appends to it.
                    m_url.m_opaque_path = std::string {};
                    state = State::OpaquePath;
                }
            } else {
                buffer.clear();
                state = State::NoScheme;
                // The text was no scheme after all, as in "a/b", so start over from the first
                // byte; the loop's increment turns -1 into 0.
                m_p = -1;
            }
            break;

        case State::NoScheme:
            // An opaque path has no segments to resolve against, so with such a base only a
            // fragment is accepted.
            if (!m_base || (m_base->has_opaque_path() && c != '#'))
                return std::unexpected(url_error("not an absolute URL"));
            if (m_base->has_opaque_path()) {
                m_url.m_scheme = m_base->m_scheme;
                special = is_special_scheme(m_url.m_scheme);
                m_url.m_opaque_path = m_base->m_opaque_path;
                m_url.m_query = m_base->m_query;
                m_url.m_fragment = std::string {};
                state = State::Fragment;
            } else {
                state = m_base->m_scheme == "file" ? State::File : State::Relative;
                --m_p;
            }
            break;

        case State::SpecialRelativeOrAuthority:
            if (c == '/' && remaining().starts_with('/')) {
                state = State::SpecialAuthorityIgnoreSlashes;
                ++m_p;
            } else {
                state = State::Relative;
                --m_p;
            }
            break;

        case State::PathOrAuthority:
            if (c == '/') {
                state = State::Authority;
            } else {
                state = State::Path;
                --m_p;
            }
            break;

        case State::Relative:
            m_url.m_scheme = m_base->m_scheme;
            special = is_special_scheme(m_url.m_scheme);
            if (c == '/' || (special && c == '\\')) {
                // Nothing is copied from the base yet: a second slash would bring a new host.
                state = State::RelativeSlash;
            } else {
                copy_authority_from_base();
                m_url.m_path = m_base->m_path;
                m_url.m_query = m_base->m_query;
                if (c == '?') {
                    m_url.m_query = std::string {};
                    state = State::Query;
                } else if (c == '#') {
                    m_url.m_fragment = std::string {};
                    state = State::Fragment;
                } else if (c != eof) {
                    m_url.m_query.reset();
                    shorten_path();
                    state = State::Path;
                    --m_p;
                }
            }
            break;

        case State::RelativeSlash:
            if (special && (c == '/' || c == '\\')) {
                state = State::SpecialAuthorityIgnoreSlashes;
            } else if (c == '/') {
                state = State::Authority;
            } else {
                // One slash keeps the base's host and starts the path afresh.
                copy_authority_from_base();
                state = State::Path;
                --m_p;
            }
            break;

        case State::SpecialAuthoritySlashes:
            state = State::SpecialAuthorityIgnoreSlashes;
            // Missing slashes are tolerated, so "http:example.com" works without a base. The next
            // state skips any surplus ones.
            if (c == '/' && remaining().starts_with('/'))
                ++m_p;
            else
                --m_p;
            break;

        case State::SpecialAuthorityIgnoreSlashes:
            if (c != '/' && c != '\\') {
                state = State::Authority;
                --m_p;
            }
            break;

        case State::Authority:
            if (c == '@') {
                if (at_sign_seen)
                    buffer.insert(0, "%40");
                at_sign_seen = true;
                for (char b : buffer) {
                    // The first colon separates name and password. Later ones belong to the
                    // password and are escaped.
                    if (b == ':' && !password_token_seen) {
                        password_token_seen = true;
                        continue;
                    }
                    percent_encode(password_token_seen ? m_url.m_password : m_url.m_username, b, EncodeSet::Userinfo);
                }
                buffer.clear();
            } else if (c == eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                if (at_sign_seen && buffer.empty())
                    return std::unexpected(url_error("credentials without a host"));
                // Goes back to the start of the text after the last '@', which turned out to be
                // host and port. The extra 1 makes up for the loop's increment.
                m_p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                buffer.clear();
                state = State::Host;
            } else {
                buffer += ch;
            }
            break;

        case State::Host:
            // Colons inside brackets belong to an IPv6 address and do not start a port.
            if (c == ':' && !inside_brackets) {
                if (buffer.empty())
                    return std::unexpected(url_error("the host is missing"));
                auto host = parse_host(buffer, special);
                if (!host)
                    return std::unexpected(std::move(host).error());
                m_url.m_host = std::move(*host);
                buffer.clear();
                state = State::Port;
            } else if (c == eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                --m_p;
                // Other schemes may have an empty host, special ones may not. "file" does not come
                // through here; FileHost handles it.
                if (special && buffer.empty())
                    return std::unexpected(url_error("the host is missing"));
                auto host = parse_host(buffer, special);
                if (!host)
                    return std::unexpected(std::move(host).error());
                m_url.m_host = std::move(*host);
                buffer.clear();
                state = State::PathStart;
            } else {
                if (c == '[')
                    inside_brackets = true;
                if (c == ']')
                    inside_brackets = false;
                buffer += ch;
            }
            break;

        case State::Port:
            if (c != eof && is_digit(ch)) {
                buffer += ch;
                // Leading zeros are allowed, so cut the text rather than refuse its length.
                if (buffer.size() > 1 && buffer.front() == '0')
                    buffer.erase(0, 1);
                // With leading zeros cut, more than five digits are certainly too large, and the
                // conversion below sees 99999 at most.
                if (buffer.size() > 5)
                    return std::unexpected(url_error("the port is out of range"));
            } else if (c == eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                if (!buffer.empty()) {
                    unsigned long const port = std::strtoul(buffer.c_str(), nullptr, 10);
                    if (port > 65535)
                        return std::unexpected(url_error("the port is out of range"));
                    if (default_port(m_url.m_scheme) == port)
                        m_url.m_port.reset();
                    else
                        m_url.m_port = static_cast<std::uint16_t>(port);
                    buffer.clear();
                }
                state = State::PathStart;
                --m_p;
            } else {
                return std::unexpected(url_error("the port is not a number"));
            }
            break;

        case State::File:
            m_url.m_scheme = "file";
            special = true;
            m_url.m_host = std::string {};
            if (c == '/' || c == '\\') {
                state = State::FileSlash;
            } else if (m_base && m_base->m_scheme == "file") {
                m_url.m_host = m_base->m_host;
                m_url.m_path = m_base->m_path;
                m_url.m_query = m_base->m_query;
                if (c == '?') {
                    m_url.m_query = std::string {};
                    state = State::Query;
                } else if (c == '#') {
                    m_url.m_fragment = std::string {};
                    state = State::Fragment;
                } else if (c != eof) {
                    m_url.m_query.reset();
                    // A reference that begins with a drive letter replaces the base's path
                    // entirely; any other one replaces its last segment.
                    if (!starts_with_windows_drive_letter(rest_from_pointer()))
                        shorten_path();
                    else
                        m_url.m_path.clear();
                    state = State::Path;
                    --m_p;
                }
            } else {
                state = State::Path;
                --m_p;
            }
            break;

        case State::FileSlash:
            if (c == '/' || c == '\\') {
                state = State::FileHost;
            } else {
                if (m_base && m_base->m_scheme == "file") {
                    m_url.m_host = m_base->m_host;
                    if (!starts_with_windows_drive_letter(rest_from_pointer()) && !m_base->m_path.empty()
                        && is_normalized_windows_drive_letter(m_base->m_path[0]))
                        m_url.m_path.push_back(m_base->m_path[0]);
                }
                state = State::Path;
                --m_p;
            }
            break;

        case State::FileHost:
            if (c == eof || c == '/' || c == '\\' || c == '?' || c == '#') {
                --m_p;
                if (is_windows_drive_letter(buffer)) {
                    // "file://C:/x": the drive letter is the first path segment, not a host; the
                    // buffer carries over into the path.
                    state = State::Path;
                } else if (buffer.empty()) {
                    m_url.m_host = std::string {};
                    state = State::PathStart;
                } else {
                    auto host = parse_host(buffer, special);
                    if (!host)
                        return std::unexpected(std::move(host).error());
                    // "localhost" in a file URL means this machine and is stored as the empty
                    // host.
                    if (*host == "localhost")
                        host->clear();
                    m_url.m_host = std::move(*host);
                    buffer.clear();
                    state = State::PathStart;
                }
            } else {
                buffer += ch;
            }
            break;

        case State::PathStart:
            if (special) {
                state = State::Path;
                if (c != '/' && c != '\\')
                    --m_p;
            } else if (c == '?') {
                m_url.m_query = std::string {};
                state = State::Query;
            } else if (c == '#') {
                m_url.m_fragment = std::string {};
                state = State::Fragment;
            } else if (c != eof) {
                state = State::Path;
                if (c != '/')
                    --m_p;
            }
            break;

        case State::Path:
            if (c == eof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
                bool const slash = c == '/' || (special && c == '\\');
                // Without a slash after it, ".." still names a directory, so an empty segment is
                // added for the closing slash: "/a/b/.." becomes "/a/". A single dot at the end
                // gets the same, and one before a slash is dropped.
                if (is_double_dot(buffer)) {
                    shorten_path();
                    if (!slash)
                        m_url.m_path.emplace_back();
                } else if (is_single_dot(buffer) && !slash) {
                    m_url.m_path.emplace_back();
                } else if (!is_single_dot(buffer)) {
                    // Only the first segment of a file path can be a drive letter; "C|" is stored
                    // as "C:", the form shorten_path recognises.
                    if (m_url.m_scheme == "file" && m_url.m_path.empty() && is_windows_drive_letter(buffer))
                        buffer[1] = ':';
                    m_url.m_path.push_back(buffer);
                }
                buffer.clear();
                if (c == '?') {
                    m_url.m_query = std::string {};
                    state = State::Query;
                } else if (c == '#') {
                    m_url.m_fragment = std::string {};
                    state = State::Fragment;
                }
            } else {
                percent_encode(buffer, ch, EncodeSet::Path);
            }
            break;

        case State::OpaquePath:
            if (c == '?') {
                m_url.m_query = std::string {};
                state = State::Query;
            } else if (c == '#') {
                m_url.m_fragment = std::string {};
                state = State::Fragment;
            } else if (c != eof) {
                percent_encode(*m_url.m_opaque_path, ch, EncodeSet::C0Control);
            }
            break;

        case State::Query:
            if (c == '#' || c == eof) {
                // Special schemes also escape the apostrophe in a query.
                auto const set = special ? EncodeSet::SpecialQuery : EncodeSet::Query;
                for (char b : buffer)
                    percent_encode(*m_url.m_query, b, set);
                buffer.clear();
                if (c == '#') {
                    m_url.m_fragment = std::string {};
                    state = State::Fragment;
                }
            } else {
                buffer += ch;
            }
            break;

        case State::Fragment:
            if (c != eof)
                percent_encode(*m_url.m_fragment, ch, EncodeSet::Fragment);
            break;
        }
        // A state that steps back at the end of input leaves m_p short of the size, so the loop
        // goes on and the next state sees the end too. It stops when a state has consumed the end.
        if (c == eof && m_p >= static_cast<std::ptrdiff_t>(m_in.size()))
            break;
    }
    m_url.serialise();
    return std::move(m_url);
}

// Rebuilds the text from the pieces, which are already escaped. It must run again after a piece
// changes, or m_href no longer matches them.
void Url::serialise()
{
    m_href = m_scheme + ':';
    if (m_host) {
        m_href += "//";
        // A password without a user name still needs the '@' part and is written ":secret@".
        if (!m_username.empty() || !m_password.empty()) {
            m_href += m_username;
            if (!m_password.empty())
                m_href += ':' + m_password;
            m_href += '@';
        }
        m_href += *m_host;
        if (m_port)
            m_href += ':' + std::to_string(*m_port);
    } else if (!m_opaque_path && m_path.size() > 1 && m_path[0].empty()) {
        // Without it, "web+demo:/.//p" would re-parse with "p" as its host.
        m_href += "/.";
    }
    m_href += path();
    if (m_query)
        m_href += '?' + *m_query;
    if (m_fragment)
        m_href += '#' + *m_fragment;
}

std::string Url::path() const
{
    if (m_opaque_path)
        return *m_opaque_path;
    // Each segment brings its own leading slash: "a" and "" give "/a/", and no segments give an
    // empty path.
    std::string out;
    for (auto const& segment : m_path)
        out += '/' + segment;
    return out;
}

bool Url::is_special() const
{
    return is_special_scheme(m_scheme);
}

std::string Url::origin() const
{
    // Schemes without a default port, "file" among them, have no host-based origin and answer
    // "null". Credentials are left out, and a port appears only when it differs from the scheme's
    // own.
    if (!default_port(m_scheme) || !m_host)
        return "null";
    std::string out = m_scheme + "://" + *m_host;
    if (m_port)
        out += ':' + std::to_string(*m_port);
    return out;
}

namespace {

Result<Url> parse_with(std::string_view input, Url const* base)
{
    // The byte-wise handling that follows, such as escaping byte by byte, is right for whole
    // characters only when the text is valid UTF-8.
    if (!is_valid_utf8(input))
        return std::unexpected(url_error("not valid UTF-8"));
    // Leading and trailing C0 controls and spaces go, then every tab and line break: a URL pasted
    // across lines still means one URL.
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20)
        input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20)
        input.remove_suffix(1);
    std::string cleaned;
    cleaned.reserve(input.size());
    for (char c : input)
        if (c != '\t' && c != '\n' && c != '\r')
            cleaned += c;
    return UrlParser(std::move(cleaned), base).run();
}

} // namespace

Result<Url> parse_url(std::string_view input)
{
    return parse_with(input, nullptr);
}
Result<Url> parse_url(std::string_view input, Url const& base)
{
    return parse_with(input, &base);
}

// Gives a bare host the canonical form it would have inside an http URL, IPv6 brackets included.
// No port is split off and no blanks are trimmed, so "h:80" and " h" are refused.
Result<std::string> parse_special_host(std::string_view input)
{
    return parse_host(input, true);
}

namespace {

// Escapes without consulting a set, unlike percent_encode; the callers have already decided.
void append_percent_byte(std::string& out, unsigned char byte)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    out += '%';
    out += digits[byte >> 4];
    out += digits[byte & 0xf];
}

bool is_ascii_alphanumeric(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

} // namespace

// The form encoding of a single name or value: a space becomes '+' and a real '+' becomes "%2B".
// '&' and '=' are escaped too, so the caller joins the pairs after encoding them.
std::string form_urlencode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char const c : text) {
        if (is_ascii_alphanumeric(c) || c == '*' || c == '-' || c == '.' || c == '_')
            out += c;
        else if (c == ' ')
            out += '+';
        else
            append_percent_byte(out, static_cast<unsigned char>(c));
    }
    return out;
}

// For putting plain text into one path segment: "a/b" becomes "a%2Fb" and stays one segment. '%'
// is escaped as well, so text that is already encoded would be encoded twice. A space becomes
// "%20", since '+' has no special meaning in a path.
std::string percent_encode_segment(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char const c : text) {
        if (is_ascii_alphanumeric(c) || c == '-' || c == '.' || c == '_' || c == '~')
            out += c;
        else
            append_percent_byte(out, static_cast<unsigned char>(c));
    }
    return out;
}

} // namespace vk::core
