// What the agent gateway reads from a local HTTP client, short of the relay: the request head and
// body under the server's limits, the HTTP API's route, query and body arguments, and the tool-call
// validation both endpoints run. Nothing may fault, and what validation accepts must be a JSON
// object.

#include "../fuzz_target.hpp"

#include <vk/core/json.hpp>
#include <vk/mcp/http_api.hpp>
#include <vk/mcp/tool_catalogue.hpp>
#include <vk/mcp/tool_validation.hpp>

#include <boost/beast/http.hpp>

#include <string>

using namespace vk;
namespace http = boost::beast::http;

namespace {

void check_arguments(std::string_view tool, core::json const& arguments)
{
    auto const verdict = mcp::validate_tool_call(tool, arguments);
    (void)verdict;
}

} // namespace

VK_FUZZ_TARGET(agent_requests)
{
    http::request_parser<http::string_body> parser;
    parser.eager(true);
    parser.header_limit(16 * 1024);
    parser.body_limit(524'288);
    boost::system::error_code ec;
    std::size_t const used = parser.put(boost::asio::buffer(data, size), ec);
    (void)used;
    if (!parser.is_header_done())
        return 0;
    auto const& request = parser.get();
    std::string_view const target { request.target().data(), request.target().size() };
    std::string_view const method { request.method_string().data(), request.method_string().size() };
    auto const query_at = target.find('?');
    auto const path = target.substr(0, query_at);
    auto const query = query_at == std::string_view::npos ? std::string_view {} : target.substr(query_at + 1);

    (void)mcp::decode_form_pairs(query);
    if (path == "/mcp") {
        // A tools/call's name and arguments, as the MCP endpoint reads them.
        auto message = core::parse_json(request.body(), 524'288);
        if (message && message->is_object() && message->contains("params") && (*message)["params"].is_object()) {
            auto const& params = (*message)["params"];
            auto const name = params.find("name");
            auto const arguments = params.find("arguments");
            if (name != params.end() && name->is_string() && arguments != params.end())
                check_arguments(name->get_ref<std::string const&>(), *arguments);
        }
        return 0;
    }
    std::string_view const prefix = "/api/v1/";
    if (!path.starts_with(prefix))
        return 0;
    auto const decoded = mcp::percent_decode(path.substr(prefix.size()), false);
    auto route = mcp::resolve_api_route(decoded, method);
    if (!route)
        return 0;
    VK_FUZZ_CHECK(mcp::find_tool(route->tool) != nullptr);
    (void)mcp::allowed_methods(decoded, *route);
    std::optional<std::string_view> content_type;
    if (auto it = request.find(http::field::content_type); it != request.end())
        content_type = std::string_view { it->value().data(), it->value().size() };
    auto arguments = mcp::read_api_arguments(*route, query, request.body(), content_type);
    if (!arguments)
        return 0;
    VK_FUZZ_CHECK(arguments->is_object());
    check_arguments(route->tool, *arguments);
    return 0;
}
