// The agent gateway's server over a real loopback connection: the input is sent as it is, the
// sending side closed, and everything the server writes read to its end. Route handlers stand in
// for the endpoints: their head checks run the endpoints' access check (check_agent_access), and
// the handlers record what reaches them.
// - What comes back is a sequence of whole HTTP/1.x responses: interim 100s, then per request a
//   handler's answer, in order, or a 404; a refusal (400, 401, 403, 413, 431) is the last thing
//   written.
// - A strict reader of its own in this file reads the input as RFC 9112 requests and lists the
//   calls the handlers may get: requests to "/mcp" or below "/api/v1/" whose head passes the
//   access check (the one Host field "127.0.0.1:<port>", no Origin, the one Authorization field
//   "Bearer " and a link's token of the signed-in identity), framed by Content-Length (a list of
//   equal values allowed) or by "chunked" alone in HTTP/1.1, with a body within the limit, a head
//   the server's read buffer holds and folded values its parser can join. It stops at the first
//   request it does not accept, after one that asks to close, at a refused head, and after a
//   request to no route that has a body (no check vouches for that body, so the server answers
//   404 and closes) or is HTTP/1.0.
//   The handlers' calls must be exactly that list: a server that refuses or drops a request the
//   reader accepts fails as surely as one that reads a request differently or reads further. Only
//   a head, chunk line or trailer section longer than the head limit may end the connection there
//   (or not): how far the server's parser lets it run past the limit depends on how the bytes
//   arrived; its read buffer (the limit and a margin) holds none longer. A call matches in route
//   and path, method, target, version, its fields (the head's alone, never a trailer field;
//   fields of one name in their order) and body.
// Input layout: what the client sends, with each "@PORT" replaced by the gateway's port.

#include "../fuzz_target.hpp"

#include <vk/mcp/agent_access.hpp>
#include <vk/mcp/commands.hpp>
#include <vk/mcp/server.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/parser.hpp>

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

using namespace vk;
namespace http = boost::beast::http;

namespace {

constexpr std::string_view link_token = "tok-alice";
// What the server's read buffer holds beyond the head limit.
constexpr std::size_t read_buffer_margin = 1024;
// The longest folded field value the server's parser joins.
constexpr std::size_t max_folded_value = 4096;

struct Field {
    std::string name;
    std::string value;
    bool operator==(Field const&) const = default;
};

// One request as a handler sees it, or as the strict reader predicts it.
struct Call {
    bool mcp = false;
    std::string api_path;
    std::string method;
    std::string target;
    unsigned version = 0;
    std::vector<Field> fields;
    std::string body;
    bool operator==(Call const&) const = default;
};

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_letters(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// tchar (RFC 9110 5.6.2).
bool is_tchar(char c)
{
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
        return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text)
{
    return !text.empty() && std::ranges::all_of(text, is_tchar);
}

bool is_obs_text(char c)
{
    return static_cast<unsigned char>(c) >= 0x80;
}

bool is_vchar(char c)
{
    return (c > 0x20 && c < 0x7F) || is_obs_text(c);
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = lower(c);
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// The elements of a comma-separated list, each without its surrounding blanks.
std::vector<std::string_view> list_elements(std::string_view value)
{
    std::vector<std::string_view> out;
    for (;;) {
        auto const comma = value.find(',');
        out.push_back(trimmed(value.substr(0, comma)));
        if (comma == std::string_view::npos)
            return out;
        value.remove_prefix(comma + 1);
    }
}

// The calls the reader predicts; the server must make the first `certain` of them at least.
struct Prediction {
    std::vector<Call> calls;
    std::size_t certain = 0;
};

// Reads requests from the input as RFC 9112 states them; every read function answers false when
// the input does not hold what it must (or ends first), and the reading stops there.
class StrictReader {
public:
    StrictReader(std::string_view input, std::string expected_host, mcp::ServerLimits const& limits)
        : m_in(input)
        , m_expected_host(std::move(expected_host))
        , m_body_limit(limits.body_bytes)
        , m_head_limit(limits.header_bytes)
    {
    }

    Prediction predict()
    {
        Prediction out;
        for (;;) {
            Call call;
            bool routed = false;
            bool accepted = false;
            bool keep_alive = false;
            if (!read_request(call, routed, accepted, keep_alive) || (routed && !accepted))
                break;
            if (routed)
                out.calls.push_back(call);
            if (!m_undecided)
                out.certain = out.calls.size();
            if (!keep_alive)
                break;
        }
        if (!m_undecided)
            out.certain = out.calls.size();
        return out;
    }

private:
    std::string_view m_in;
    std::size_t m_at = 0;
    std::string m_expected_host;
    std::size_t m_body_limit;
    std::size_t m_head_limit;
    // A head, chunk line or trailer section past the head limit was read: from there on the server
    // may have stopped.
    bool m_undecided = false;

    bool at_end() const { return m_at >= m_in.size(); }
    char peek() const { return m_in[m_at]; }

    bool take(std::string_view text)
    {
        if (m_in.substr(m_at, text.size()) != text)
            return false;
        m_at += text.size();
        return true;
    }

    // request-line = method SP request-target SP HTTP-version CRLF. The target takes any visible
    // byte, obs-text included: what it names is for the route and the handler to judge.
    bool read_request_line(Call& call)
    {
        auto const method_start = m_at;
        while (!at_end() && is_tchar(peek()))
            ++m_at;
        call.method = std::string(m_in.substr(method_start, m_at - method_start));
        if (call.method.empty() || !take(" "))
            return false;
        auto const target_start = m_at;
        while (!at_end() && is_vchar(peek()))
            ++m_at;
        call.target = std::string(m_in.substr(target_start, m_at - target_start));
        if (call.target.empty() || !take(" ") || !take("HTTP/"))
            return false;
        // The server speaks HTTP/1.0 and HTTP/1.1 and refuses every other version (400), a later
        // minor one of HTTP/1 included, which RFC 9112 would have it read as HTTP/1.1: no agent
        // sends one.
        auto const version = m_in.substr(m_at, 3);
        if (version != "1.0" && version != "1.1")
            return false;
        call.version = version == "1.1" ? 11 : 10;
        m_at += 3;
        return take("\r\n");
    }

    // *( field-line CRLF ) CRLF, field-line = field-name ":" OWS field-value OWS. An obsolete line
    // fold (CRLF and a blank) may be replaced by spaces (RFC 9112 5.2); the value read is its lines'
    // non-empty parts, each without blanks at either end, joined by one space.
    bool read_fields(std::vector<Field>& fields)
    {
        for (;;) {
            if (take("\r\n"))
                return true;
            auto const name_start = m_at;
            while (!at_end() && is_tchar(peek()))
                ++m_at;
            auto const name = m_in.substr(name_start, m_at - name_start);
            if (name.empty() || !take(":"))
                return false;
            std::string value;
            bool joined = false;
            for (;;) {
                auto const part_start = m_at;
                while (!at_end() && (is_vchar(peek()) || is_blank(peek())))
                    ++m_at;
                auto const part = trimmed(m_in.substr(part_start, m_at - part_start));
                if (!part.empty())
                    value.append(value.empty() ? "" : " ").append(part);
                if (!take("\r\n"))
                    return false;
                if (at_end() || !is_blank(peek()))
                    break;
                joined = joined || !value.empty();
            }
            // The server's parser joins the parts of a folded value in a buffer of its own, and
            // refuses (431) a value that outgrows it.
            if (joined && value.size() > max_folded_value)
                return false;
            fields.push_back({ std::string(name), std::move(value) });
        }
    }

    // chunk-ext = *( BWS ";" BWS chunk-ext-name [ BWS "=" BWS chunk-ext-val ] ), up to the CRLF.
    bool read_chunk_extensions()
    {
        auto const skip_blanks = [this] {
            while (!at_end() && is_blank(peek()))
                ++m_at;
        };
        auto const read_token = [this] {
            auto const start = m_at;
            while (!at_end() && is_tchar(peek()))
                ++m_at;
            return m_at > start;
        };
        for (;;) {
            if (take("\r\n"))
                return true;
            skip_blanks();
            if (!take(";"))
                return false;
            skip_blanks();
            if (!read_token())
                return false;
            auto const before_value = m_at;
            skip_blanks();
            if (!take("=")) {
                // Blanks belong to an extension that follows, never to the end of the line.
                m_at = before_value;
                continue;
            }
            skip_blanks();
            if (take("\"")) {
                for (;;) {
                    if (at_end())
                        return false;
                    char const c = m_in[m_at++];
                    if (c == '"')
                        break;
                    if (c == '\\') {
                        if (at_end() || !(is_vchar(peek()) || is_blank(peek())))
                            return false;
                        ++m_at;
                        continue;
                    }
                    if (!(is_blank(c) || c == 0x21 || (c >= 0x23 && c <= 0x7E && c != '\\') || is_obs_text(c)))
                        return false;
                }
            } else if (!read_token()) {
                return false;
            }
        }
    }

    bool read_chunked_body(std::string& body)
    {
        std::size_t total = 0;
        for (;;) {
            std::size_t size = 0;
            auto const digits_start = m_at;
            while (!at_end() && hex_value(peek()) >= 0) {
                size = std::min(size * 16 + static_cast<std::size_t>(hex_value(peek())), m_body_limit + 1);
                ++m_at;
            }
            if (m_at == digits_start || !read_chunk_extensions())
                return false;
            m_undecided = m_undecided || m_at - digits_start > m_head_limit;
            if (size == 0)
                break;
            total += size;
            if (total > m_body_limit || m_in.size() - m_at < size)
                return false;
            body.append(m_in.substr(m_at, size));
            m_at += size;
            if (!take("\r\n"))
                return false;
        }
        // The trailer section: read, checked as the server's parser checks framing fields there,
        // and not part of the request's fields.
        std::vector<Field> trailer;
        auto const trailer_start = m_at;
        if (!read_fields(trailer))
            return false;
        m_undecided = m_undecided || m_at - trailer_start > m_head_limit;
        return std::ranges::none_of(trailer, [](Field const& field) {
            return same_letters(field.name, "content-length") || same_letters(field.name, "transfer-encoding")
                || (same_letters(field.name, "connection")
                    && !std::ranges::all_of(list_elements(field.value),
                        [](std::string_view element) { return element.empty() || is_token(element); }));
        });
    }

    std::vector<Field const*> named(std::vector<Field> const& fields, std::string_view name) const
    {
        std::vector<Field const*> out;
        for (auto const& field : fields)
            if (same_letters(field.name, name))
                out.push_back(&field);
        return out;
    }

    bool read_request(Call& call, bool& routed, bool& accepted, bool& keep_alive)
    {
        auto const head_start = m_at;
        if (!read_request_line(call) || !read_fields(call.fields))
            return false;
        // The server's parser holds a head to its limit only roughly (how far past it depends on how
        // the bytes arrived); its read buffer, the limit and a margin, holds it for certain.
        auto const head_size = m_at - head_start;
        if (head_size > m_head_limit + read_buffer_margin)
            return false;
        m_undecided = m_undecided || head_size > m_head_limit;
        auto const& fields = call.fields;

        // Framing: a lone "chunked" in HTTP/1.1 and later, or Content-Length values that agree.
        auto const codings = named(fields, "transfer-encoding");
        auto const lengths = named(fields, "content-length");
        bool chunked = false;
        std::optional<std::size_t> length;
        if (!codings.empty()) {
            if (codings.size() != 1 || !lengths.empty() || !same_letters(codings.front()->value, "chunked")
                || call.version < 11)
                return false;
            chunked = true;
        }
        for (auto const* field : lengths) {
            for (auto const element : list_elements(field->value)) {
                if (element.empty() || element.size() > 18
                    || !std::ranges::all_of(element, [](char c) { return c >= '0' && c <= '9'; }))
                    return false;
                auto const value = std::stoull(std::string(element));
                if (length && *length != value)
                    return false;
                length = value;
            }
        }
        if (length && *length > m_body_limit)
            return false;
        if (named(fields, "host").size() > 1 || named(fields, "authorization").size() > 1)
            return false;

        bool close = false;
        bool keep_alive_asked = false;
        for (auto const* field : named(fields, "connection")) {
            for (auto const element : list_elements(field->value)) {
                if (!element.empty() && !is_token(element))
                    return false;
                close = close || same_letters(element, "close");
                keep_alive_asked = keep_alive_asked || same_letters(element, "keep-alive");
            }
        }
        // A list may be split over several fields (RFC 9110 5.3); "close" in any of them ends the
        // connection after this request.
        keep_alive = !close && (call.version >= 11 || keep_alive_asked);

        auto const path = std::string_view(call.target).substr(0, call.target.find('?'));
        constexpr std::string_view api_prefix = "/api/v1/";
        call.mcp = path == "/mcp";
        routed = call.mcp || (path.starts_with(api_prefix) && path.size() > api_prefix.size());
        if (routed && !call.mcp)
            call.api_path = std::string(path.substr(api_prefix.size()));
        auto const hosts = named(fields, "host");
        auto const authorizations = named(fields, "authorization");
        accepted = hosts.size() == 1 && hosts.front()->value == m_expected_host && named(fields, "origin").empty()
            && authorizations.size() == 1 && authorizations.front()->value == "Bearer " + std::string(link_token);
        if (routed && !accepted)
            return true;
        // A request to no route with a body is answered 404 and the connection closed; so is any
        // request to no route in HTTP/1.0, whose 404 does not keep the connection.
        if (!routed && (chunked || length.value_or(0) > 0 || call.version < 11))
            keep_alive = false;

        if (chunked)
            return read_chunked_body(call.body);
        if (length) {
            if (m_in.size() - m_at < *length)
                return false;
            call.body = std::string(m_in.substr(m_at, *length));
            m_at += *length;
        }
        return true;
    }
};

// The order of fields of different names carries no meaning (RFC 9110 5.3), and the server's
// parser files a field beside an earlier one of its name; the order of fields of one name counts.
Call in_field_order(Call call)
{
    std::ranges::stable_sort(call.fields, [](Field const& a, Field const& b) {
        return std::ranges::lexicographical_compare(a.name, b.name, [](char x, char y) { return lower(x) < lower(y); });
    });
    return call;
}

std::mutex handled_lock;
std::vector<Call> handled;

class Recording final : public mcp::RouteHandlers {
public:
    std::optional<mcp::HttpResponse> refuse_mcp_head(
        mcp::GatewayState const& state, mcp::HttpRequest const& head) const override
    {
        return refuse(state, head);
    }
    std::optional<mcp::HttpResponse> refuse_api_head(
        mcp::GatewayState const& state, mcp::HttpRequest const& head, std::string_view) const override
    {
        return refuse(state, head);
    }
    asio::awaitable<mcp::HttpResponse> handle_mcp(std::shared_ptr<mcp::GatewayState>, mcp::HttpRequest request) override
    {
        co_return record(request, true, {});
    }
    asio::awaitable<mcp::HttpResponse> handle_api(
        std::shared_ptr<mcp::GatewayState>, mcp::HttpRequest request, std::string path) override
    {
        co_return record(request, false, std::move(path));
    }

private:
    static std::optional<mcp::HttpResponse> refuse(mcp::GatewayState const& state, mcp::HttpRequest const& head)
    {
        auto const access = mcp::check_agent_access(state, head);
        if (access)
            return std::nullopt;
        return mcp::HttpResponse {
            access.error() == mcp::AccessRefusal::Forbidden ? http::status::forbidden : http::status::unauthorized, 11
        };
    }

    static mcp::HttpResponse record(mcp::HttpRequest const& request, bool mcp, std::string path)
    {
        Call entry { mcp, std::move(path), std::string(request.method_string()), std::string(request.target()),
            request.version(), {}, request.body() };
        for (auto const& field : request)
            entry.fields.push_back({ std::string(field.name_string()), std::string(field.value()) });
        std::lock_guard lock(handled_lock);
        handled.push_back(std::move(entry));
        mcp::HttpResponse response { http::status::ok, 11 };
        response.body() = "handled " + std::to_string(handled.size());
        return response;
    }
};

struct Gateway {
    fuzz::ScratchFolder folder { "vk-fuzz-gateway-heads" };
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work { io.get_executor() };
    std::thread thread;
    std::shared_ptr<mcp::GatewayState> state;

    Gateway()
    {
        mcp::Config config;
        config.links["codex"]
            = mcp::Link { core::Secret(std::string(link_token)), mcp::Identity { "alice", "org" }, std::nullopt };
        auto const path = folder.path() / "mcp-connections.json";
        VK_FUZZ_CHECK(mcp::write_connection_file(config, path));
        mcp::GatewayOptions options;
        options.handlers = std::make_shared<Recording>();
        // A clock that stands still keeps the one heartbeat below fresh for the whole run.
        options.monotonic_now = [] { return mcp::SteadyTime {}; };
        auto started = mcp::start_gateway_server(io.get_executor(), path, options);
        VK_FUZZ_CHECK(started);
        state = *started;
        thread = std::thread([this] { io.run(); });
        mcp::McpServiceSlot const slot = state;
        auto beat = asio::co_spawn(io, mcp::mcp_heartbeat(slot, mcp::Identity { "alice", "org" }), asio::use_future);
        VK_FUZZ_CHECK(beat.get());
    }
    ~Gateway()
    {
        work.reset();
        io.stop();
        thread.join();
    }
};

Gateway& gateway()
{
    static Gateway instance;
    return instance;
}

} // namespace

VK_FUZZ_TARGET(gateway_heads)
{
    auto& server = gateway();
    std::string input(fuzz::as_text(data, size));
    auto const port = std::to_string(server.state->port());
    for (auto at = input.find("@PORT"); at != std::string::npos; at = input.find("@PORT", at + port.size()))
        input.replace(at, 5, port);
    {
        std::lock_guard lock(handled_lock);
        handled.clear();
    }
    auto output = fuzz::loopback_exchange(server.state->port(), input);
    std::vector<Call> calls;
    {
        std::lock_guard lock(handled_lock);
        calls.swap(handled);
    }

    std::size_t answered = 0;
    bool refused = false;
    std::string_view rest = output;
    while (!rest.empty()) {
        VK_FUZZ_CHECK(!refused);
        http::response_parser<http::string_body> parser;
        parser.eager(true);
        parser.body_limit(1 << 20);
        boost::system::error_code ec;
        auto const used = parser.put(asio::buffer(rest.data(), rest.size()), ec);
        VK_FUZZ_CHECK(!ec && parser.is_done());
        rest.remove_prefix(used);
        auto const& response = parser.get();
        auto const status = response.result_int();
        if (status == 100)
            continue;
        if (status == 200) {
            VK_FUZZ_CHECK(answered < calls.size());
            VK_FUZZ_CHECK(response.body() == "handled " + std::to_string(answered + 1));
            VK_FUZZ_CHECK(response.version() == calls[answered].version);
            ++answered;
            continue;
        }
        VK_FUZZ_CHECK(
            status == 404 || status == 400 || status == 401 || status == 403 || status == 413 || status == 431);
        refused = status != 404;
    }
    VK_FUZZ_CHECK(answered == calls.size());

    auto const predicted = StrictReader(input, "127.0.0.1:" + port, mcp::ServerLimits {}).predict();
    VK_FUZZ_CHECK(calls.size() >= predicted.certain && calls.size() <= predicted.calls.size());
    for (std::size_t at = 0; at < calls.size(); ++at)
        VK_FUZZ_CHECK(in_field_order(calls[at]) == in_field_order(predicted.calls[at]));
    return 0;
}
