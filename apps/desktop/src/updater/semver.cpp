/*
 * Turns version text into a SemVer, orders two of them and writes one back as text. Parsing cuts
 * the text from the right, build metadata first, then pre-release, and reads the three numbers
 * from what remains; the first bad piece ends it with an InvalidInput error. Comparison relies on
 * what parsing enforced, above all that numeric pre-release identifiers carry no leading zeros.
 * The functions share no state.
 */
#include "updater/semver.hpp"

#include <vk/core/encoding.hpp>

#include <algorithm>
#include <tuple>

namespace vk::desktop {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

core::Result<std::uint64_t> parse_number(std::string_view part, std::string_view what)
{
    auto invalid = [&] { return core::fail(core::ErrorKind::InvalidInput, "invalid version: bad " + std::string(what)); };
    // No leading zero: "01" and "1" would otherwise be one version.
    auto const value = part.size() > 1 && part[0] == '0' ? std::nullopt : core::parse_decimal(part);
    if (!value)
        return invalid();
    return *value;
}

// Splits at the dots and checks each piece, so empty text, "a..b" and a trailing dot all fail on
// an empty identifier. With `numeric_rules`, "01" is refused while "0" and "01a" pass; build
// metadata goes without that rule because it is never compared.
core::Result<std::vector<std::string>> parse_identifiers(std::string_view text, bool numeric_rules,
                                                         std::string_view what)
{
    std::vector<std::string> identifiers;
    std::size_t start = 0;
    for (;;) {
        auto const dot = text.find('.', start);
        auto const id = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (id.empty() || !std::all_of(id.begin(), id.end(), is_identifier_char))
            return core::fail(core::ErrorKind::InvalidInput, "invalid version: bad " + std::string(what));
        if (numeric_rules && all_digits(id) && id.size() > 1 && id[0] == '0')
            return core::fail(core::ErrorKind::InvalidInput, "invalid version: bad " + std::string(what));
        identifiers.emplace_back(id);
        if (dot == std::string_view::npos)
            return identifiers;
        start = dot + 1;
    }
}

// Digits are compared as text, never converted, so an identifier too long for 64 bits still orders
// correctly: "9" is below "10" by length, "10" below "11" by characters.
std::strong_ordering compare_identifier(std::string const& a, std::string const& b)
{
    bool const a_numeric = all_digits(a);
    bool const b_numeric = all_digits(b);
    if (a_numeric && b_numeric) {
        // Numeric identifiers have no leading zeros, so the longer one is larger.
        if (auto c = a.size() <=> b.size(); c != 0)
            return c;
        return a.compare(b) <=> 0;
    }
    // A numeric identifier ranks below one with letters or hyphens, so "1" comes before "alpha".
    if (a_numeric != b_numeric)
        return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

std::string join(std::vector<std::string> const& parts)
{
    std::string out;
    // Empty output marks the first part, which holds because parsed identifiers are never empty.
    for (auto const& part : parts)
        out += (out.empty() ? "" : ".") + part;
    return out;
}

} // namespace

core::Result<SemVer> parse_semver(std::string_view text)
{
    SemVer version;
    // The plus must be cut off before the dash is looked for: in "1.0.0+a-b" the hyphen belongs to
    // the build metadata. A second plus lands in that metadata and is refused there.
    auto const plus = text.find('+');
    if (plus != std::string_view::npos) {
        auto build = parse_identifiers(text.substr(plus + 1), false, "build metadata");
        if (!build)
            return std::unexpected(std::move(build).error());
        version.build = std::move(*build);
        text = text.substr(0, plus);
    }
    // Only the first dash separates; "1.0.0-x-y" has the single pre-release identifier "x-y".
    auto const dash = text.find('-');
    if (dash != std::string_view::npos) {
        auto pre_release = parse_identifiers(text.substr(dash + 1), true, "pre-release");
        if (!pre_release)
            return std::unexpected(std::move(pre_release).error());
        version.pre_release = std::move(*pre_release);
        text = text.substr(0, dash);
    }
    auto const first = text.find('.');
    auto const second = first == std::string_view::npos ? first : text.find('.', first + 1);
    if (second == std::string_view::npos)
        return core::fail(core::ErrorKind::InvalidInput, "invalid version: expected major.minor.patch");
    auto const major = parse_number(text.substr(0, first), "major version");
    auto const minor = parse_number(text.substr(first + 1, second - first - 1), "minor version");
    auto const patch = parse_number(text.substr(second + 1), "patch version");
    // Checked in this order, so with several bad numbers the leftmost is reported, and none is
    // dereferenced below before its check.
    for (auto const* part : { &major, &minor, &patch })
        if (!*part)
            return std::unexpected(part->error());
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

std::strong_ordering compare_precedence(SemVer const& a, SemVer const& b)
{
    if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0)
        return c;
    // A pre-release comes before its release.
    if (a.pre_release.empty() || b.pre_release.empty())
        return a.pre_release.empty() <=> b.pre_release.empty();
    // The first differing identifier decides. If the shared ones are all equal, the shorter list
    // comes first: "alpha" is below "alpha.1".
    auto const n = std::min(a.pre_release.size(), b.pre_release.size());
    for (std::size_t i = 0; i < n; ++i)
        if (auto c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0)
            return c;
    return a.pre_release.size() <=> b.pre_release.size();
}

std::string SemVer::to_string() const
{
    std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre_release.empty())
        // Appended, not built with "text" + string: g++ 12 at -O2 reports a false -Wstringop-overflow there.
        out.append("-").append(join(pre_release));
    if (!build.empty())
        out.append("+").append(join(build));
    return out;
}

} // namespace vk::desktop
