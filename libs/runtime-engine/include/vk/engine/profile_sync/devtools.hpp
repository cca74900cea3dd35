#pragma once

// Cookie transfer over the browser's DevTools protocol: the connection over the descriptors the
// browser inherits (--remote-debugging-pipe: it reads requests from its descriptor 3 and writes
// replies to its descriptor 4, each message one JSON text ended by a NUL byte; nothing listens, so
// no other local user can reach it), one protocol call at a time, the export and import of all
// cookies, and the cookie file "vellumkite-cookies.json" the profile archive carries.
//
// Failures are English texts; the callers turn them into CookieSyncFailed. None of them quotes a
// cookie: a JSON parse failure names its kind and offset only.

#include <vk/engine/error.hpp>

#include <vk/core/async_common.hpp>
#include <vk/core/files.hpp>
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
// How long a browser that closed its end of the connection gets to finish exiting, so its exit
// status can be reported.
inline constexpr std::chrono::seconds exit_report_wait { 2 };
inline constexpr std::string_view cookie_file_name = "vellumkite-cookies.json";
} // namespace devtools_defaults

// The pipe's framing: every message is one text ended by a NUL byte. Bytes go in as they arrive;
// whole messages come out in order, without their NUL.
class DevToolsMessageReader {
public:
    explicit DevToolsMessageReader(std::size_t max_message_bytes = devtools_defaults::max_message_bytes)
        : m_max_message_bytes(max_message_bytes)
    {
    }

    void append(std::string_view bytes) { m_buffer.append(bytes); }

    // The next whole message, or none while its end has not arrived. Fails with "a message exceeds
    // <max> bytes" once a message is longer than the maximum, ended or not: the framing is then
    // lost, and the connection with it.
    [[nodiscard]] MessageResult<std::optional<std::string>> next();

private:
    std::string m_buffer; // bytes after the last message taken
    std::size_t m_searched = 0; // leading bytes of m_buffer known to hold no NUL
    std::size_t m_max_message_bytes;
};

// One DevTools connection to a browser, with its call counter (ids start at 1).
class DevToolsConnection {
public:
    DevToolsConnection(DevToolsConnection&&) noexcept;
    DevToolsConnection& operator=(DevToolsConnection&&) noexcept;
    ~DevToolsConnection();

    // Our end of a connected stream socket whose other end the browser holds as its descriptors 3
    // and 4. Incoming messages are capped at `max_message_bytes` (64 MiB for a transfer).
    [[nodiscard]] static DevToolsConnection over_socket(asio::any_io_executor executor, core::UniqueFd socket,
        std::size_t max_message_bytes = devtools_defaults::max_message_bytes);

    // Whether the connection has ended: the browser closed its end (a call failed with "browser
    // closed the debugging connection"), or a message too long, a read or a write failed, which
    // ends it on our side. A call on an ended connection fails at once.
    [[nodiscard]] bool closed() const;
    // Whether it was the browser that ended it.
    [[nodiscard]] bool closed_by_browser() const;

    struct State;

private:
    friend asio::awaitable<MessageResult<core::json>> cdp_call(
        DevToolsConnection& connection, std::string method, core::json params);
    explicit DevToolsConnection(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

// Sends {"id","method","params"} and reads until the reply with that id: protocol events, replies
// to other ids and texts that are not JSON objects are skipped. A reply with an "error"
// member (whatever its value, null included) fails with "<method>: <error as compact JSON>", and
// leaves the connection open; every other failure ends it.
[[nodiscard]] asio::awaitable<MessageResult<core::json>> cdp_call(
    DevToolsConnection& connection, std::string method, core::json params);

// Storage.getCookies, then always Browser.close. The "cookies" array of the reply. A browser that
// ended before it answered fails with "headless browser exited with <exit code>".
[[nodiscard]] asio::awaitable<MessageResult<core::json>> export_cookies(
    DevToolsConnection& connection, core::Child& child);

// Storage.setCookies with every cookie at once; when the browser refuses that, each cookie alone
// (single refusals are not reported); then Browser.close. The import fails when the connection
// ends before Browser.close is answered: the browser may not have stored what it was sent. A
// browser that ended it fails the import with "headless browser exited with <exit code>" where its
// exit status comes in time, any other end with the failed call's text. When the batch and every
// single cookie were refused, the import fails with "Storage.setCookies: the browser refused every
// cookie" (after Browser.close). Whether the browser then stores what it took is told by its exit
// (run_cookie_transfer_browser with TransferEnd::CleanExit).
[[nodiscard]] asio::awaitable<MessageResult<>> import_cookies(
    DevToolsConnection& connection, core::Child& child, std::vector<core::json> cookies);

// The Storage.setCookies parameter for one exported cookie, or none when it cannot be imported
// (not an object, an opaque partition, a name or domain that is not a text).
[[nodiscard]] std::optional<core::json> cookie_to_set_param(core::json const& cookie);

// The cookie file's text: {"cookies":[...],"version":1}, compact, keys sorted.
[[nodiscard]] std::string cookie_export_file_text(core::json const& cookies);

// Reads a cookie file into set-cookie parameters. CookieSyncFailed with the parser's text, or with
// "cookie snapshot is invalid" when "cookies" is not an array.
[[nodiscard]] Result<std::vector<core::json>> read_cookie_snapshot(std::string_view bytes);

} // namespace vk::engine
