#pragma once

#include <vk/engine/error.hpp>

#include <vk/core/json.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace vk::desktop {

// The error body of the engine, profile-sync and automation commands. The UI shows only the
// message; the code is a stable constant.
struct CommandError {
    std::string code;
    std::string message;
};

// A body that fails with a CommandError object.
template<typename T = void>
using CommandResult = std::expected<T, CommandError>;

namespace codes {
inline constexpr std::string_view account_already_running = "ACCOUNT_ALREADY_RUNNING";
inline constexpr std::string_view account_not_running = "ACCOUNT_NOT_RUNNING";
inline constexpr std::string_view browser_not_configured = "BROWSER_NOT_CONFIGURED";
inline constexpr std::string_view proxy_unavailable = "PROXY_UNAVAILABLE";
inline constexpr std::string_view browser_launch_failed = "BROWSER_LAUNCH_FAILED";
inline constexpr std::string_view browser_stop_failed = "BROWSER_STOP_FAILED";
inline constexpr std::string_view cookie_sync_failed = "COOKIE_SYNC_FAILED";
inline constexpr std::string_view user_data_sync_failed = "USER_DATA_SYNC_FAILED";
inline constexpr std::string_view browser_extension_failed = "BROWSER_EXTENSION_FAILED";
inline constexpr std::string_view automation_session_not_running = "AUTOMATION_SESSION_NOT_RUNNING";
inline constexpr std::string_view automation_command_failed = "AUTOMATION_COMMAND_FAILED";
inline constexpr std::string_view automation_pairing_failed = "AUTOMATION_PAIRING_FAILED";
inline constexpr std::string_view media_connection_failed = "MEDIA_CONNECTION_FAILED";
inline constexpr std::string_view recording_error = "RECORDING_ERROR";
inline constexpr std::string_view automation_evidence_invalid = "AUTOMATION_EVIDENCE_INVALID";
inline constexpr std::string_view automation_evidence_io = "AUTOMATION_EVIDENCE_IO";
} // namespace codes

// The rejection value {"code": ..., "message": ...}, code first. Should the object not be built,
// the rejection is a JSON string describing why.
[[nodiscard]] core::ordered_json command_error_to_invoke_error(CommandError error);

// The engine's error kind picks the code; its display text is the message.
[[nodiscard]] CommandError runtime_error_to_command_error(engine::Error error);

} // namespace vk::desktop
