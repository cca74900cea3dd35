#include <vk/mcp/agent_routes.hpp>
#include <vk/mcp/mcp_endpoint.hpp>

namespace vk::mcp {

namespace {

class AgentRoutes final : public RouteHandlers {
public:
    AgentRoutes()
        : m_unavailable(unavailable_route_handlers())
    {
    }

    asio::awaitable<HttpResponse> handle_mcp(std::shared_ptr<GatewayState> state, HttpRequest request) override
    {
        return handle_mcp_request(std::move(state), std::move(request));
    }

    // The HTTP JSON API is not served yet: 503 like a build without endpoints.
    asio::awaitable<HttpResponse> handle_api(
        std::shared_ptr<GatewayState> state, HttpRequest request, std::string path) override
    {
        return m_unavailable->handle_api(std::move(state), std::move(request), std::move(path));
    }

private:
    std::shared_ptr<RouteHandlers> m_unavailable;
};

} // namespace

std::shared_ptr<RouteHandlers> agent_route_handlers()
{
    return std::make_shared<AgentRoutes>();
}

} // namespace vk::mcp
