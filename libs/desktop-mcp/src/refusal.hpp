#pragma once

// The gateway's commands fail with a plain text for the web UI; this is the one way to say so.

#include <expected>
#include <string>
#include <string_view>

namespace vk::mcp::detail {

using Refusal = std::unexpected<std::string>;

[[nodiscard]] inline Refusal refuse(std::string_view text)
{
    return Refusal(std::string(text));
}

} // namespace vk::mcp::detail
