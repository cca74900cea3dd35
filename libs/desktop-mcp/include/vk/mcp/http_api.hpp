#pragma once

// The HTTP JSON API under "/api/v1/": every catalogue tool as a REST-style route. The path and
// method name the tool, the query (reads) or a JSON object body (writes) carries its arguments,
// and the reply is {"data": ...} or {"error": {"code", "message"[, "observation"]}}.
//
// Everything before the relay is a pure function of the request, so a refusal never takes the
// operation slot and is answered at once, even while a long tool call runs.

#include <vk/core/json.hpp>
#include <vk/mcp/gateway_state.hpp>
#include <vk/mcp/server.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vk::mcp {

inline constexpr std::string_view http_api_document_name = "vellumkite-http-api.md";

// The API document: UTF-8 Markdown with CRLF line endings, sent and saved byte for byte.
[[nodiscard]] std::string_view http_api_document();

// Blocking. Writes the whole document to `path` (replacing its content atomically) and answers the
// path's last component, or the document's own name when that is empty or not UTF-8; a failure is
// "无法保存 HTTP API 文档：" followed by the system's error text.
[[nodiscard]] std::expected<std::string, std::string> write_http_api_doc(std::filesystem::path const& path);

struct ApiRoute {
    std::string_view method; // the one method the route accepts
    std::string_view tool;
    core::json pathArguments = core::json::object();
};

// `path` is the decoded part below "/api/v1/"; the request method only chooses between two tools
// that share a path.
[[nodiscard]] std::optional<ApiRoute> resolve_api_route(std::string_view path, std::string_view method);
// `id_name` is "accountId" or "sessionId"; `rest` the segments after "browser".
[[nodiscard]] std::optional<ApiRoute> resolve_browser_route(
    std::string_view id_name, std::string_view id, std::span<std::string_view const> rest);
// The "allow" header for a request whose method is not the route's.
[[nodiscard]] std::string_view allowed_methods(std::string_view path, ApiRoute const& route);

// The first "content-type" value names application/json (any letter case, parameters allowed).
[[nodiscard]] bool is_json_content_type(std::optional<std::string_view> value);

struct ApiRefusal {
    unsigned status;
    std::string_view code;
    std::string message;
};

enum class BodyFollows : std::uint8_t { No, Yes };

// The checks of read_api_arguments that a request's head already decides, in the same order: a
// body on a GET route, a query on a write route, a body not declared as JSON. `body_follows` is
// No as well when the head leaves it open (a chunked body may be empty).
[[nodiscard]] std::optional<ApiRefusal> refuse_api_payload(ApiRoute const& route, std::string_view raw_query,
    BodyFollows body_follows, std::optional<std::string_view> content_type);

// The tool's arguments from the request: form pairs of the query for GET routes (integer and
// boolean properties parsed as JSON), a JSON object body for the others; then the path arguments,
// which the payload may not repeat. Validation against the catalogue is not part of this.
[[nodiscard]] std::expected<core::json, ApiRefusal> read_api_arguments(ApiRoute const& route,
    std::string_view raw_query, std::string_view body, std::optional<std::string_view> content_type);

// Percent-escapes decoded byte by byte (and '+' read as a space when asked); a '%' not followed by
// two hex digits stays as it is.
[[nodiscard]] std::string percent_decode(std::string_view text, bool plus_is_space);

// The form pairs of a query as the WHATWG URL Standard decodes application/x-www-form-urlencoded.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> decode_form_pairs(std::string_view query);

// The reply for a relayed outcome: 200 {"data"} when it finished, else the error with its
// observation under 409 (desktop_busy), 503 (desktop_unavailable), 504 (unknown_result) or 422.
[[nodiscard]] HttpResponse api_outcome_reply(core::ordered_json const& outcome);
[[nodiscard]] HttpResponse api_error_body(unsigned status, std::string_view code, std::string_view message);

// The handler's checks that a request's head decides, run before its body is read: access,
// "docs" and its method, route, method, and what refuse_api_payload decides (a body follows when
// Content-Length is above 0). The refusal the handler would send, or nothing.
[[nodiscard]] std::optional<HttpResponse> refuse_api_head(
    GatewayState const& state, HttpRequest const& head, std::string_view path);

// The whole handler: access checks, "docs", route, method, arguments, validation, relay, reply.
// `path` is the part below "/api/v1/" as sent (percent-escapes not yet decoded).
[[nodiscard]] asio::awaitable<HttpResponse> handle_api_request(
    std::shared_ptr<GatewayState> state, HttpRequest request, std::string path);

} // namespace vk::mcp
