#pragma once

// One start request turned into a running browser: the first page is checked, the profile is
// prepared on disk (folders, "Preferences", the fingerprint file and, with automation, the
// extension copy and host manifest), the command line is assembled and the process started.
// Everything here is synchronous file work on the caller's thread.

#include <vk/engine/error.hpp>
#include <vk/engine/types.hpp>

#include <vk/core/json.hpp>
#include <vk/core/process.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk::engine {

enum class LaunchMode : std::uint8_t {
    Window, // a visible window with the start page
    Headless, // the same without a window
    CookieTransfer, // headless, DevTools over inherited descriptors 3 and 4, no extensions, no network
};

namespace launch_texts {
inline constexpr std::string_view invalid_authorization_url = "invalid platform authorization URL";
inline constexpr std::string_view invalid_startup_url = "invalid platform startup URL";
inline constexpr std::string_view invalid_bootstrap_url = "invalid automation bootstrap URL";
inline constexpr std::string_view branded_browser = "Google Chrome no longer supports loading an unpacked extension by "
                                                    "launch flag; use a compatible Chromium or the formal browser";
inline constexpr std::string_view extension_not_installed = "automation extension is not installed";
inline constexpr std::string_view browser_extension_not_installed = "browser extension is not installed: ";
inline constexpr std::string_view gateway_unavailable = "local proxy gateway is unavailable";
} // namespace launch_texts

// What is started: standard streams on /dev/null, our environment and working folder, its own
// process group. The Child that spawning returns kills the browser when it is destroyed.
struct BrowserCommand {
    std::filesystem::path program;
    std::vector<std::string> arguments;
    // Headless browsers end with the program, however it ends: nobody could see or close one left
    // behind, and it would hold its profile. A window is the user's and stays.
    bool ends_with_program = false;

    [[nodiscard]] core::ProcessOptions process_options() const;
};

// The page a window or headless browser opens first: an allowed authorization page, else the
// trimmed start-up URL (an http or https page), each as the URL parser serialises it, else
// "about:blank". Errors are the two refusal texts.
[[nodiscard]] std::expected<std::string, std::string_view> choose_start_url(StartAccountRequest const& request);

// The profile's "Preferences" document after setting the download folder and switching off the
// password manager and autofill: `existing` kept where it is a JSON object, compact, keys in byte
// order. Text that is not a JSON object counts as an empty document.
[[nodiscard]] std::string merge_preferences(std::string_view existing, std::string_view download_path);

// Whether the executable is a branded Google Chrome, which ignores --load-extension.
[[nodiscard]] bool is_branded_chrome(std::filesystem::path const& browser);

// The major version of the pinned browser build for a platform key ("win-x64" → 153).
[[nodiscard]] std::uint32_t chromium_major_version(std::string_view platform_key);
// chromium_major_version("win-x64"), computed once per process.
[[nodiscard]] std::uint32_t pinned_major_version();

// Prepares the profile and assembles the command. Files already written stay on failure.
[[nodiscard]] Result<BrowserCommand> build_browser_command(std::optional<std::filesystem::path> const& browser,
    StartAccountRequest const& request, std::optional<std::string> const& gateway_url, LaunchMode mode);

// The short-lived headless browser of a cookie transfer, unspawned. It serves DevTools over the
// descriptors 3 and 4 the spawn must pass it, and listens on no port.
[[nodiscard]] Result<BrowserCommand> build_cookie_transfer_command(
    std::optional<std::filesystem::path> const& browser, StartAccountRequest const& request);

// Starts a built command. A process that cannot be created is LaunchFailed.
[[nodiscard]] Result<core::Child> spawn_browser(BrowserCommand const& command);

// Builds (headless when the request says so, else a window) and starts the browser. `gateway_url`
// is the local proxy gateway's URL for a proxy connection. Returns as soon as the process exists.
[[nodiscard]] Result<core::Child> launch_browser(std::optional<std::filesystem::path> const& browser,
    StartAccountRequest const& request, std::optional<std::string> const& gateway_url);

} // namespace vk::engine
