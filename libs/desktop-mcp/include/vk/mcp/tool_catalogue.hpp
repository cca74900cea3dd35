#pragma once

// The catalogue of the 29 agent tools. Both agent endpoints list and check calls against it; the
// web UI carries the tools out.
//
// A descriptor is a JSON object {"annotations" (on some tools), "description", "inputSchema",
// "name"}; every input schema is {"additionalProperties": false, "properties", "required" (on
// most tools), "type": "object"}. Objects are core::json, so they are written with sorted keys;
// lists ("required", "enum", the catalogue itself) keep their order.

#include <vk/core/json.hpp>

#include <string>
#include <string_view>

namespace vk::mcp {

inline constexpr std::size_t tool_count = 29;

// A new list of the 29 descriptors: the account, session and browser tools, then the automation
// tools, then the content and media tools. The caller owns it.
[[nodiscard]] core::json build_tool_catalogue();
// The eight automation tools and the eight content tools, each list in its fixed order.
[[nodiscard]] core::json build_automation_tools();
[[nodiscard]] core::json build_content_tools();

// One catalogue shared by every request, built on first use and never changed afterwards; safe to
// read from any thread. Prefer these over building the list per request.
[[nodiscard]] core::json const& tool_catalogue();
// The descriptor named exactly `name`, or nullptr.
[[nodiscard]] core::json const* find_tool(std::string_view name);
// The compact text of the whole list (what `tools/list` answers under "tools"), made once.
[[nodiscard]] std::string const& tool_catalogue_text();

} // namespace vk::mcp
