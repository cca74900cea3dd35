#pragma once

// The two engine services setup calls that the engine library does not offer yet. The engine's own
// versions replace this file; until then, clean-up only reports a folder it cannot list and
// removes nothing, so a session folder is never lost to an incomplete check.

#include <expected>
#include <filesystem>
#include <string>

namespace vk::engine {

// Succeeds at once when the folder's metadata cannot be read (it does not exist); fails with the
// system's text when it cannot be listed.
[[nodiscard]] std::expected<void, std::string> cleanup_ephemeral_sessions(std::filesystem::path const& folder);

// Records the automation extension folder and native host once for the process; the first pair stays.
void configure_browser_resources(std::filesystem::path extension_dir, std::filesystem::path native_host);

struct BrowserResources {
    std::filesystem::path extension_dir;
    std::filesystem::path native_host;
};
// The recorded pair, or nothing.
[[nodiscard]] BrowserResources const* browser_resources();

} // namespace vk::engine
