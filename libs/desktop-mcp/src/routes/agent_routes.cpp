/*
 * Connects the server's RouteHandlers interface to the MCP endpoint and the HTTP API, with each
 * override forwarding to a free function and deciding nothing itself.
 */
#include <vk/mcp/agent_routes.hpp>
#include <vk/mcp/http_api.hpp>
#include <vk/mcp/mcp_endpoint.hpp>

namespace vk::mcp {

namespace {

class AgentRoutes final : public RouteHandlers {
public:
    std::optional<HttpResponse> refuse_mcp_head(GatewayState const& state, HttpRequest const& head) const override
    {
        // The mcp:: qualifier is needed: the member hides the free function of the same name, so
        // an unqualified call would recurse endlessly.
        return mcp::refuse_mcp_head(state, head);
    }

    std::optional<HttpResponse> refuse_api_head(
        GatewayState const& state, HttpRequest const& head, std::string_view path) const override
    {
        return mcp::refuse_api_head(state, head, path);
    }

    asio::awaitable<HttpResponse> handle_mcp(std::shared_ptr<GatewayState> state, HttpRequest request) override
    {
        return handle_mcp_request(std::move(state), std::move(request));
    }

    asio::awaitable<HttpResponse> handle_api(
        std::shared_ptr<GatewayState> state, HttpRequest request, std::string path) override
    {
        return handle_api_request(std::move(state), std::move(request), std::move(path));
    }
};

} // namespace

std::shared_ptr<RouteHandlers> agent_route_handlers()
{
    // The object has no data members, so connections can share it.
    return std::make_shared<AgentRoutes>();
}

} // namespace vk::mcp
