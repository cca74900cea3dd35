#include "proxy/request_head.hpp"

#include <vk/core/encoding.hpp>
#include <vk/core/http_client.hpp>
#include <vk/core/url.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>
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
    if (find_bare_line_end(head))
        return std::unexpected(invalid(std::string(texts::bare_line_end)));
    for (std::size_t at = 0; at < head.size(); ++at) {
        if (head[at] == '\n' && at + 1 < head.size() && (head[at + 1] == ' ' || head[at + 1] == '\t'))
            return std::unexpected(invalid("request head has a folded line"));
    }
    return {};
}

// The header lines of `head` (which runs up to and including its blank line, every line ending in
// CR LF), each with its CR LF, to `visit`.
template <typename Visit> void for_each_field_line(std::string_view head, Visit visit)
{
    auto const first_end = head.find("\r\n") + 2;
    auto lines = head.substr(first_end, head.size() - first_end - 2);
    while (!lines.empty()) {
        auto const line = lines.substr(0, lines.find("\r\n") + 2);
        lines.remove_prefix(line.size());
        visit(line);
    }
}

// The name of a checked field line: everything before its colon.
std::string_view field_name(std::string_view line)
{
    return line.substr(0, line.find(':'));
}

std::string_view trim_blanks(std::string_view text)
{
    auto const blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// The elements of a comma-separated field value, each without the blanks around it.
template <typename Visit> void for_each_list_element(std::string_view value, Visit visit)
{
    for (;;) {
        auto const comma = value.find(',');
        visit(trim_blanks(value.substr(0, comma)));
        if (comma == std::string_view::npos)
            return;
        value.remove_prefix(comma + 1);
    }
}

// Where the request's body ends, from its Content-Length and Transfer-Encoding fields, read as
// RFC 9112 reads them. The gateway passes the body on unread, so a body length that the far end
// could read otherwise than another reader (a proxy in between, the origin) is refused instead:
// the bytes one takes for the end of the body, the other takes for a second request.
class BodyFraming {
public:
    // Every field line of the head, in order.
    void field(std::string_view name, std::string_view value)
    {
        if (equals_ignoring_ascii_case(name, "Content-Length")) {
            m_content_length = true;
            for_each_list_element(value, [this](std::string_view element) { length(element); });
        } else if (equals_ignoring_ascii_case(name, "Transfer-Encoding")) {
            m_transfer_encoding = true;
            for_each_list_element(value, [this](std::string_view element) { coding(element); });
        }
    }

    [[nodiscard]] core::Result<void> check(std::string_view version) const
    {
        // Whichever framing the far end picks, the other may hide a second request in the bytes.
        if (m_transfer_encoding && m_content_length)
            return std::unexpected(invalid("request head has both Transfer-Encoding and Content-Length"));
        // A list of one repeated length is that length; anything else is no length.
        if (m_content_length && !m_length_readable)
            return std::unexpected(invalid("request head has a Content-Length that is not one decimal number"));
        if (!m_transfer_encoding)
            return {};
        // An HTTP/1.0 reader knows no transfer codings and reads the body to the connection's end.
        if (version != "HTTP/1.1")
            return std::unexpected(invalid("HTTP/1.0 request head has a Transfer-Encoding"));
        // Only a final chunked, named once, says where the body ends.
        if (!m_codings_readable || m_chunked != 1 || !m_last_is_chunked)
            return std::unexpected(invalid("request head has a Transfer-Encoding that does not end in chunked"));
        return {};
    }

private:
    void length(std::string_view element)
    {
        auto const value = core::parse_decimal(element);
        if (!value || (m_length && *m_length != *value))
            m_length_readable = false;
        m_length = value;
    }

    // A coding and its parameters. Chunked has none: "chunked;x" is read as chunked by one reader
    // and as something else by another.
    void coding(std::string_view element)
    {
        auto const name = trim_blanks(element.substr(0, element.find(';')));
        if (name.empty())
            m_codings_readable = false;
        bool const chunked = equals_ignoring_ascii_case(name, "chunked");
        m_chunked += chunked ? 1 : 0;
        m_last_is_chunked = chunked && name.size() == element.size();
    }

    bool m_content_length = false;
    bool m_length_readable = true;
    std::optional<std::uint64_t> m_length;
    bool m_transfer_encoding = false;
    bool m_codings_readable = true;
    int m_chunked = 0;
    bool m_last_is_chunked = false;
};

// Every header line is a field line as RFC 9112 writes it: a token name, the colon right behind it,
// then the value, which holds no NUL (nor CR or LF, which check_line_ends already holds to pairs
// that end lines). A far end may read anything else as another field than the gateway does, or as
// none: "Proxy-Authorization : x" is a field the gateway would not drop and a reader that trims
// the name would take, beside the credentials the gateway adds. Bytes above 0x7F in a value
// (obs-text) pass as they are: the gateway never reads a value as text, and browsers send them
// (a fetch header with "é" goes out as the single byte E9). The body's framing must be readable
// (BodyFraming).
core::Result<void> check_field_lines(std::string_view head, std::string_view version)
{
    core::Result<void> checked;
    BodyFraming framing;
    for_each_field_line(head, [&](std::string_view line) {
        if (!checked)
            return;
        auto const colon = line.find(':');
        if (colon == std::string_view::npos || !core::http::is_valid_header_name(line.substr(0, colon))) {
            checked = std::unexpected(invalid("request head has a field line that is not a name and a value"));
            return;
        }
        auto const value = line.substr(colon + 1, line.size() - colon - 3);
        if (!core::http::is_valid_header_value(value)) {
            checked = std::unexpected(invalid("request head has a field value with NUL, CR or LF"));
            return;
        }
        framing.field(line.substr(0, colon), value);
    });
    if (!checked)
        return checked;
    return framing.check(version);
}

// The line ends, the request line and the field lines of a head.
core::Result<RequestLine> read_head(std::string_view head)
{
    if (auto checked = check_line_ends(head); !checked)
        return std::unexpected(checked.error());
    auto request = read_request_line(head);
    if (!request)
        return request;
    if (auto checked = check_field_lines(head, request->version); !checked)
        return std::unexpected(checked.error());
    return request;
}

enum class BrowserCredentials : std::uint8_t { Keep, Drop };

// What a rewritten head says beside the browser's fields.
struct Rewrite {
    std::string_view first_line;
    BrowserCredentials credentials = BrowserCredentials::Keep;
    // Written as the first field line in place of the browser's Host lines; none keeps those.
    std::optional<std::string_view> host;
};

bool is_field(std::string_view line, std::string_view wanted)
{
    return equals_ignoring_ascii_case(field_name(line), wanted);
}

// `head` is a checked head. Returns it with the rewrite's first line, without Connection and
// Proxy-Connection lines (and without Proxy-Authorization lines when the rewrite drops the
// browser's credentials), and with "Connection: close" as its last line.
std::string close_after_reply(std::string_view head, Rewrite const& rewrite)
{
    std::string out(rewrite.first_line);
    out += "\r\n";
    if (rewrite.host) {
        out += "Host: ";
        out += *rewrite.host;
        out += "\r\n";
    }
    for_each_field_line(head, [&](std::string_view line) {
        if (is_field(line, "Connection") || is_field(line, "Proxy-Connection")
            || (rewrite.credentials == BrowserCredentials::Drop && is_field(line, "Proxy-Authorization"))
            || (rewrite.host && is_field(line, "Host")))
            return;
        out += line;
    });
    out += "Connection: close\r\n\r\n";
    return out;
}

struct AbsoluteTarget {
    std::string scheme;
    HostPort target;
    std::string authority; // the host, and ":" and the port unless it is the scheme's own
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
    auto authority = *url->host();
    if (url->port()) {
        authority += ':';
        authority += std::to_string(*url->port());
    }
    return AbsoluteTarget { url->scheme(), { *url->host(), *port }, std::move(authority), std::move(origin_form) };
}

} // namespace

core::Result<std::string> prepare_http_forward(std::string buffer)
{
    auto const head_end = *find_header_end(buffer);
    std::string_view const head(buffer.data(), head_end);
    auto const request = read_head(head);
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
    auto forwarded = close_after_reply(head, Rewrite { .first_line = request->line });
    forwarded.append(buffer, head_end);
    return forwarded;
}

core::Result<ForwardRequest> parse_forward_request(std::string buffer)
{
    auto const head_end = *find_header_end(buffer);
    std::string_view const head(buffer.data(), head_end);
    // The request line, the only text the gateway reads, is visible ASCII (read_request_line);
    // field values pass as they came, whatever their bytes.
    auto const request = read_head(head);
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
    // The tunnel carries the request as it is written here, in plain HTTP: a request for an https
    // (or any other scheme's) origin would reach it in a protocol it does not speak.
    if (absolute->scheme != "http")
        return std::unexpected(invalid("only http targets are served without CONNECT"));
    // The tunnel goes where a CONNECT to the same host and port would go, or nowhere: the target's
    // host and port pass the CONNECT target's rules (a host of the characters a target may spell,
    // once its escapes are decoded; a port of 1 to 65535).
    auto target = parse_connect_target(absolute->target.host + ":" + std::to_string(absolute->target.port));
    if (!target || target->host != absolute->target.host)
        return std::unexpected(invalid("target host or port is invalid"));
    forward.target = std::move(*target);
    auto line = std::string(request->method);
    line += ' ';
    line += absolute->origin_form;
    line += ' ';
    line += request->version;
    // The browser's proxy credentials are meant for us, never for the origin; the origin learns its
    // name from the target the tunnel goes to, not from Host lines that could name another.
    forward.forward = close_after_reply(
        head, Rewrite { .first_line = line, .credentials = BrowserCredentials::Drop, .host = absolute->authority });
    forward.forward.append(buffer, head_end);
    return forward;
}

} // namespace vk::engine::proxy
