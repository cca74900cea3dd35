#pragma once

#include <string>

namespace vk::mcp::detail {

// A random UUID version 4 in the lower-case hyphenated form.
[[nodiscard]] std::string new_uuid_v4();

} // namespace vk::mcp::detail
