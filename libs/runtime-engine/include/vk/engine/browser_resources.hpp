#pragma once

// The automation extension folder and the native-messaging host program found at setup, recorded
// once for the whole process. Launches read them to decide whether a browser gets the extension
// copy and the host manifest.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vk::engine {

// The id Chromium gives the shipped automation extension (fixed by the public key in its manifest).
// The bootstrap page and the one origin the native-messaging host accepts both carry it.
inline constexpr std::string_view automation_extension_id = "hkapnjcgfbmdelioaphkgjncbmdefloi";

struct BrowserResources {
    std::filesystem::path automation_extension_dir;
    std::filesystem::path native_host_path;
    // Another id only for a build whose extension carries another key (the tests' own extension).
    std::string extension_id = std::string(automation_extension_id);
};

// Records the two paths; only the first call has an effect. True when this call recorded them.
bool configure_browser_resources(
    std::filesystem::path automation_extension_dir, std::filesystem::path native_host_path);
bool configure_browser_resources(BrowserResources resources);

// What configure_browser_resources recorded, or nothing.
[[nodiscard]] std::optional<BrowserResources> browser_resources();

// The recorded extension id, else automation_extension_id.
[[nodiscard]] std::string configured_extension_id();

} // namespace vk::engine
