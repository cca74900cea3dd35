#pragma once

// Stand-in for libs/automation-bridge (vk::bridge): the managed state the command layer injects.
// The bridge library replaces this file.

namespace vk::bridge {

struct AutomationBridge { };

} // namespace vk::bridge
