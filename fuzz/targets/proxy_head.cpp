// The browser's first request head as the proxy gateway forwards it, read back the way a far end
// may read it: by a reader that ends lines only at CR LF and by one that also ends them at a bare
// LF (RFC 9112 allows both). Whether the gateway forwards a head is judged by a small strict model
// written here apart from the gateway's reader, both ways: an accepted head meets every rule of the
// model, and a head that meets every rule and names a plain target (a host of letters and digits,
// a written port of 1 to 65535, a path of unreserved characters) is accepted, so a reader that
// refuses too much shows as plainly as one that lets too much through. The model's rules:
// - every line of the head ends in CR LF, with no bare CR or LF;
// - the request line is a token method, a target of visible ASCII and HTTP/1.0 or HTTP/1.1, each
//   after a single space;
// - every header line is a token name, a colon right behind it and a value without NUL; any other
//   byte, obs-text included, is the browser's to send;
// - the body's length reads alike to every reader: each comma-separated Content-Length element (of
//   all its fields, blanks around it trimmed) is 1*DIGIT below 2^64 and all name one number; a
//   Transfer-Encoding comes only in HTTP/1.1, never beside a Content-Length, names each coding
//   (the name before any ';' not empty), names chunked exactly once and ends in chunked without
//   parameters.
// Whatever the gateway forwards:
// - both readers find the head's end where the gateway put it, and the bytes behind the head are
//   the browser's, unchanged;
// - the forwarded head meets the model's rules too, and keeps the browser's field lines in their
//   order and byte for byte, but for Connection and Proxy-Connection (through SOCKS5 also
//   Proxy-Authorization and Host), which give way to one "Connection: close" at the end;
// - through an HTTP upstream, the added Proxy-Authorization line lies inside the first head for
//   both readers; through SOCKS5 no Proxy-Authorization line reaches the origin at all, and the
//   rebuilt request line is a method, an origin-form target and HTTP/1.0 or HTTP/1.1;
// - through an HTTP upstream a rewritten head keeps the request line as it came, through SOCKS5 the
//   rebuilt line keeps its method and version;
// - an accepted CONNECT target is a host and nothing around it but a decimal port of 1 to 65535
//   (443 when none is written), the port the tunnel goes to; read back from its own host and port
//   it gives the same host and port;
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
#include <span>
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
bool is_request_line(std::string_view line)
{
    auto const words = words_of(line);
    if (!words || words->method.empty() || words->target.empty())
        return false;
    auto const is_method_char = [](char c) {
        return is_visible_ascii(c) && std::string_view("\"(),/:;<=>?@[\\]{}").find(c) == std::string_view::npos;
    };
    return std::ranges::all_of(words->method, is_method_char) && std::ranges::all_of(words->target, is_visible_ascii)
        && (words->version == "HTTP/1.1" || words->version == "HTTP/1.0");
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

std::string_view trim_blanks(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// The comma-separated elements of every `name` field's value, in order, blanks around each
// trimmed; `lines` are checked field lines behind the request line.
std::vector<std::string_view> list_elements(std::vector<std::string_view> const& lines, std::string_view name)
{
    std::vector<std::string_view> elements;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        auto const colon = lines[i].find(':');
        if (!equals_ignoring_case(lines[i].substr(0, colon), name))
            continue;
        auto value = lines[i].substr(colon + 1);
        for (auto comma = value.find(','); comma != std::string_view::npos; comma = value.find(',')) {
            elements.push_back(trim_blanks(value.substr(0, comma)));
            value.remove_prefix(comma + 1);
        }
        elements.push_back(trim_blanks(value));
    }
    return elements;
}

// A Content-Length element's number as its digits without leading zeros (so two elements name one
// number when these are equal); nothing unless it is 1*DIGIT below 2^64.
std::optional<std::string_view> length_digits(std::string_view element)
{
    if (element.empty() || !std::ranges::all_of(element, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    auto const first = element.find_first_not_of('0');
    auto const digits = first == std::string_view::npos ? element.substr(element.size() - 1) : element.substr(first);
    if (digits.size() > 20 || (digits.size() == 20 && digits > "18446744073709551615"))
        return std::nullopt;
    return digits;
}

// RFC 9112 6.1 and 6.3, read so that no two readers find different body lengths.
bool body_length_readable(std::vector<std::string_view> const& lines, std::string_view version)
{
    auto const lengths = list_elements(lines, "Content-Length");
    std::optional<std::string_view> length;
    for (auto const element : lengths) {
        auto const digits = length_digits(element);
        if (!digits || (length && *length != *digits))
            return false;
        length = digits;
    }
    auto const codings = list_elements(lines, "Transfer-Encoding");
    if (codings.empty())
        return true;
    if (!lengths.empty() || version != "HTTP/1.1")
        return false;
    std::size_t chunked = 0;
    for (auto const coding : codings) {
        auto const name = trim_blanks(coding.substr(0, coding.find(';')));
        if (name.empty())
            return false;
        chunked += equals_ignoring_case(name, "chunked") ? 1 : 0;
    }
    return chunked == 1 && equals_ignoring_case(codings.back(), "chunked");
}

// The model: whether `head` (up to and including its blank line) meets every rule a forwarded head
// is held to.
bool meets_head_rules(std::string_view head)
{
    if (has_bare_line_end(head))
        return false;
    auto const read = read_strict(head);
    if (read.end != head.size() || read.lines.empty() || !is_request_line(read.lines.front()))
        return false;
    for (std::size_t i = 1; i < read.lines.size(); ++i) {
        auto const colon = read.lines[i].find(':');
        if (colon == std::string_view::npos || colon == 0
            || !std::ranges::all_of(read.lines[i].substr(0, colon), is_token_char)
            || read.lines[i].find('\0') != std::string_view::npos)
            return false;
    }
    return body_length_readable(read.lines, words_of(read.lines.front())->version);
}

// A host name every reader takes as written: labels of ASCII letters and digits, each starting with
// a letter, within DNS's lengths.
bool is_plain_host(std::string_view host)
{
    if (host.empty() || host.size() > 253)
        return false;
    for (;;) {
        auto const dot = host.find('.');
        auto const label = host.substr(0, dot);
        if (label.empty() || label.size() > 63 || !std::isalpha(static_cast<unsigned char>(label.front()))
            || !std::ranges::all_of(label, [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
            return false;
        if (dot == std::string_view::npos)
            return true;
        host.remove_prefix(dot + 1);
    }
}

// A plain host and, if any, ':' and a port of 1 to 65535 without leading zeros.
bool is_plain_authority(std::string_view authority)
{
    auto const colon = authority.find(':');
    if (colon == std::string_view::npos)
        return is_plain_host(authority);
    auto const port = authority.substr(colon + 1);
    return is_plain_host(authority.substr(0, colon)) && !port.empty() && port.size() <= 5 && port.front() != '0'
        && std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })
        && std::stoul(std::string(port)) <= 65535;
}

// Whether `target` after `method` is one both paths serve: for CONNECT a plain authority, else an
// http URL of a plain authority and a path of unreserved characters.
bool is_plain_target(std::string_view method, std::string_view target)
{
    if (is_connect_method(method))
        return is_plain_authority(target);
    if (!target.starts_with("http://"))
        return false;
    target.remove_prefix(7);
    auto const path = target.find('/');
    auto const is_path_char = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c))
            || std::string_view("-._~/").find(c) != std::string_view::npos;
    };
    return path != std::string_view::npos && is_plain_authority(target.substr(0, path))
        && std::ranges::all_of(target.substr(path), is_path_char);
}

// The gateway's decision on `head` against the model's, both ways.
void check_decision(std::string_view head, bool accepted)
{
    bool const meets = meets_head_rules(head);
    if (accepted)
        VK_FUZZ_CHECK(meets);
    else if (meets) {
        auto const words = words_of(read_strict(head).lines.front());
        VK_FUZZ_CHECK(!is_plain_target(words->method, words->target));
    }
}

enum class Path : std::uint8_t { Http, Socks5 };

// The browser's field lines a rewritten head keeps, in their order: all but Connection and
// Proxy-Connection, and through SOCKS5 also but Proxy-Authorization and Host.
std::vector<std::string_view> kept_field_lines(std::vector<std::string_view> const& browser, Path path)
{
    std::vector<std::string_view> kept;
    for (std::size_t i = 1; i < browser.size(); ++i) {
        bool const dropped = named(browser[i], "Connection") || named(browser[i], "Proxy-Connection")
            || (path == Path::Socks5 && (named(browser[i], "Proxy-Authorization") || named(browser[i], "Host")));
        if (!dropped)
            kept.push_back(browser[i]);
    }
    return kept;
}

// The forwarded head's lines from `from` on are the kept browser lines byte for byte, then
// "Connection: close".
void check_kept_lines(std::vector<std::string_view> const& forwarded, std::size_t from,
    std::vector<std::string_view> const& browser, Path path)
{
    auto expected = kept_field_lines(browser, path);
    expected.emplace_back("Connection: close");
    VK_FUZZ_CHECK(forwarded.size() >= from);
    VK_FUZZ_CHECK(std::ranges::equal(std::span(forwarded).subspan(from), expected));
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
    check_decision(std::string_view(buffer).substr(0, head_end), forwarded.has_value());
    if (!forwarded)
        return;
    auto const browser_head = read_strict(buffer);
    auto const line = browser_head.lines.front();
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
        check_kept_lines(strict.lines, 1, browser_head.lines, Path::Http);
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
    VK_FUZZ_CHECK(meets_head_rules(std::string_view(*forwarded).substr(0, forwarded->size() - behind.size())));
}

void through_socks5_upstream(std::string const& buffer, std::size_t head_end)
{
    auto const behind = std::string_view(buffer).substr(head_end);
    auto request = parse_forward_request(buffer);
    check_decision(std::string_view(buffer).substr(0, head_end), request.has_value());
    if (!request)
        return;
    VK_FUZZ_CHECK(!request->target.host.empty());
    auto const browser_head = read_strict(buffer);
    auto const browser_line = browser_head.lines.front();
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
    VK_FUZZ_CHECK(meets_head_rules(std::string_view(forwarded).substr(0, forwarded.size() - behind.size())));
    for (auto const& head : { read_strict(forwarded), read_tolerant(forwarded) }) {
        check_closes(head.lines);
        check_absolute_tunnel(browser.target, request->target, head);
        for (auto const line : head.lines)
            VK_FUZZ_CHECK(!named(line, "Proxy-Authorization"));
        auto const line = head.lines.front();
        VK_FUZZ_CHECK(is_request_line(line));
        auto const rebuilt = *words_of(line);
        VK_FUZZ_CHECK(rebuilt.method == browser.method && rebuilt.version == browser.version);
        VK_FUZZ_CHECK(rebuilt.target.starts_with('/'));
    }
    VK_FUZZ_CHECK(count(read_strict(forwarded).lines, "Connection: close") == 1);
    check_kept_lines(read_strict(forwarded).lines, 2, browser_head.lines, Path::Socks5);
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
