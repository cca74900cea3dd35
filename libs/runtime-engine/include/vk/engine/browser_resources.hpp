#pragma once

// The automation extension folder and the native-messaging host program found at setup, recorded
// once for the whole process. Launches read them to decide whether a browser gets the extension
// copy and the host manifest.

#include <filesystem>
#include <optional>

namespace vk::engine {

struct BrowserResources {
    std::filesystem::path automation_extension_dir;
    std::filesystem::path native_host_path;
};

// Records the two paths; only the first call has an effect. True when this call recorded them.
bool configure_browser_resources(std::filesystem::path automation_extension_dir, std::filesystem::path native_host_path);

// What configure_browser_resources recorded, or nothing.
[[nodiscard]] std::optional<BrowserResources> browser_resources();

} // namespace vk::engine
