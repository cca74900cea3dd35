#pragma once

#include "desktop/shell_control.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace vk::desktop {

// What a command body may reach of the application: its folders and the window shell's controls.
// Bodies never reach GTK directly.
struct AppHandle {
    std::filesystem::path data_dir;       // application data ("accounts", "recordings", ...)
    std::filesystem::path local_data_dir; // "desktop-updates", the web view's storage
    std::filesystem::path resource_dir;   // "browser-runtime", "automation-extension"
    // Set by the program before the first call; empty in tests that do not need it.
    std::shared_ptr<ShellControl> shell = {};
};

// The web view that made a call, when it is a window.
struct WindowHandle {
    std::string label;
};

} // namespace vk::desktop
