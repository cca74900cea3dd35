#include <vk/mcp/agent_access.hpp>
#include <vk/mcp/mcp_endpoint.hpp>
#include <vk/mcp/relay.hpp>
#include <vk/mcp/tool_catalogue.hpp>
#include <vk/mcp/tool_validation.hpp>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

namespace vk::mcp {

namespace {

namespace http = beast::http;
using core::json;

constexpr std::string_view instructions
    = "For automation scripts, read get_automation_schema first, obtain CSS selectors using get_element_locator, "
      "validate then create with a stable requestId. To execute it, call run_automation_script with the saved "
      "version and a stable requestId, then poll get_automation_run with its runId. Use list_accounts to identify "
      "accounts. Never guess an account ID. Browser tools start an available account automatically using the "
      "desktop lease workflow. For disposable scraping or one-off sessions without creating an account, call "
      "start_browser_session (supports optional headless and proxy), operate it by passing sessionId to browser "
      "tools, and call stop_browser_session when done. Take a fresh snapshot after actions. On unknown_result, "
      "inspect state before retrying any write.";

HttpResponse empty_response(http::status status)
{
    HttpResponse response { status, 11 };
    return response;
}

HttpResponse json_response(http::status status, std::string body)
{
    HttpResponse response { status, 11 };
    response.set(http::field::content_type, "application/json");
    response.body() = std::move(body);
    return response;
}

HttpResponse reply(json const& message)
{
    return json_response(http::status::ok, core::to_text(message));
}

// A success reply around a result that is already compact text: {"id", "jsonrpc", "result"} in
// sorted order. Keeps the catalogue from being copied and written again for every tools/list. The
// body is made in one allocation of its final size: grown step by step, a reply of the catalogue's
// size took two allocations, and freeing them let the allocator hand the io thread's pages back
// every few requests, only to fault them in again for the next ones.
HttpResponse success_text(json const& id, std::string_view result)
{
    constexpr std::string_view head = R"({"id":)";
    constexpr std::string_view middle = R"(,"jsonrpc":"2.0","result":)";
    auto const id_text = core::to_text(id);
    std::string body;
    body.reserve(head.size() + id_text.size() + middle.size() + result.size() + 1);
    body += head;
    body += id_text;
    body += middle;
    body += result;
    body += '}';
    return json_response(http::status::ok, std::move(body));
}

HttpResponse success(json const& id, json result)
{
    return reply(json { { "id", id }, { "jsonrpc", "2.0" }, { "result", std::move(result) } });
}

std::string const& initialize_result(std::string_view version)
{
    auto const make = [](std::string_view answered) {
        return core::to_text(json {
            { "capabilities", json { { "tools", json::object() } } },
            { "instructions", instructions },
            { "protocolVersion", answered },
            { "serverInfo", json { { "name", "vellumkite" }, { "version", "0.2.0" } } },
        });
    };
    static std::string const current = make(mcp_protocol_version);
    static std::string const previous = make(mcp_previous_protocol_version);
    return version == mcp_previous_protocol_version ? previous : current;
}

std::string const& tools_list_result()
{
    static std::string const text = R"({"tools":)" + tool_catalogue_text() + "}";
    return text;
}

json const* member(json const& object, std::string_view key)
{
    if (!object.is_object())
        return nullptr;
    auto const found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

bool is_text(json const* value, std::string_view expected)
{
    return value && value->is_string() && value->get_ref<std::string const&>() == expected;
}

// The HTTP-level checks, all decided by the head; the refusal to send, or the accepted token.
std::expected<std::string, HttpResponse> check_request(GatewayState const& state, HttpRequest const& request)
{
    auto token = check_agent_access(state, request);
    if (!token)
        return std::unexpected(empty_response(
            token.error() == AccessRefusal::Forbidden ? http::status::forbidden : http::status::unauthorized));
    // Compared by name: an extension method or a lower-case "post" is not POST.
    if (request.method_string() != "POST") {
        auto response = empty_response(http::status::method_not_allowed);
        response.set(http::field::allow, "POST");
        return std::unexpected(std::move(response));
    }
    if (request.find("mcp-protocol-version") != request.end()) {
        auto const version = header_text(request, "mcp-protocol-version");
        if (!version || (*version != mcp_protocol_version && *version != mcp_previous_protocol_version))
            return std::unexpected(empty_response(http::status::bad_request));
    }
    auto const content_type = header_text(request, "content-type");
    if (!content_type || content_type->substr(0, content_type->find(';')) != "application/json")
        return std::unexpected(empty_response(http::status::unsupported_media_type));
    return std::move(*token);
}

asio::awaitable<HttpResponse> call_tool(
    std::shared_ptr<GatewayState> state, std::string token, json id, json const* params)
{
    auto const* name_value = params ? member(*params, "name") : nullptr;
    std::string const name = name_value && name_value->is_string() ? name_value->get<std::string>() : std::string();
    auto const* arguments_value = params ? member(*params, "arguments") : nullptr;
    json const arguments = arguments_value ? *arguments_value : json::object();

    if (auto const refusal = validate_tool_call(name, arguments))
        co_return reply(jsonrpc_error(std::move(id), jsonrpc_codes::invalid_params, *refusal));
    auto outcome = co_await dispatch_tool_call(std::move(state), std::move(token), name, core::ordered_json(arguments));
    co_return success(id, render_tool_result(name, std::move(outcome)));
}

} // namespace

std::optional<HttpResponse> refuse_mcp_head(GatewayState const& state, HttpRequest const& head)
{
    auto checked = check_request(state, head);
    if (checked)
        return std::nullopt;
    return std::move(checked.error());
}

json jsonrpc_error(json id, int code, std::string_view message)
{
    return json {
        { "error", json { { "code", code }, { "message", message } } },
        { "id", std::move(id) },
        { "jsonrpc", "2.0" },
    };
}

asio::awaitable<HttpResponse> handle_mcp_request(std::shared_ptr<GatewayState> state, HttpRequest request)
{
    auto token = check_request(*state, request);
    if (!token)
        co_return std::move(token.error());

    // The server has already bounded the body; the depth limit keeps a hostile nesting cheap.
    auto const parsed = core::parse_json(request.body(), request.body().size());
    if (!parsed)
        co_return reply(jsonrpc_error(nullptr, jsonrpc_codes::parse_error, "Parse error"));
    auto const& message = *parsed;
    // The envelope is checked before the notification rule, and a batch (an array) fails here.
    auto const* method_value = member(message, "method");
    if (!is_text(member(message, "jsonrpc"), "2.0") || !method_value || !method_value->is_string())
        co_return reply(jsonrpc_error(nullptr, jsonrpc_codes::invalid_request, "Invalid request"));
    auto const* id_value = member(message, "id");
    if (!id_value)
        co_return empty_response(http::status::accepted);
    if (id_value->is_boolean() || id_value->is_array() || id_value->is_object())
        co_return reply(jsonrpc_error(nullptr, jsonrpc_codes::invalid_request, "Invalid id"));

    auto const& id = *id_value;
    auto const& method = method_value->get_ref<std::string const&>();
    auto const* params = member(message, "params");
    if (method == "ping")
        co_return success(id, json::object());
    if (method == "initialize") {
        auto const* asked = params ? member(*params, "protocolVersion") : nullptr;
        bool const previous = is_text(asked, mcp_previous_protocol_version);
        co_return success_text(id, initialize_result(previous ? mcp_previous_protocol_version : mcp_protocol_version));
    }
    if (method == "tools/list")
        co_return success_text(id, tools_list_result());
    if (method == "tools/call")
        co_return co_await call_tool(std::move(state), std::move(*token), id, params);
    co_return reply(jsonrpc_error(id, jsonrpc_codes::method_not_found, "Method not found"));
}

} // namespace vk::mcp
