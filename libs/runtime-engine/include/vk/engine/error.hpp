#pragma once

// The engine's error value. Runtime operations fail with an Error whose message is the kind's fixed
// English text, followed by a detail for the last four kinds; the command layer maps the kind to
// its error code. Operations whose failures are user-facing message texts of their own (the
// profile archive) return a MessageResult instead.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vk::engine {

enum class ErrorKind : std::uint8_t {
    AlreadyRunning,
    NotRunning,
    NotConfigured,
    ProxyUnavailable, // with detail
    LaunchFailed,     // with detail
    StopFailed,       // with detail
    CookieSyncFailed, // with detail
};

struct Error {
    ErrorKind kind;
    std::string message; // English; reaches the UI unchanged, so it never holds a secret.
};

template<typename T = void>
using Result = std::expected<T, Error>;

// A failure that is already the text the user reads, passed on unchanged by the caller.
template<typename T = void>
using MessageResult = std::expected<T, std::string>;

// The kind's fixed text; for the kinds that carry a detail, the text ends in ": " and the detail
// follows unchanged. A detail given to one of the first three kinds is ignored.
[[nodiscard]] Error make_error(ErrorKind kind, std::string_view detail = {});

[[nodiscard]] inline std::unexpected<Error> fail(ErrorKind kind, std::string_view detail = {})
{
    return std::unexpected(make_error(kind, detail));
}

// The command error code of each kind, e.g. "ACCOUNT_ALREADY_RUNNING".
[[nodiscard]] std::string_view error_code(ErrorKind kind);

} // namespace vk::engine
