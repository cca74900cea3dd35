/*
 * Turns a media request of the extension into one authorised GET and wraps the outcome as a reply.
 * media_url checks the request and builds the address, fetch runs it on the blocking executor and
 * sorts the outcome into an Exchange, and answer turns that into data or an error text. Failures
 * travel as values through these steps and reach the extension in the reply.
 * configure_media_session has to come first for a session, because it stores the base address and
 * token that its requests use.
 */
#include "media/media_relay.hpp"

#include <vk/bridge/commands.hpp>
#include <vk/core/async_runtime.hpp>
#include <vk/core/http_client.hpp>
#include <vk/core/url.hpp>
#include <vk/core/utf8.hpp>
#include <vk/core/uuid.hpp>

namespace vk::bridge {

namespace detail {

namespace {

// Larger offsets are cut to this one rather than refused: 1,500,000 is sent as 1,000,000.
constexpr std::uint64_t max_offset = 1'000'000;
// Counted in characters, not bytes: 200 characters of three bytes pass whole as 600 bytes.
constexpr std::size_t max_search_characters = 200;

// Echoes the id in whatever JSON type it came, or null when there is none, so even a malformed
// request can be answered.
json request_id_of(json const& request)
{
    auto it = request.is_object() ? request.find("requestId") : request.end();
    return request.is_object() && it != request.end() ? *it : json(nullptr);
}

json failure(json const& request, std::string text)
{
    return json { { "kind", "mediaResponse" }, { "requestId", request_id_of(request) }, { "ok", false },
        { "error", std::move(text) } };
}

// A member of another type counts as missing: a numeric "search" becomes an empty one, not an
// error.
std::string text_or_empty(json const& request, char const* key)
{
    auto it = request.find(key);
    return it != request.end() && it->is_string() ? it->get<std::string>() : std::string {};
}

// The first `count` characters of valid UTF-8.
std::string first_characters(std::string_view text, std::size_t count)
{
    // The outer loop takes one lead byte and the inner loop its continuation bytes (10xxxxxx), so
    // the cut never splits a character. With count 1, "éa" ends at 2, after both bytes of the "é".
    std::size_t end = 0;
    for (std::size_t seen = 0; end < text.size() && seen < count; ++seen) {
        ++end;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
            ++end;
    }
    return std::string(text.substr(0, end));
}

// NoReply means that no response head arrived, ReadFailed that the transfer broke after a good
// one.
enum class Outcome : std::uint8_t { NoReply, Status, TooLarge, ReadFailed, Body };

struct Exchange {
    Outcome outcome = Outcome::NoReply;
    // Stays 0 until a response head arrives, which is how fetch tells a failed connection from a
    // failed read.
    int status = 0;
    std::string body;
};

// Blocking: one GET, redirects never followed, the body cap checked before each piece is kept.
Exchange fetch(std::string url, core::Secret const& token, MediaRequestContext const& context)
{
    Exchange exchange;
    bool over_cap = false;
    core::http::Request request;
    request.url = std::move(url);
    request.headers.push_back({ "Authorization", "Bearer " + token.expose() });
    request.timeout = context.timeout;
    request.connect_timeout = context.timeout;
    request.max_redirects = 0;
    request.on_head = [&](core::http::ResponseHead const& head) -> core::Result<void> {
        // Recorded before the check, because the sorting after the send needs the status of a
        // refused response too.
        exchange.status = head.status;
        if (head.status < 200 || head.status > 299)
            return core::fail(core::ErrorKind::Cancelled, "status");
        return {};
    };
    request.response_sink = [&](std::string_view piece) -> core::Result<void> {
        // A body of exactly 800,000 bytes still passes; a piece that would go past that is dropped
        // whole.
        if (exchange.body.size() + piece.size() > max_media_body) {
            over_cap = true;
            return core::fail(core::ErrorKind::TooLarge, "body");
        }
        exchange.body.append(piece);
        return {};
    };
    // May be null, which means that nothing can abandon this request.
    auto abandoned = context.abandoned;
    request.progress = [abandoned](auto, auto, auto, auto) { return !abandoned || !abandoned->load(); };

    auto reply = core::http::send(request);
    // The order matters: a refused status and a body over the cap also stop the transfer, so they
    // are tested before the reply's own error. A 404 gives Status, 800,001 bytes after a 200 give
    // TooLarge, and a connection lost after a 200 gives ReadFailed.
    if (exchange.status != 0 && (exchange.status < 200 || exchange.status > 299))
        exchange.outcome = Outcome::Status;
    else if (over_cap)
        exchange.outcome = Outcome::TooLarge;
    else if (!reply)
        exchange.outcome = exchange.status != 0 ? Outcome::ReadFailed : Outcome::NoReply;
    else
        exchange.outcome = Outcome::Body;
    return exchange;
}

json answer(json const& request, Exchange const& exchange)
{
    switch (exchange.outcome) {
    case Outcome::NoReply:
        return failure(request, "素材服务连接失败，请重试");
    case Outcome::Status:
        // Only 401 asks the user to sign in again; another status, such as 403, is shown by its
        // number.
        if (exchange.status == 401)
            return failure(request, "平台登录已过期，请回到 VellumKite 登录并重新打开浏览器");
        return failure(request, "无法访问当前团队素材（" + std::to_string(exchange.status) + "）");
    case Outcome::TooLarge:
        return failure(request, "素材响应过大");
    case Outcome::ReadFailed:
        return failure(request, "素材响应读取失败");
    case Outcome::Body:
        break;
    }
    auto data = core::parse_json(exchange.body, max_media_body);
    if (!data)
        return failure(request, "素材响应无效");
    return json { { "kind", "mediaResponse" }, { "requestId", request_id_of(request) }, { "ok", true },
        { "data", std::move(*data) } };
}

} // namespace

std::expected<std::string, std::string> media_url(std::optional<MediaSession> const& session, json const& request)
{
    auto refused = [](char const* text) { return std::unexpected(std::string(text)); };
    if (!session)
        return refused("请从已登录的 VellumKite 客户端重新打开浏览器");
    auto base = core::parse_url(session->api_base_url);
    // A base that did not parse hands its error on here, so the one check below covers both steps.
    auto resource = base ? core::parse_url("content-media", *base) : base;
    if (!resource) // the base was checked when it was configured
        return refused("素材服务连接失败，请重试");

    auto const operation = request.find("operation");
    bool const list = operation != request.end() && operation->is_string() && *operation == "list";
    bool const access = operation != request.end() && operation->is_string() && *operation == "access";
    if (!list && !access)
        return refused("不支持的素材操作");

    std::string url = resource->href();
    if (list) {
        std::uint64_t offset = 0;
        // An offset that does not convert to an unsigned number starts the list at 0.
        if (auto it = request.find("offset"); it != request.end())
            offset = std::min(core::json_to_u64(*it).value_or(0), max_offset);
        auto const search = first_characters(text_or_empty(request, "search"), max_search_characters);
        auto const kind = text_or_empty(request, "mediaKind");
        // An empty kind is accepted and goes out as an empty "kind" value.
        if (!kind.empty() && kind != "image" && kind != "video" && kind != "document")
            return refused("无效的素材类型");
        return url + "?search=" + core::form_urlencode(search) + "&kind=" + core::form_urlencode(kind)
            + "&offset=" + std::to_string(offset) + "&limit=24";
    }
    auto const media_id = request.find("mediaId");
    if (media_id == request.end() || !media_id->is_string())
        return refused("缺少素材 ID");
    auto const& id = media_id->get_ref<std::string const&>();
    // Only the lower-case "urn:uuid:" prefix names a UUID here.
    bool const urn_form = id.size() > 4 && (id[0] | 0x20) == 'u' && (id[1] | 0x20) == 'r' && (id[2] | 0x20) == 'n';
    // An id that starts with "urn" in either case must carry the exact prefix, so "URN:UUID:" is
    // refused even where is_uuid takes it.
    if (!core::is_uuid(id) || (urn_form && !id.starts_with("urn:uuid:")))
        return refused("无效的素材 ID");
    return url + "/" + core::percent_encode_segment(id);
}

json media_busy_response(json const& request)
{
    return failure(request, "素材请求繁忙，请重试");
}

asio::awaitable<json> serve_media_request(
    std::optional<MediaSession> session, json request, MediaRequestContext context)
{
    // Success also proves that the session has a value, which the lambda below relies on when it
    // reads the token.
    auto url = media_url(session, request);
    if (!url)
        co_return failure(request, std::move(url.error()));
    // Named before the co_await: g++ 12 may destroy temporaries of a co_await operand twice.
    auto work = core::run_blocking_on(context.blocking,
        [url = std::move(*url), token = session->bearer_token, context] { return fetch(url, token, context); });
    auto exchange = co_await std::move(work);
    co_return answer(request, exchange);
}

} // namespace detail

CommandResult<> configure_media_session(
    AutomationBridge& bridge, std::string session_id, std::string api_base_url, std::string auth_token)
{
    auto fail = [](char const* text) {
        return std::unexpected(CommandError { std::string(codes::media_connection_failed), text });
    };
    while (api_base_url.ends_with('/'))
        api_base_url.pop_back();
    api_base_url.push_back('/');
    auto url = core::parse_url(api_base_url);
    if (!url)
        return fail("无效的平台地址");
    // Resolving "content-media" would drop a query or fragment of the base, so an address with
    // either is refused, as is one with a user name or password.
    if ((url->scheme() != "http" && url->scheme() != "https") || !url->username().empty() || !url->password().empty()
        || url->query() || url->fragment())
        return fail("无效的平台连接");
    // The token goes into a header: CR, LF or NUL would let it add headers of its own.
    if (auth_token.empty() || !core::http::is_valid_header_value(auth_token))
        return fail("无效的平台连接");
    bridge.set_media_session(std::move(session_id), MediaSession { url->href(), core::Secret(std::move(auth_token)) });
    return {};
}

} // namespace vk::bridge
