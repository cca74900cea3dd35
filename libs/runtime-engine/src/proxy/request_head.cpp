#include "proxy/request_head.hpp"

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
    std::string method;
    std::string target;
    std::string version;
};

RequestLine read_request_line(std::string_view head)
{
    RequestLine request;
    request.line = head.substr(0, head.find('\n'));
    if (request.line.ends_with('\r'))
        request.line.remove_suffix(1);
    auto const words = core::split_white_space(request.line);
    request.method = words.size() > 0 ? std::string(words[0]) : std::string();
    request.target = words.size() > 1 ? std::string(words[1]) : std::string();
    request.version = words.size() > 2 ? std::string(words[2]) : std::string("HTTP/1.1");
    return request;
}

bool is_connect(RequestLine const& request)
{
    return equals_ignoring_ascii_case(request.method, "CONNECT");
}

// `head` runs up to and including its blank line. Returns it with `first_line` as its first line,
// without Connection and Proxy-Connection lines, and with "Connection: close" as its last line.
std::string close_after_reply(std::string_view head, std::string_view first_line)
{
    auto const first_end = head.find('\n') + 1;
    std::string out(first_line);
    out += head.substr(0, first_end).ends_with("\r\n") ? "\r\n" : "\n";
    // The header lines, each with its terminator; the blank line (the last CR LF) is left out.
    auto headers = head.substr(first_end, head.size() - first_end - 2);
    while (!headers.empty()) {
        auto const end = headers.find('\n');
        auto const line = headers.substr(0, end == std::string_view::npos ? headers.size() : end + 1);
        headers.remove_prefix(line.size());
        auto name = line.substr(0, line.find(':'));
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
            name.remove_suffix(1);
        if (line.find(':') != std::string_view::npos
            && (equals_ignoring_ascii_case(name, "Connection") || equals_ignoring_ascii_case(name, "Proxy-Connection")))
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
    auto const request = read_request_line(head);
    if (is_connect(request))
        return buffer;
    // Origin-form ("GET / HTTP/1.1") would reach the upstream proxy as a request for itself.
    if (auto absolute = read_absolute_target(request.target); !absolute)
        return std::unexpected(absolute.error());
    auto forwarded = close_after_reply(head, request.line);
    forwarded.append(buffer, head_end);
    return forwarded;
}

core::Result<ForwardRequest> parse_forward_request(std::string buffer)
{
    auto const head_end = *find_header_end(buffer);
    std::string_view const head(buffer.data(), head_end);
    if (!core::is_valid_utf8(head))
        return std::unexpected(invalid("request headers are not UTF-8"));
    auto const request = read_request_line(head);
    ForwardRequest forward;
    if (is_connect(request)) {
        auto target = parse_connect_target(request.target);
        if (!target)
            return std::unexpected(target.error());
        forward.is_connect = true;
        forward.target = std::move(*target);
        forward.forward = buffer.substr(head_end);
        return forward;
    }
    auto absolute = read_absolute_target(request.target);
    if (!absolute)
        return std::unexpected(absolute.error());
    forward.target = std::move(absolute->target);
    auto const line = request.method + " " + absolute->origin_form + " " + request.version;
    forward.forward = close_after_reply(head, line);
    forward.forward.append(buffer, head_end);
    return forward;
}

} // namespace vk::engine::proxy
