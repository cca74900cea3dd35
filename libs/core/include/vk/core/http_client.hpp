#pragma once

// A blocking HTTP(S) client on libcurl. One call sends one request and returns when the reply has
// been read (or the transfer failed); it blocks the calling thread, so async code runs it on the
// blocking pool. Calls are independent and may run on many threads at once.
//
// Fixed choices, whatever the request says:
// - TLS peer and host-name verification are always on. An extra CA given with the request is added
//   to the default trust (the system bundle), never in its place.
// - Only http and https are spoken, also across redirects.
// - Proxies are used only when the request names one: proxy environment variables never apply.
// - Header names must be HTTP tokens and header values must not hold CR, LF or NUL; a request that
//   breaks either is refused before anything is sent, so a value can never smuggle in a header.
// - Error texts never contain the query string of the URL or a header value (pre-signed URLs and
//   bearer tokens are secrets).

#include <vk/core/result.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vk::core::http {

struct Header {
    std::string name;
    std::string value;
};

namespace defaults {
inline constexpr std::size_t max_response_bytes = 1024 * 1024;
inline constexpr std::chrono::milliseconds timeout { std::chrono::seconds(120) };
inline constexpr std::chrono::milliseconds connect_timeout { std::chrono::seconds(30) };
} // namespace defaults

// Fills `buffer` with the next bytes of a streamed request body; returns the count, 0 at the end.
using BodySource = std::function<Result<std::size_t>(std::span<char> buffer)>;
// Takes the next piece of the reply body. An error stops the transfer and is returned unchanged.
using BodySink = std::function<Result<void>(std::string_view bytes)>;

struct ResponseHead {
    int status = 0;
    std::vector<Header> headers; // as received, names in their received spelling
};
// Called once with the final reply's status line and headers, before any of its body reaches a
// sink. An error stops the transfer (the body is not read) and is returned unchanged.
using HeadCallback = std::function<Result<void>(ResponseHead const& head)>;

// Transfer progress in bytes; a total is known only when the peer announced it. Returning false
// cancels the transfer (ErrorKind::Cancelled).
using ProgressCallback = std::function<bool(std::uint64_t uploaded, std::optional<std::uint64_t> upload_total,
    std::uint64_t downloaded, std::optional<std::uint64_t> download_total)>;

// One file part of a multipart/form-data body, streamed from `source`. Exactly `size` bytes are
// sent: the source is never asked for more, and a source that ends early fails the transfer with
// ErrorKind::Io ("the body ended before its declared size"). Each call asks for at most
// `chunk_bytes`.
struct FormFilePart {
    std::string name;
    std::string file_name; // escaped by libcurl's form rules: '"', CR and LF as %22, %0D, %0A
    std::string content_type;
    BodySource source;
    std::uint64_t size = 0;
    std::size_t chunk_bytes = 4096;
};

struct Request {
    std::string method = "GET";
    std::string url; // absolute http or https URL
    std::vector<Header> headers;

    // The body: nothing, bytes in memory, or a stream (with its size when known; without one the
    // body is sent chunked). A body for a method without one (GET) is sent as given.
    std::optional<std::string> body;
    BodySource body_source;
    std::optional<std::uint64_t> body_source_size;
    // A multipart/form-data body of one file part (the boundary and part headers are libcurl's).
    std::optional<FormFilePart> form_file;

    // Without a sink the reply body is collected in memory, refused (TooLarge) past the cap.
    std::size_t max_response_bytes = defaults::max_response_bytes;
    BodySink response_sink;
    HeadCallback on_head;
    ProgressCallback progress;

    // The whole exchange, from connecting to the last byte of the reply body.
    std::chrono::milliseconds timeout = defaults::timeout;
    std::chrono::milliseconds connect_timeout = defaults::connect_timeout;
    // A stop request ends the transfer wherever it is, within about 100 ms, with
    // ErrorKind::Cancelled ("HTTP request stopped"); the connection is closed, not reused. On a
    // Runtime's blocking pool, stopping the Runtime does the same (core::blocking_stop()).
    std::stop_token stop;
    // 0: a redirect reaches the caller as the reply it is. Otherwise at most this many are followed.
    unsigned max_redirects = 0;
    // PEM certificates trusted in addition to the system's default roots.
    std::optional<std::string> extra_ca_pem;
    // A proxy URL ("http://host:port", "socks5h://host:port"); none means a direct connection.
    std::optional<std::string> proxy;
};

struct Response {
    int status = 0;
    std::vector<Header> headers;
    std::string body; // empty when a sink took the body

    // The first header of that name, compared ignoring ASCII case.
    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

// Sends the request and reads the reply. Any status is a reply; only failures to build, send or
// read are errors: InvalidInput (refused before sending), Timeout, TooLarge (body cap), Cancelled
// (progress callback), Io (connection, TLS, protocol), or the error of a callback unchanged.
// Error texts start with "HTTP request failed: " before a reply head arrived, and with
// "error reading response body: " after.
[[nodiscard]] Result<Response> send(Request const& request);

// Whether `pem` holds at least one certificate and nothing but certificates in PEM form.
[[nodiscard]] Result<void> check_pem_certificates(std::string_view pem);

// The standard reason phrase of a status code ("Not Found"), empty for a code without one.
[[nodiscard]] std::string_view reason_phrase(int status);

// True for an HTTP token (RFC 9110 5.6.2), the form of a method and of a header name.
[[nodiscard]] bool is_token(std::string_view text);

// True for a header name that is an HTTP token, and for a value without CR, LF or NUL.
[[nodiscard]] bool is_valid_header_name(std::string_view name);
[[nodiscard]] bool is_valid_header_value(std::string_view value);

// The parts of an absolute URL that callers check before sending to it.
struct UrlParts {
    std::string scheme; // lower-case
    std::string user;
    std::string password;
    std::string host;
};
// Parses an absolute URL (RFC 3986 with the usual browser leniencies of libcurl). The error text
// never quotes the URL.
[[nodiscard]] Result<UrlParts> parse_url(std::string_view url);

} // namespace vk::core::http
