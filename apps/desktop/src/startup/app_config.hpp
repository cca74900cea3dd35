#pragma once

// The configuration compiled into the program. The shell takes it as one read-only record at
// start-up; nothing changes it while the program runs.

#include "startup/web_assets.hpp"
#include "updater/semver.hpp"

#include <vk/core/json.hpp>
#include <vk/core/result.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vk::desktop {

namespace config {
inline constexpr std::string_view product_name = "Vellum Kite";
inline constexpr std::string_view main_binary_name = "Vellum Kite";
inline constexpr std::string_view version = "0.1.24";
inline constexpr std::string_view identifier = "com.vellumkite.desktop";
inline constexpr std::string_view description = "VellumKite desktop shell";
inline constexpr std::string_view package_name = "vellumkite-desktop";
inline constexpr std::string_view deep_link_scheme = "vellumkite";
inline constexpr std::string_view dev_url = "http://localhost:1420/";
inline constexpr std::string_view frontend_dist = "../dist";
inline constexpr std::string_view bundle_icon = "../../../.vellumkite/desktop-icons/icon.ico";
inline constexpr std::string_view bundle_external_bin = "binaries/vellumkite-automation-native-host";
} // namespace config

// The single window entry. Sizes are logical pixels.
struct WindowConfig {
    std::string label = "main";
    bool create = false; // setup creates it, exactly once, with the download hook attached
    std::string url = "index.html";
    std::string title = "Vellum Kite";
    double width = 1440;
    double height = 900;
    double min_width = 1100;
    double min_height = 720;
    bool drag_drop_enabled = false; // dragged files reach the page as drag-and-drop events
    bool center = false;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool decorations = true;
    bool shadow = true;
    bool visible = true;
    bool focus = true;
    bool focusable = true;
    bool fullscreen = false;
    bool maximized = false;
    bool transparent = false;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool skip_taskbar = false;
    bool content_protected = false;
    bool zoom_hotkeys_enabled = false;
    bool incognito = false; // the web view keeps its storage in the local data folder
    bool use_https_scheme = false;
    bool browser_extensions_enabled = false;
    bool javascript_disabled = false;
};

struct BundleConfig {
    bool active = true;
    std::vector<std::string> icons;
    std::vector<std::string> external_bins;
};

struct AppConfig {
    std::string product_name;
    std::string main_binary_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    std::string csp; // the shell adds script-src per page
    std::string dev_url;
    std::string frontend_dist;
    BundleConfig bundle;
    core::ordered_json plugins; // plugin name → its settings
};

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct AppContext {
    AppConfig config;
    PackageInfo package;
    WebAssetTable assets;
};

// The platform server's host, as built in (connect-src and the update check's API base).
[[nodiscard]] std::string_view platform_host();
// The updater's minisign public key (base64 of the key file); empty: no automatic update.
[[nodiscard]] std::string_view updater_public_key();

// The content security policy of the UI for a given platform host.
[[nodiscard]] std::string content_security_policy(std::string_view host);

// Builds the context once; it is read-only afterwards and may be read from any thread.
[[nodiscard]] core::Result<std::shared_ptr<AppContext const>> generate_app_context(WebAssetTable assets);

} // namespace vk::desktop
