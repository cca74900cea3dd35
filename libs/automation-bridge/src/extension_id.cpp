/*
 * Gives callers the one extension id that VK_AUTOMATION_EXTENSION_ID names.
 */
#include <vk/bridge/automation_bridge.hpp>

namespace vk::bridge {

std::string_view default_extension_id() { return VK_AUTOMATION_EXTENSION_ID; }

} // namespace vk::bridge
