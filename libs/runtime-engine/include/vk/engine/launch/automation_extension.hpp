#pragma once

// Both ends of automation inside one profile: the copy of the automation extension with the
// pairing nonce built in, and the native-messaging host manifest through which the browser starts
// the host for that extension. The copy lives in the request's cache folder; Chromium on Linux
// reads per-profile host manifests from <user-data-dir>/NativeMessagingHosts/.

#include <vk/core/json.hpp>

#include <array>
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vk::engine {

inline constexpr std::string_view native_host_name = "com.vellumkite.automation";
inline constexpr char const* native_host_manifest_file_name = "com.vellumkite.automation.json";

namespace extension_texts {
inline constexpr std::string_view host_not_installed = "automation native messaging host is not installed";
}

// The extension's files copied unchanged, in copy order; the service worker is handled apart.
inline constexpr std::array<std::string_view, 17> extension_copied_files = { "locator.js", "recording.js",
    "recording-background.js", "browser-control.js", "browser-page.js", "script-control.js", "content-collection.js",
    "javascript-step.js", "media-background.js", "media-content.js", "media-page.js", "media-picker.html",
    "media-picker.js", "media-common.js", "media.css", "media-settings.html", "media-settings.js" };

// The extension source folder: VELLUMKITE_AUTOMATION_EXTENSION_PATH when set, else the folder
// recorded at setup, else (debug and test builds only) the source tree's folder. Nothing when
// none applies.
[[nodiscard]] std::optional<std::filesystem::path> automation_extension_source();

// The host program before canonicalisation: VELLUMKITE_AUTOMATION_NATIVE_HOST_PATH when set, else
// the program recorded at setup, else (debug and test builds only) the build tree's host.
[[nodiscard]] std::optional<std::filesystem::path> native_host_program();

// The rewritten extension manifest: "background"."service_worker" names the nonce's worker file
// and "version" is "1.A.B.C" from the clock and the nonce. Compact, keys in byte order.
[[nodiscard]] std::expected<std::string, std::string> rewrite_extension_manifest(
    std::string_view manifest_text, std::string_view nonce, std::chrono::system_clock::time_point now);

// "service-worker-<hex SHA-256 of the nonce>.js".
[[nodiscard]] std::string nonce_worker_file_name(std::string_view nonce);

// Copies the extension from `source` into `cache_path`/automation-extension with `nonce` built in
// and returns the copy folder's canonical path. Folders created here are 0700, files 0600: the
// copy holds the nonce. Files of earlier copies stay. Errors are texts.
[[nodiscard]] std::expected<std::filesystem::path, std::string> prepare_automation_extension(
    std::filesystem::path const& source, std::filesystem::path const& cache_path, std::string_view nonce);

// The host manifest's bytes for a host at `canonical_host` allowing the extension `extension_id`.
[[nodiscard]] std::string native_host_manifest_text(std::string_view canonical_host, std::string_view extension_id);

// Writes `user_data_path`/NativeMessagingHosts/com.vellumkite.automation.json naming the host's
// canonical path. The host must resolve to an executable regular file. Errors are texts.
[[nodiscard]] std::expected<void, std::string> register_native_host(std::filesystem::path const& user_data_path);

} // namespace vk::engine
