// The URL parser, absolute and against a base: every result must parse again to the same text. And
// since UTS 46 maps the ideographic and full-width full stops to "." before anything else reads a
// name, a host spelled with any of them must read exactly as with "." (the same host, or refused
// alike): a property that sees the parser's refusals as well as what it accepts.
// Input layout: the first line is the base (empty for none), the rest the input.

#include "../fuzz_target.hpp"

#include <vk/core/url.hpp>

#include <algorithm>
#include <array>
#include <string>
#include <type_traits>

using namespace vk;

namespace {

void check_round_trip(core::Url const& url)
{
    auto again = core::parse_url(url.href());
    VK_FUZZ_CHECK(again);
    VK_FUZZ_CHECK(again->href() == url.href());
}

constexpr std::array<std::string_view, 4> full_stops { ".", "\u3002", "\uFF0E", "\uFF61" };

// `text` with every full stop, in any of its spellings, written as `stop`.
std::string with_full_stops(std::string_view text, std::string_view stop)
{
    std::string out;
    while (!text.empty()) {
        auto const found = std::ranges::find_if(full_stops, [&](std::string_view s) { return text.starts_with(s); });
        if (found != full_stops.end()) {
            out += stop;
            text.remove_prefix(found->size());
        } else {
            out += text.front();
            text.remove_prefix(1);
        }
    }
    return out;
}

bool has_full_stop(std::string_view text)
{
    return std::ranges::any_of(full_stops, [&](std::string_view s) { return text.find(s) != std::string_view::npos; });
}

template <typename T> void check_same_reading(core::Result<T> const& a, core::Result<T> const& b)
{
    VK_FUZZ_CHECK(a.has_value() == b.has_value());
    if constexpr (std::is_same_v<T, core::Url>)
        VK_FUZZ_CHECK(!a || a->href() == b->href());
    else
        VK_FUZZ_CHECK(!a || *a == *b);
}

// The text as a special URL's host, as written and with its full stops spelled each way. An IPv6
// address in brackets is no name: its dots are its own.
void check_host_full_stops(std::string_view host)
{
    if (host.starts_with('[') || !has_full_stop(host))
        return;
    auto const as_written = core::parse_special_host(host);
    for (auto const stop : full_stops)
        check_same_reading(as_written, core::parse_special_host(with_full_stops(host, stop)));
}

// The same through the whole parser, for the host of an absolute special URL.
void check_url_full_stops(std::string_view text)
{
    // What the parser reads: no tab or line break, no C0 control or space at either end.
    std::string input;
    for (char const c : text)
        if (c != '\t' && c != '\n' && c != '\r')
            input += c;
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20)
        input.pop_back();
    auto const first = std::ranges::find_if(input, [](char c) { return static_cast<unsigned char>(c) > 0x20; });
    input.erase(input.begin(), first);

    auto const colon = input.find(':');
    if (colon == std::string::npos)
        return;
    std::string scheme = input.substr(0, colon);
    for (char& c : scheme)
        c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (scheme != "http" && scheme != "https" && scheme != "ws" && scheme != "wss" && scheme != "ftp")
        return;
    auto start = colon + 1;
    while (start < input.size() && (input[start] == '/' || input[start] == '\\'))
        ++start;
    auto const end = std::min(input.find_first_of("/\\?#", start), input.size());
    auto const authority = std::string_view(input).substr(start, end - start);
    // Dots in user information are no host's, and an IPv6 address's are its own.
    if (authority.find_first_of("@[") != std::string_view::npos || !has_full_stop(authority))
        return;
    auto const as_written = core::parse_url(input);
    for (auto const stop : full_stops)
        check_same_reading(
            as_written, core::parse_url(input.substr(0, start) + with_full_stops(authority, stop) + input.substr(end)));
}

} // namespace

VK_FUZZ_TARGET(url)
{
    auto const text = fuzz::as_text(data, size);
    if (auto url = core::parse_url(text))
        check_round_trip(*url);
    check_url_full_stops(text);
    check_host_full_stops(text);

    auto const split = text.find('\n');
    if (split == std::string_view::npos)
        return 0;
    check_host_full_stops(text.substr(split + 1));
    auto base = core::parse_url(text.substr(0, split));
    if (!base)
        return 0;
    if (auto url = core::parse_url(text.substr(split + 1), *base))
        check_round_trip(*url);
    if (auto host = core::parse_special_host(text.substr(split + 1)))
        VK_FUZZ_CHECK(host->find('\0') == std::string::npos);
    return 0;
}
