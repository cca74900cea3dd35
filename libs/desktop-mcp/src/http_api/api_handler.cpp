#include <vk/mcp/agent_access.hpp>
#include <vk/mcp/http_api.hpp>
#include <vk/mcp/relay.hpp>
#include <vk/mcp/tool_validation.hpp>

#include <vk/core/utf8.hpp>

namespace vk::mcp {

namespace {

namespace http = beast::http;

constexpr std::string_view access_refused = "请检查本机连接地址、凭据和桌面登录状态";

HttpResponse json_reply(unsigned status, std::string body)
{
    HttpResponse response { static_cast<http::status>(status), 11 };
    response.set(http::field::content_type, "application/json");
    response.body() = std::move(body);
    return response;
}

HttpResponse method_not_allowed_reply(std::string_view allowed)
{
    auto response = api_error_body(405, "method_not_allowed", "不支持的 HTTP 方法");
    response.set(http::field::allow, allowed);
    return response;
}

HttpResponse document_reply()
{
    HttpResponse response { http::status::ok, 11 };
    response.set(http::field::content_type, "text/markdown; charset=utf-8");
    response.set(
        http::field::content_disposition, "attachment; filename=\"" + std::string(http_api_document_name) + "\"");
    response.set(http::field::cache_control, "no-store");
    response.body() = std::string(http_api_document());
    return response;
}

} // namespace

HttpResponse api_error_body(unsigned status, std::string_view code, std::string_view message)
{
    return json_reply(status, core::to_text(core::json { { "error", { { "code", code }, { "message", message } } } }));
}

HttpResponse api_outcome_reply(core::ordered_json const& outcome)
{
    auto view = read_tool_outcome(outcome);
    // The output, a page snapshot or a screenshot at times, is moved into the reply, not copied.
    if (view.succeeded)
        return json_reply(200, core::to_text(core::ordered_json { { "data", std::move(view.output) } }));
    unsigned const status = view.errorCode == codes::desktop_busy ? 409
        : view.errorCode == codes::desktop_unavailable            ? 503
        : view.errorCode == codes::unknown_result                 ? 504
                                                                  : 422;
    // Keys in sorted order, as every object the gateway writes.
    core::ordered_json error;
    error["code"] = view.errorCode;
    error["message"] = view.message;
    error["observation"] = std::move(view.output);
    return json_reply(status, core::to_text(core::ordered_json { { "error", std::move(error) } }));
}

namespace {

// What the head of a request that passed its checks names: the accepted token, and the route, or
// nothing for the API document.
struct ApiHead {
    std::string token;
    std::optional<ApiRoute> route;
};

std::string_view query_of(HttpRequest const& request)
{
    std::string_view const target = request.target();
    auto const question = target.find('?');
    return question == std::string_view::npos ? std::string_view {} : target.substr(question + 1);
}

// A Content-Length above 0 (the server has read its digits); a chunked body may be empty.
BodyFollows declared_body(HttpRequest const& head)
{
    auto const found = head.find(http::field::content_length);
    if (found == head.end())
        return BodyFollows::No;
    std::string_view const length = found->value();
    return length.find_first_not_of('0') == std::string_view::npos ? BodyFollows::No : BodyFollows::Yes;
}

std::expected<ApiHead, HttpResponse> check_api_head(
    GatewayState const& state, HttpRequest const& request, std::string_view raw_path, BodyFollows body_follows)
{
    auto token = check_agent_access(state, request);
    if (!token) {
        bool const forbidden = token.error() == AccessRefusal::Forbidden;
        return std::unexpected(
            api_error_body(forbidden ? 403 : 401, forbidden ? "forbidden" : "unauthorized", access_refused));
    }

    // The server hands the path as sent; one that does not decode to UTF-8 names nothing.
    auto const path = percent_decode(raw_path, false);
    if (!core::is_valid_utf8(path)) {
        HttpResponse response { http::status::bad_request, 11 };
        response.set(http::field::content_type, "text/plain; charset=utf-8");
        response.body() = "invalid path";
        return std::unexpected(std::move(response));
    }
    std::string_view const method = request.method_string();
    if (path == "docs") {
        if (method != "GET")
            return std::unexpected(method_not_allowed_reply("GET"));
        return ApiHead { std::move(*token), std::nullopt };
    }
    auto route = resolve_api_route(path, method);
    if (!route)
        return std::unexpected(api_error_body(404, "not_found", "Unknown endpoint"));
    if (method != route->method)
        return std::unexpected(method_not_allowed_reply(allowed_methods(path, *route)));
    if (auto const refusal
        = refuse_api_payload(*route, query_of(request), body_follows, header_text(request, "content-type")))
        return std::unexpected(api_error_body(refusal->status, refusal->code, refusal->message));
    return ApiHead { std::move(*token), std::move(route) };
}

} // namespace

std::optional<HttpResponse> refuse_api_head(GatewayState const& state, HttpRequest const& head, std::string_view path)
{
    auto checked = check_api_head(state, head, path, declared_body(head));
    if (checked)
        return std::nullopt;
    return std::move(checked.error());
}

asio::awaitable<HttpResponse> handle_api_request(
    std::shared_ptr<GatewayState> state, HttpRequest request, std::string raw_path)
{
    std::string_view const body = request.body();
    auto head = check_api_head(*state, request, raw_path, body.empty() ? BodyFollows::No : BodyFollows::Yes);
    if (!head)
        co_return std::move(head.error());
    auto const query = query_of(request);

    if (!head->route) {
        if (!body.empty())
            co_return api_error_body(400, "invalid_arguments", "GET parameters must be in the query string");
        if (!query.empty())
            co_return api_error_body(400, "invalid_arguments", "Unexpected query parameter");
        co_return document_reply();
    }

    auto const& route = *head->route;
    auto arguments = read_api_arguments(route, query, body, header_text(request, "content-type"));
    if (!arguments)
        co_return api_error_body(arguments.error().status, arguments.error().code, arguments.error().message);
    if (auto const refusal = validate_tool_call(route.tool, *arguments))
        co_return api_error_body(400, "invalid_arguments", *refusal);

    auto outcome = co_await dispatch_tool_call(
        state, head->token, std::string(route.tool), core::ordered_json(std::move(*arguments)));
    co_return api_outcome_reply(outcome);
}

} // namespace vk::mcp
