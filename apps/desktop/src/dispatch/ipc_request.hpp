#pragma once

// The gate in front of the dispatcher for calls that arrive over the app scheme. A frame of
// another origin reaches the scheme handler too (no preflight is made for custom schemes), so each
// request is judged here, on facts the page cannot forge, before any command runs.

#include <optional>
#include <string>
#include <string_view>

namespace vk::desktop {

inline constexpr std::string_view app_scheme = "vellumkite-app";
inline constexpr std::string_view app_host = "app";
inline constexpr std::string_view app_origin = "vellumkite-app://app";
inline constexpr std::string_view app_start_url = "vellumkite-app://app/index.html";
// Commands are POSTs to this path followed by the command name.
inline constexpr std::string_view ipc_path_prefix = "/__vellumkite/ipc/";
// Only fetch and XHR can set a header of their own; forms, images, beacons and scripts cannot.
inline constexpr std::string_view ipc_marker_header = "X-VellumKite-IPC";

struct IpcRequest {
    std::string_view method;
    std::string_view path;                  // the request URI's path
    std::optional<std::string_view> origin; // the Origin header, when sent
    bool has_marker = false;
    bool from_main_window = false;          // the request's web view is window "main"'s
    std::string_view top_level_uri;         // what that web view's top-level document shows
};

// The origin of a URI ("scheme://host[:port]"), or nothing for a URI without "://".
[[nodiscard]] std::optional<std::string> origin_of(std::string_view uri);

// True for the reserved path, whatever the rest of the request looks like.
[[nodiscard]] bool is_ipc_path(std::string_view path);

// The command name to dispatch, or the plain text that refuses the request.
struct IpcVerdict {
    std::optional<std::string> command;
    std::string refusal;
};
[[nodiscard]] IpcVerdict judge_ipc_request(IpcRequest const& request);

} // namespace vk::desktop
