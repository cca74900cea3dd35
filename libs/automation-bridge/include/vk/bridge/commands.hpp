#pragma once

// The commands of the automation bridge: pairing and node execution, the media relay's session,
// recordings and screenshot evidence. Each returns its result or a CommandError {code, message};
// the desktop's dispatcher turns that into the UI's error body.

#include <vk/bridge/automation_bridge.hpp>
#include <vk/core/async_gate.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace vk::bridge {

struct CommandError {
    std::string code;
    std::string message;
};

template <typename T = void> using CommandResult = std::expected<T, CommandError>;

namespace codes {
inline constexpr std::string_view pairing_failed = "AUTOMATION_PAIRING_FAILED";
inline constexpr std::string_view session_not_running = "AUTOMATION_SESSION_NOT_RUNNING";
inline constexpr std::string_view command_failed = "AUTOMATION_COMMAND_FAILED";
inline constexpr std::string_view media_connection_failed = "MEDIA_CONNECTION_FAILED";
inline constexpr std::string_view recording_error = "RECORDING_ERROR";
inline constexpr std::string_view evidence_invalid = "AUTOMATION_EVIDENCE_INVALID";
inline constexpr std::string_view evidence_io = "AUTOMATION_EVIDENCE_IO";
} // namespace codes

namespace limits {
// An upload node's asset: "dataUrl" texts and the agent's "assetsJson" texts, in UTF-8 bytes.
inline constexpr std::size_t data_url_asset = 30'000'000;
inline constexpr std::size_t assets_json_asset = 140'000'000;
// One "assetChunk" piece; its line stays below the native host's limit unless the text needs
// heavy escaping, which is checked before anything is queued.
inline constexpr std::size_t asset_chunk = 400'000;
} // namespace limits

// What the bridge needs of the browser runtime engine, so that the bridge does not link it.
class RuntimeView {
public:
    virtual ~RuntimeView() = default;
    // Shared by every automation command that must finish before the program leaves.
    virtual core::OperationGate& operation_gate() = 0;
    // Whether the session's browser runs: an account runtime "running" with this session id, or a
    // disposable session whose browser is alive (its idle deadline is pushed forward then; an
    // exited one is removed with its folder).
    virtual asio::awaitable<bool> session_running(std::string session_id) = 0;
    // Whether an account runtime with exactly this account id and session id is "running".
    virtual asio::awaitable<bool> account_session_running(std::string account_id, std::string session_id) = 0;
};

// Writes the port file again and hands out a one-shot nonce for the session.
[[nodiscard]] asio::awaitable<CommandResult<std::string>> prepare_automation_session(
    AutomationBridge& bridge, RuntimeView& runtime, std::string session_id);

// Waits (100 checks, 200 ms apart by default) until an extension has paired for the session.
[[nodiscard]] asio::awaitable<CommandResult<>> wait_automation_session(
    AutomationBridge& bridge, std::string session_id);

// Streams an upload node's asset in pieces, sends "execute" and waits for the matching "result".
// Errors are the texts the UI shows.
[[nodiscard]] asio::awaitable<core::Result<json>> execute_bridge_command(std::shared_ptr<AutomationBridge> bridge,
    std::string session_id, std::string command_id, json node, std::string deadline_at);

[[nodiscard]] asio::awaitable<CommandResult<json>> execute_automation_node(std::shared_ptr<AutomationBridge> bridge,
    RuntimeView& runtime, std::string session_id, std::string command_id, json node, std::string deadline_at);

// The media relay's session. The token never appears in an error text or a report.
[[nodiscard]] CommandResult<> configure_media_session(
    AutomationBridge& bridge, std::string session_id, std::string api_base_url, std::string auth_token);
// Also drops the session's recording store: the UI clears a session when its browser has stopped.
[[nodiscard]] asio::awaitable<void> clear_media_session(AutomationBridge& bridge, std::string session_id);

// Recordings live below <data_dir>/recordings/<organisation>/<user>/.
[[nodiscard]] asio::awaitable<CommandResult<std::string>> arm_automation_recording(
    std::shared_ptr<AutomationBridge> bridge, RuntimeView& runtime, std::filesystem::path data_dir,
    std::string account_id, std::string session_id, std::string organization_id, std::string user_id, std::string name,
    std::string platform);
[[nodiscard]] CommandResult<json> list_local_automation_recordings(std::filesystem::path const& data_dir,
    std::string const& organization_id, std::string const& user_id, std::string const& account_id);
[[nodiscard]] CommandResult<> delete_local_automation_recording(std::filesystem::path const& data_dir,
    std::string const& organization_id, std::string const& user_id, std::string const& recording_id);

struct SavedEvidence {
    std::string path;
    std::string sha256;
    std::uint64_t bytes = 0;
};
// The screenshot under <data_dir>/automation-evidence/<runId>/<commandId>.jpg.
[[nodiscard]] CommandResult<SavedEvidence> save_automation_screenshot(std::filesystem::path const& data_dir,
    std::string const& run_id, std::string const& command_id, std::string const& data_url);
// {"path","sha256","bytes"} in that order.
[[nodiscard]] core::ordered_json to_json(SavedEvidence const& evidence);

} // namespace vk::bridge
