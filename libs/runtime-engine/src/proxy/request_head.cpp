#include "proxy/request_head.hpp"

#include <vk/core/http_client.hpp>
#include <vk/core/url.hpp>
#include <vk/core/utf8.hpp>

#include <algorithm>
#include <vector>

namespace vk::engine::proxy {

namespace {

core::Error invalid(std::string text)
{
    return core::Error { core::ErrorKind::InvalidInput, std::move(text) };
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

struct RequestLine {
    std::string_view line; // the first line, without its CR LF
    std::string_view method;
    std::string_view target;
    std::string_view version;
};

bool is_visible_ascii(char c)
{
    return c > 0x20 && c < 0x7f;
}

// The request line as RFC 9112 reads it: a token method, one space, a target of visible ASCII, one
// space and HTTP/1.0 or HTTP/1.1. Nothing looser is taken: a far end that splits elsewhere (at other
// white space, at a run of spaces) or that reads a line without a version its own way would find
// another method or target than the one checked here.
core::Result<RequestLine> read_request_line(std::string_view head)
{
    RequestLine request;
    request.line = head.substr(0, head.find("\r\n"));
    auto const first_space = request.line.find(' ');
    auto const last_space = request.line.rfind(' ');
    if (first_space == std::string_view::npos || first_space == last_space)
        return std::unexpected(invalid("request line is not a method, a target and a version"));
    request.method = request.line.substr(0, first_space);
    request.target = request.line.substr(first_space + 1, last_space - first_space - 1);
    request.version = request.line.substr(last_space + 1);
    if (!core::http::is_token(request.method))
        return std::unexpected(invalid("request method is not a token"));
    if (request.target.empty() || !std::ranges::all_of(request.target, is_visible_ascii))
        return std::unexpected(invalid("request target is not visible ASCII"));
    if (request.version != "HTTP/1.1" && request.version != "HTTP/1.0")
        return std::unexpected(invalid("request version is not HTTP/1.0 or HTTP/1.1"));
    return request;
}

bool is_connect(RequestLine const& request)
{
    return equals_ignoring_ascii_case(request.method, "CONNECT");
}

// Every line of the head ends in CR LF, and no CR or LF stands alone: a reader that also ends
// lines at a bare LF (RFC 9112 allows it) then finds the same lines and the same blank line as the
// gateway, so the lines it drops and the header it adds are the ones the far end sees. A folded
// line is refused too: dropping the line before it would fold it into another header.
core::Result<void> check_line_ends(std::string_view head)
{
    for (std::size_t at = 0; at < head.size(); ++at) {
        bool const bare_cr = head[at] == '\r' && (at + 1 == head.size() || head[at + 1] != '\n');
        bool const bare_lf = head[at] == '\n' && (at == 0 || head[at - 1] != '\r');
        if (bare_cr || bare_lf)
            return std::unexpected(invalid("request head has a bare CR or LF"));
        if (head[at] == '\n' && at + 1 < head.size() && (head[at + 1] == ' ' || head[at + 1] == '\t'))
            return std::unexpected(invalid("request head has a folded line"));
    }
    return {};
}

enum class BrowserCredentials : std::uint8_t { Keep, Drop };

bool is_header(std::string_view line, std::string_view wanted)
{
    auto const colon = line.find(':');
    if (colon == std::string_view::npos)
        return false;
    auto name = line.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
        name.remove_suffix(1);
    return equals_ignoring_ascii_case(name, wanted);
}

// `head` runs up to and including its blank line, every line ending in CR LF. Returns it with
// `first_line` as its first line, without Connection and Proxy-Connection lines (and without
// Proxy-Authorization lines when `credentials` says Drop), and with "Connection: close" as its
// last line.
std::string close_after_reply(std::string_view head, std::string_view first_line, BrowserCredentials credentials)
{
    std::string out(first_line);
    out += "\r\n";
    // The header lines, each with its CR LF; the blank line is left out.
    auto const first_end = head.find("\r\n") + 2;
    auto headers = head.substr(first_end, head.size() - first_end - 2);
    while (!headers.empty()) {
        auto const line = headers.substr(0, headers.find("\r\n") + 2);
        headers.remove_prefix(line.size());
        if (is_header(line, "Connection") || is_header(line, "Proxy-Connection")
            || (credentials == BrowserCredentials::Drop && is_header(line, "Proxy-Authorization")))
            continue;
        out += line;
    }
    out += "Connection: close\r\n\r\n";
    return out;
}

struct AbsoluteTarget {
    HostPort target;
    std::string origin_form; // path and query
};

core::Result<AbsoluteTarget> read_absolute_target(std::string_view target)
{
    auto url = core::parse_url(target);
    if (!url)
        return std::unexpected(invalid("absolute proxy URL is invalid"));
    if (!url->host() || url->host()->empty())
        return std::unexpected(invalid("target host is missing"));
    std::optional<std::uint16_t> port = url->port();
    if (!port) {
        auto const& scheme = url->scheme();
        if (scheme == "http" || scheme == "ws")
            port = 80;
        else if (scheme == "https" || scheme == "wss")
            port = 443;
        else if (scheme == "ftp")
            port = 21;
        else
            return std::unexpected(invalid("target port is missing"));
    }
    auto path = url->path();
    std::string origin_form = path.empty() ? std::string(1, '/') : std::move(path);
    if (url->query()) {
        origin_form += '?';
        origin_form += *url->query();
    }
    return AbsoluteTarget { { *url->host(), *port }, std::move(origin_form) };
}

} // namespace

core::Result<std::string> prepare_http_forward(std::string buffer)
{
    auto const head_end = *find_header_end(buffer);
    std::string_view const head(buffer.data(), head_end);
    if (auto checked = check_line_ends(head); !checked)
        return std::unexpected(checked.error());
    auto const request = read_request_line(head);
    if (!request)
        return std::unexpected(request.error());
    if (is_connect(*request)) {
        if (auto target = parse_connect_target(request->target); !target)
            return std::unexpected(target.error());
        return buffer;
    }
    // Origin-form ("GET / HTTP/1.1") would reach the upstream proxy as a request for itself.
    if (auto absolute = read_absolute_target(request->target); !absolute)
        return std::unexpected(absolute.error());
    auto forwarded = close_after_reply(head, request->line, BrowserCredentials::Keep);
    forwarded.append(buffer, head_end);
    return forwarded;
}

core::Result<ForwardRequest> parse_forward_request(std::string buffer)
{
    auto const head_end = *find_header_end(buffer);
    std::string_view const head(buffer.data(), head_end);
    if (!core::is_valid_utf8(head))
        return std::unexpected(invalid("request headers are not UTF-8"));
    if (auto checked = check_line_ends(head); !checked)
        return std::unexpected(checked.error());
    auto const request = read_request_line(head);
    if (!request)
        return std::unexpected(request.error());
    ForwardRequest forward;
    if (is_connect(*request)) {
        auto target = parse_connect_target(request->target);
        if (!target)
            return std::unexpected(target.error());
        forward.is_connect = true;
        forward.target = std::move(*target);
        forward.forward = buffer.substr(head_end);
        return forward;
    }
    auto absolute = read_absolute_target(request->target);
    if (!absolute)
        return std::unexpected(absolute.error());
    forward.target = std::move(absolute->target);
    auto line = std::string(request->method);
    line += ' ';
    line += absolute->origin_form;
    line += ' ';
    line += request->version;
    // The browser's proxy credentials are meant for us, never for the origin.
    forward.forward = close_after_reply(head, line, BrowserCredentials::Drop);
    forward.forward.append(buffer, head_end);
    return forward;
}

} // namespace vk::engine::proxy
