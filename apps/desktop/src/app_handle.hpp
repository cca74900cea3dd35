#pragma once

#include <filesystem>
#include <string>

namespace vk::desktop {

// What a command body may reach of the application: its folders. The window shell extends this
// with its own access once it exists; bodies never reach GTK through it directly.
struct AppHandle {
    std::filesystem::path data_dir;       // application data ("accounts", "recordings", ...)
    std::filesystem::path local_data_dir; // "desktop-updates", the web view's storage
    std::filesystem::path resource_dir;   // "browser-runtime", "automation-extension"
};

// The web view that made a call, when it is a window.
struct WindowHandle {
    std::string label;
};

} // namespace vk::desktop
