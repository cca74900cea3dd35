#pragma once

// Cookie transfer over the browser's DevTools protocol: finding the browser-level WebSocket
// endpoint through the "DevToolsActivePort" file, one protocol call at a time, the export and
// import of all cookies, and the cookie file "vellumkite-cookies.json" the profile archive carries.
//
// Failures are English texts; the callers turn them into CookieSyncFailed. None of them quotes a
// cookie: a JSON parse failure names its kind and offset only.

#include <vk/engine/error.hpp>

#include <vk/core/async_common.hpp>
#include <vk/core/json.hpp>
#include <vk/core/process.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk::engine {

namespace devtools_defaults {
// A profile's whole cookie jar comes back in one message; real jars stay far below this.
inline constexpr std::size_t max_message_bytes = 64 * 1024 * 1024;
inline constexpr std::chrono::milliseconds port_file_poll { 50 };
inline constexpr std::chrono::seconds connect_timeout { 10 };
inline constexpr std::string_view port_file_name = "DevToolsActivePort";
inline constexpr std::string_view cookie_file_name = "vellumkite-cookies.json";
} // namespace devtools_defaults

// "ws://127.0.0.1:<port><path>" from a complete port file: a port line of ASCII digits (one
// optional "+", at most 65535) and a path line beginning "/devtools/browser/" without blanks or
// control characters. Lines end at "\n" with one "\r" before it dropped. None while incomplete.
[[nodiscard]] std::optional<std::string> devtools_url_from_port_file(std::string_view text);

// Polls the port file every 50 ms until it is complete, or fails with "headless browser exited
// with <exit code>" once the browser has ended without one. The file is read before the process
// is asked, so a complete file wins over an exit. No time limit of its own.
[[nodiscard]] asio::awaitable<MessageResult<std::string>> wait_devtools_websocket(
    std::filesystem::path port_file, core::Child& child);

// One WebSocket connection to the browser endpoint, with its call counter (ids start at 1).
class DevToolsConnection {
public:
    DevToolsConnection(DevToolsConnection&&) noexcept;
    DevToolsConnection& operator=(DevToolsConnection&&) noexcept;
    ~DevToolsConnection();

    // Opens "ws://127.0.0.1:<port><path>". No Origin header is sent (the browser refuses foreign
    // origins); incoming messages are capped at 64 MiB. Failures read "debugging connection: ...".
    [[nodiscard]] static asio::awaitable<MessageResult<DevToolsConnection>> open(std::string url);

    struct State;

private:
    friend asio::awaitable<MessageResult<core::json>> cdp_call(
        DevToolsConnection& connection, std::string method, core::json params);
    explicit DevToolsConnection(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

// Sends {"id","method","params"} and reads until the reply with that id: protocol events, replies
// to other ids, binary frames and texts that are not JSON are skipped. A reply with an "error"
// member (whatever its value, null included) fails with "<method>: <error as compact JSON>".
[[nodiscard]] asio::awaitable<MessageResult<core::json>> cdp_call(
    DevToolsConnection& connection, std::string method, core::json params);

// Storage.getCookies, then always Browser.close. The "cookies" array of the reply.
[[nodiscard]] asio::awaitable<MessageResult<core::json>> export_cookies(
    std::filesystem::path port_file, core::Child& child);

// Storage.setCookies with every cookie at once; when that fails, each cookie alone (refusals are
// not reported); then Browser.close. Only finding and opening the endpoint can fail.
[[nodiscard]] asio::awaitable<MessageResult<>> import_cookies(
    std::filesystem::path port_file, core::Child& child, std::vector<core::json> cookies);

// The Storage.setCookies parameter for one exported cookie, or none when it cannot be imported
// (not an object, an opaque partition, a name or domain that is not a text).
[[nodiscard]] std::optional<core::json> cookie_to_set_param(core::json const& cookie);

// The cookie file's text: {"cookies":[...],"version":1}, compact, keys sorted.
[[nodiscard]] std::string cookie_export_file_text(core::json const& cookies);

// Reads a cookie file into set-cookie parameters. CookieSyncFailed with the parser's text, or with
// "cookie snapshot is invalid" when "cookies" is not an array.
[[nodiscard]] Result<std::vector<core::json>> read_cookie_snapshot(std::string_view bytes);

} // namespace vk::engine
