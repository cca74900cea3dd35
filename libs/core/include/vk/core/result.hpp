#pragma once

// Results and errors of the core library. Every fallible function returns a Result; foreign
// failures (errno, std::error_code, OpenSSL, libcurl) are converted once, where they enter.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace vk::core {

enum class ErrorKind : std::uint8_t {
    Io,           // an operating-system call failed
    InvalidInput, // outside data that does not have the required form
    TooLarge,     // a size limit was reached before reading or allocating more
    Timeout,      // a peer or an operation did not answer in time
    Closed,       // the peer or the object was closed
    NotFound,
    Unsafe,       // a path, link or owner that must not be trusted
    Cancelled,
    InUse,        // an address or name that another program holds
};

struct Error {
    ErrorKind kind;
    std::string message; // English; may reach the UI unchanged, so it never holds a secret.
};

template<typename T = void>
using Result = std::expected<T, Error>;

[[nodiscard]] inline std::unexpected<Error> fail(ErrorKind kind, std::string message)
{
    return std::unexpected(Error { kind, std::move(message) });
}

// The system's message for an error code followed by " (os error N)", as the user sees it.
[[nodiscard]] std::string io_error_text(std::error_code ec);
[[nodiscard]] std::string io_error_text(int errno_value);

// An Io error whose message is `context` + ": " + io_error_text(...).
[[nodiscard]] Error from_errno(std::string_view context, int errno_value);
[[nodiscard]] Error from_error_code(std::string_view context, std::error_code ec);

} // namespace vk::core

// Propagates the error of a Result in plain (non-coroutine) functions. Inside coroutines spell the
// check out: g++ 12 miscompiles a statement-expression that contains co_await.
#define VK_TRY(expr)                                                                               \
    __extension__({                                                                                \
        auto&& vk_try_result_ = (expr);                                                            \
        if (!vk_try_result_) [[unlikely]]                                                          \
            return std::unexpected(std::move(vk_try_result_).error());                             \
        std::move(vk_try_result_).value();                                                         \
    })
