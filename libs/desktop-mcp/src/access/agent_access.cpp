/*
 * Screens a request by its headers: the Host must match, no Origin may be present, and the bearer
 * token must pass the link check. The first failed step decides the refusal, and success returns
 * the token.
 */
#include <vk/mcp/agent_access.hpp>

#include <algorithm>

namespace vk::mcp {

namespace {

// Where char is signed, bytes from 0x80 up are negative, so the lower bound rejects them.
bool is_text_byte(char c)
{
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
}

} // namespace

std::optional<std::string_view> header_text(HttpRequest const& request, std::string_view name)
{
    auto const found = request.find(name);
    if (found == request.end())
        return std::nullopt;
    std::string_view const value = found->value();
    if (!std::ranges::all_of(value, is_text_byte))
        return std::nullopt;
    return value;
}

std::string bearer_token(HttpRequest const& request)
{
    constexpr std::string_view scheme = "Bearer ";
    auto const value = header_text(request, "authorization");
    // The match is case-sensitive: "bearer x" yields an empty token.
    if (!value || !value->starts_with(scheme))
        return {};
    return std::string(value->substr(scheme.size()));
}

std::expected<std::string, AccessRefusal> check_agent_access(GatewayState const& state, HttpRequest const& request)
{
    auto const expected_host = "127.0.0.1:" + std::to_string(state.port());
    auto const host = header_text(request, "host");
    if (!host || *host != expected_host)
        return std::unexpected(AccessRefusal::Forbidden);
    // Presence alone refuses, even with an empty value; header_text would report an Origin with
    // non-ASCII bytes as absent.
    if (request.find("origin") != request.end())
        return std::unexpected(AccessRefusal::Forbidden);
    auto token = bearer_token(request);
    if (!check_link_token(state, token))
        return std::unexpected(AccessRefusal::Unauthorized);
    return token;
}

} // namespace vk::mcp
