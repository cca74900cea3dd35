// The browser's first request head as the proxy gateway forwards it, read back the way a far end
// may read it: by a reader that ends lines only at CR LF and by one that also ends them at a bare
// LF (RFC 9112 allows both). Whatever the gateway forwards:
// - both readers find the head's end where the gateway put it, and the bytes behind the head are
//   the browser's, unchanged;
// - a rewritten request holds "Connection: close" once and no other Connection or
//   Proxy-Connection line;
// - through an HTTP upstream, the added Proxy-Authorization line lies inside the first head for
//   both readers; through SOCKS5 no Proxy-Authorization line reaches the origin at all, and the
//   rebuilt request line is a method, an origin-form target and HTTP/1.0 or HTTP/1.1;
// - a head with a bare CR or LF is refused;
// - a CONNECT target read back from its own host and port gives the same host and port, and a
//   target with user info is refused.
// Input layout: bit 0 of the first byte picks the upstream (HTTP or SOCKS5); the rest is what the
// browser sent, completed with a blank line when it holds none.

#include "../fuzz_target.hpp"

#include "proxy/request_head.hpp"
#include "proxy/upstream.hpp"

#include <vk/core/encoding.hpp>
#include <vk/core/utf8.hpp>

#include <string>
#include <vector>

using namespace vk;
using namespace vk::engine::proxy;

namespace {

struct ReadHead {
    std::size_t end = std::string::npos; // just past the blank line; npos when there is none
    std::vector<std::string_view> lines; // the request line and the header lines, without line ends
};

// Lines end only at CR LF.
ReadHead read_strict(std::string_view bytes)
{
    ReadHead head;
    std::size_t at = 0;
    for (;;) {
        auto const end = bytes.find("\r\n", at);
        if (end == std::string_view::npos)
            return head;
        if (end == at) {
            head.end = end + 2;
            return head;
        }
        head.lines.push_back(bytes.substr(at, end - at));
        at = end + 2;
    }
}

// Lines end at LF, with one CR before it dropped.
ReadHead read_tolerant(std::string_view bytes)
{
    ReadHead head;
    std::size_t at = 0;
    for (;;) {
        auto const end = bytes.find('\n', at);
        if (end == std::string_view::npos)
            return head;
        auto line = bytes.substr(at, end - at);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (line.empty()) {
            head.end = end + 1;
            return head;
        }
        head.lines.push_back(line);
        at = end + 1;
    }
}

bool named(std::string_view line, std::string_view wanted)
{
    auto const colon = line.find(':');
    if (colon == std::string_view::npos)
        return false;
    auto name = line.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
        name.remove_suffix(1);
    if (name.size() != wanted.size())
        return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(name[i]) != lower(wanted[i]))
            return false;
    }
    return true;
}

bool has_bare_line_end(std::string_view head)
{
    for (std::size_t at = 0; at < head.size(); ++at) {
        if (head[at] == '\r' && (at + 1 == head.size() || head[at + 1] != '\n'))
            return true;
        if (head[at] == '\n' && (at == 0 || head[at - 1] != '\r'))
            return true;
    }
    return false;
}

// What every forwarded head must show both readers; `head_size` is where the gateway says it ends.
void check_framing(std::string_view forwarded, std::size_t head_size, std::string_view behind)
{
    VK_FUZZ_CHECK(forwarded.size() == head_size + behind.size());
    VK_FUZZ_CHECK(forwarded.substr(head_size) == behind);
    VK_FUZZ_CHECK(read_strict(forwarded).end == head_size);
    VK_FUZZ_CHECK(read_tolerant(forwarded).end == head_size);
}

void check_closes(std::vector<std::string_view> const& lines)
{
    std::size_t closes = 0;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (lines[i] == "Connection: close")
            ++closes;
        else
            VK_FUZZ_CHECK(!named(lines[i], "Connection") && !named(lines[i], "Proxy-Connection"));
    }
    VK_FUZZ_CHECK(closes == 1);
}

std::size_t count(std::vector<std::string_view> const& lines, std::string_view wanted)
{
    std::size_t n = 0;
    for (auto const line : lines)
        n += line == wanted ? 1 : 0;
    return n;
}

std::string_view authority_of(std::string_view target)
{
    return target.substr(0, target.find_first_of("/?#\\"));
}

void check_connect_target(std::string_view target)
{
    auto parsed = parse_connect_target(target);
    if (!parsed)
        return;
    VK_FUZZ_CHECK(!parsed->host.empty());
    VK_FUZZ_CHECK(authority_of(target).find('@') == std::string_view::npos);
    auto again = parse_connect_target(parsed->host + ":" + std::to_string(parsed->port));
    VK_FUZZ_CHECK(again);
    VK_FUZZ_CHECK(again->host == parsed->host && again->port == parsed->port);
}

void through_http_upstream(std::string const& buffer, std::size_t head_end)
{
    auto const behind = std::string_view(buffer).substr(head_end);
    auto forwarded = prepare_http_forward(buffer);
    if (has_bare_line_end(std::string_view(buffer).substr(0, head_end)))
        VK_FUZZ_CHECK(!forwarded);
    if (!forwarded)
        return;
    bool const connect = *forwarded == buffer;
    if (!connect) {
        auto const strict = read_strict(*forwarded);
        auto const tolerant = read_tolerant(*forwarded);
        check_closes(strict.lines);
        check_closes(tolerant.lines);
    }

    UpstreamProxy upstream;
    upstream.username = "fuzz-user";
    upstream.password = core::Secret(std::string("fuzz:password"));
    auto const added = "Proxy-Authorization: Basic " + core::base64_encode(std::string_view("fuzz-user:fuzz:password"));
    auto const before = forwarded->size();
    add_proxy_authorization(*forwarded, upstream);
    VK_FUZZ_CHECK(forwarded->size() == before + added.size() + 2);
    check_framing(*forwarded, forwarded->size() - behind.size(), behind);
    auto const strict = read_strict(*forwarded);
    auto const tolerant = read_tolerant(*forwarded);
    VK_FUZZ_CHECK(!strict.lines.empty() && strict.lines.back() == added);
    VK_FUZZ_CHECK(!tolerant.lines.empty() && tolerant.lines.back() == added);
}

void through_socks5_upstream(std::string const& buffer, std::size_t head_end)
{
    auto const behind = std::string_view(buffer).substr(head_end);
    auto request = parse_forward_request(buffer);
    if (has_bare_line_end(std::string_view(buffer).substr(0, head_end)))
        VK_FUZZ_CHECK(!request);
    if (!request)
        return;
    VK_FUZZ_CHECK(!request->target.host.empty());
    if (request->is_connect) {
        VK_FUZZ_CHECK(request->forward == behind);
        auto const words = core::split_white_space(read_strict(buffer).lines.front());
        VK_FUZZ_CHECK(words.size() >= 2 && authority_of(words[1]).find('@') == std::string_view::npos);
        return;
    }
    auto const& forwarded = request->forward;
    check_framing(forwarded, forwarded.size() - behind.size(), behind);
    for (auto const& head : { read_strict(forwarded), read_tolerant(forwarded) }) {
        check_closes(head.lines);
        for (auto const line : head.lines)
            VK_FUZZ_CHECK(!named(line, "Proxy-Authorization"));
        auto const line = head.lines.front();
        VK_FUZZ_CHECK(line.ends_with(" HTTP/1.1") || line.ends_with(" HTTP/1.0"));
        auto const target_start = line.find(' ') + 1;
        auto const target = line.substr(target_start, line.size() - target_start - 9);
        VK_FUZZ_CHECK(target.starts_with('/'));
        for (char const c : target)
            VK_FUZZ_CHECK(static_cast<unsigned char>(c) > 0x20 && c != 0x7f);
    }
    VK_FUZZ_CHECK(count(read_strict(forwarded).lines, "Connection: close") == 1);
}

} // namespace

VK_FUZZ_TARGET(proxy_head)
{
    if (size == 0)
        return 0;
    std::string buffer(fuzz::as_text(data + 1, size - 1));
    if (!find_header_end(buffer))
        buffer += "\r\n\r\n";
    auto const head_end = *find_header_end(buffer);
    if (data[0] & 1)
        through_socks5_upstream(buffer, head_end);
    else
        through_http_upstream(buffer, head_end);
    // The request line's second word, as a CONNECT target.
    auto const words = core::split_white_space(std::string_view(buffer).substr(0, buffer.find("\r\n")));
    if (words.size() >= 2)
        check_connect_target(words[1]);
    return 0;
}
