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
// - an accepted head's request line is a token method, a target of visible ASCII and HTTP/1.0 or
//   HTTP/1.1, each after a single space; through an HTTP upstream a rewritten head keeps that line
//   as it came, through SOCKS5 the rebuilt line keeps its method and version;
// - an accepted CONNECT target is a host and nothing around it but a decimal port of 1 to 65535
//   (443 when none is written), the port the tunnel goes to; read back from its own host and port
//   it gives the same host and port;
// - every header line of an accepted head is a token name, a colon right behind it and a value
//   without NUL, and no accepted head has both Transfer-Encoding and Content-Length;
// - through SOCKS5 an absolute-form target is an http URL, its tunnel goes to a host and port that
//   a CONNECT target could name (that target's checks above hold for it), and the rebuilt head has
//   exactly one Host line, the first, naming that host and port (no port when it is 80).
// Input layout: bit 0 of the first byte picks the upstream (HTTP or SOCKS5); the rest is what the
// browser sent, completed with a blank line when it holds none.

#include "../fuzz_target.hpp"

#include "proxy/request_head.hpp"
#include "proxy/upstream.hpp"

#include <vk/core/encoding.hpp>

#include <algorithm>
#include <cctype>
#include <optional>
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

bool equals_ignoring_case(std::string_view a, std::string_view b)
{
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

bool named(std::string_view line, std::string_view wanted)
{
    auto const colon = line.find(':');
    if (colon == std::string_view::npos)
        return false;
    auto name = line.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
        name.remove_suffix(1);
    return equals_ignoring_case(name, wanted);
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

struct RequestLine {
    std::string_view method;
    std::string_view target;
    std::string_view version;
};

// The request line's three words at its first and last space; nothing when it has fewer than two.
std::optional<RequestLine> words_of(std::string_view line)
{
    auto const first = line.find(' ');
    auto const last = line.rfind(' ');
    if (first == std::string_view::npos || first == last)
        return std::nullopt;
    return RequestLine { line.substr(0, first), line.substr(first + 1, last - first - 1), line.substr(last + 1) };
}

bool is_visible_ascii(char c)
{
    return c > 0x20 && c < 0x7f;
}

// RFC 9112's request line: method SP request-target SP HTTP-version, the method a token (visible
// ASCII but the delimiters of RFC 9110 5.6.2).
void check_request_line(std::string_view line)
{
    auto const words = words_of(line);
    VK_FUZZ_CHECK(words);
    VK_FUZZ_CHECK(!words->method.empty() && !words->target.empty());
    for (char const c : words->method)
        VK_FUZZ_CHECK(is_visible_ascii(c) && std::string_view("\"(),/:;<=>?@[\\]{}").find(c) == std::string_view::npos);
    for (char const c : words->target)
        VK_FUZZ_CHECK(is_visible_ascii(c));
    VK_FUZZ_CHECK(words->version == "HTTP/1.1" || words->version == "HTTP/1.0");
}

bool is_connect_method(std::string_view method)
{
    return equals_ignoring_case(method, "CONNECT");
}

// The port an accepted CONNECT target goes to, read from the target itself: the host is an IPv6
// literal in brackets or a name without ':', '@' or a path, query or fragment delimiter; then
// nothing or ':' and the decimal port.
void check_connect_target(std::string_view target)
{
    auto parsed = parse_connect_target(target);
    if (!parsed)
        return;
    VK_FUZZ_CHECK(!parsed->host.empty());
    auto const host_end = target.starts_with('[') ? target.find(']') + 1 : target.find(':');
    VK_FUZZ_CHECK(host_end != 0);
    auto const host = target.substr(0, host_end);
    VK_FUZZ_CHECK(host.find_first_of("@/?#\\") == std::string_view::npos);
    auto const written = target.substr(host.size());
    if (written.empty()) {
        VK_FUZZ_CHECK(parsed->port == 443);
    } else {
        VK_FUZZ_CHECK(written.size() >= 2 && written[0] == ':');
        unsigned long port = 0;
        for (char const c : written.substr(1)) {
            VK_FUZZ_CHECK(c >= '0' && c <= '9');
            port = std::min(port * 10 + static_cast<unsigned long>(c - '0'), 1'000'000UL);
        }
        VK_FUZZ_CHECK(port >= 1 && port <= 65535 && parsed->port == port);
    }
    auto again = parse_connect_target(parsed->host + ":" + std::to_string(parsed->port));
    VK_FUZZ_CHECK(again);
    VK_FUZZ_CHECK(again->host == parsed->host && again->port == parsed->port);
}

bool is_token_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
        || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// RFC 9112's field-line, token ":" OWS field-value OWS, read without the trimming a lenient reader
// does; a value holds no NUL (a CR or LF cannot be inside a line read at CR LF only).
void check_field_lines(std::vector<std::string_view> const& lines)
{
    bool transfer_encoding = false;
    bool content_length = false;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        auto const colon = lines[i].find(':');
        VK_FUZZ_CHECK(colon != std::string_view::npos && colon > 0);
        auto const name = lines[i].substr(0, colon);
        VK_FUZZ_CHECK(std::ranges::all_of(name, is_token_char));
        for (char const c : lines[i].substr(colon + 1))
            VK_FUZZ_CHECK(c != '\0' && c != '\r' && c != '\n');
        transfer_encoding = transfer_encoding || equals_ignoring_case(name, "Transfer-Encoding");
        content_length = content_length || equals_ignoring_case(name, "Content-Length");
    }
    VK_FUZZ_CHECK(!(transfer_encoding && content_length));
}

// The tunnel of an absolute-form target through SOCKS5: the browser's target names the http
// scheme, the host is one a CONNECT target could name and the port is 1 to 65535, and every reader
// finds one Host line, right behind the request line, that names them.
void check_absolute_tunnel(std::string_view browser_target, HostPort const& target, ReadHead const& forwarded)
{
    auto const scheme_end = browser_target.find(':');
    VK_FUZZ_CHECK(
        scheme_end != std::string_view::npos && equals_ignoring_case(browser_target.substr(0, scheme_end), "http"));
    VK_FUZZ_CHECK(target.port != 0);
    // A bracketed IPv6 literal, or a name of RFC 3986's unreserved and sub-delimiter characters
    // with every escape decoded.
    auto const& name = target.host;
    if (name.starts_with('[')) {
        VK_FUZZ_CHECK(name.ends_with(']'));
        for (char const c : std::string_view(name).substr(1, name.size() - 2))
            VK_FUZZ_CHECK(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.');
    } else {
        for (char const c : name)
            VK_FUZZ_CHECK(std::isalnum(static_cast<unsigned char>(c))
                || std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos);
    }
    check_connect_target(target.host + ":" + std::to_string(target.port));
    auto const connect = parse_connect_target(target.host + ":" + std::to_string(target.port));
    VK_FUZZ_CHECK(connect && connect->host == target.host && connect->port == target.port);
    auto const host = target.port == 80 ? target.host : target.host + ":" + std::to_string(target.port);
    std::size_t hosts = 0;
    for (std::size_t i = 1; i < forwarded.lines.size(); ++i)
        hosts += named(forwarded.lines[i], "Host") ? 1 : 0;
    VK_FUZZ_CHECK(hosts == 1);
    VK_FUZZ_CHECK(forwarded.lines.size() >= 2 && forwarded.lines[1] == "Host: " + host);
}

void through_http_upstream(std::string const& buffer, std::size_t head_end)
{
    auto const behind = std::string_view(buffer).substr(head_end);
    auto forwarded = prepare_http_forward(buffer);
    if (has_bare_line_end(std::string_view(buffer).substr(0, head_end)))
        VK_FUZZ_CHECK(!forwarded);
    if (!forwarded)
        return;
    auto const browser_head = read_strict(buffer);
    VK_FUZZ_CHECK(!browser_head.lines.empty());
    auto const line = browser_head.lines.front();
    check_request_line(line);
    check_field_lines(browser_head.lines);
    bool const connect = is_connect_method(words_of(line)->method);
    if (connect) {
        VK_FUZZ_CHECK(*forwarded == buffer);
        check_connect_target(words_of(line)->target);
        VK_FUZZ_CHECK(parse_connect_target(words_of(line)->target));
    } else {
        auto const strict = read_strict(*forwarded);
        auto const tolerant = read_tolerant(*forwarded);
        VK_FUZZ_CHECK(strict.lines.front() == line && tolerant.lines.front() == line);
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
    auto const browser_head = read_strict(buffer);
    VK_FUZZ_CHECK(!browser_head.lines.empty());
    auto const browser_line = browser_head.lines.front();
    check_request_line(browser_line);
    check_field_lines(browser_head.lines);
    auto const browser = *words_of(browser_line);
    VK_FUZZ_CHECK(request->is_connect == is_connect_method(browser.method));
    if (request->is_connect) {
        VK_FUZZ_CHECK(request->forward == behind);
        check_connect_target(browser.target);
        auto const parsed = parse_connect_target(browser.target);
        VK_FUZZ_CHECK(parsed && parsed->host == request->target.host && parsed->port == request->target.port);
        return;
    }
    auto const& forwarded = request->forward;
    check_framing(forwarded, forwarded.size() - behind.size(), behind);
    for (auto const& head : { read_strict(forwarded), read_tolerant(forwarded) }) {
        check_closes(head.lines);
        check_field_lines(head.lines);
        check_absolute_tunnel(browser.target, request->target, head);
        for (auto const line : head.lines)
            VK_FUZZ_CHECK(!named(line, "Proxy-Authorization"));
        auto const line = head.lines.front();
        check_request_line(line);
        auto const rebuilt = *words_of(line);
        VK_FUZZ_CHECK(rebuilt.method == browser.method && rebuilt.version == browser.version);
        VK_FUZZ_CHECK(rebuilt.target.starts_with('/'));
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
    // The request line's target, as a CONNECT target.
    if (auto const words = words_of(std::string_view(buffer).substr(0, buffer.find("\r\n"))))
        check_connect_target(words->target);
    return 0;
}
