#pragma once

// Stand-in for libs/desktop-mcp (vk::mcp): the gateway handle and the one record the command layer
// reads. The gateway library replaces this file.

#include <vk/core/json.hpp>
#include <vk/core/result.hpp>

#include <string>

namespace vk::mcp {

struct GatewayState { };

struct Identity {
    std::string user_id;
    std::string organization_id;
};

[[nodiscard]] inline core::Result<Identity> read_identity(core::json const& value)
{
    core::RecordReader reader { value, "identity" };
    Identity identity;
    identity.user_id = reader.string("userId");
    identity.organization_id = reader.string("organizationId");
    if (auto done = reader.finish(); !done)
        return std::unexpected(done.error());
    return identity;
}

} // namespace vk::mcp
