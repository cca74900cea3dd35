#pragma once

// Agent client registration: bearer tokens per client name, and the outside registrations that
// save the user the manual set-up: the gateway's entry in Codex's config.toml, and Claude Code's
// own registration made by running its command-line program.
//
// `mcp_connect` and `mcp_revoke` hold the change lock for their whole run (Claude Code runs
// included); the links are copied, changed, written to the connection file and only then swapped
// in, so memory and disk never disagree.

#include <vk/core/async_runtime.hpp>
#include <vk/core/json.hpp>
#include <vk/mcp/commands.hpp>
#include <vk/mcp/gateway_state.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vk::mcp {

inline constexpr std::string_view server_name = "vellumkite";

// The variables the registration reads. The program takes them from its own environment; a test
// gives its own folders (and the Claude Code child then sees the same HOME and PATH).
struct ClientEnvironment {
    std::optional<std::string> codex_home; // CODEX_HOME; empty counts as unset
    std::optional<std::string> home; // HOME; empty counts as unset
    std::optional<std::string> path; // PATH
    [[nodiscard]] static ClientEnvironment from_process();
};

// The limits of the Claude Code runs; tests shorten them.
struct ClaudeTimings {
    std::chrono::milliseconds remove_before_add { 10'000 };
    std::chrono::milliseconds add { 15'000 };
    std::chrono::milliseconds revoke { 15'000 };
};

struct RegistrationOptions {
    ClientEnvironment environment = ClientEnvironment::from_process();
    ClaudeTimings claude;
};

// "$CODEX_HOME/config.toml", else "$HOME/.codex/config.toml".
[[nodiscard]] std::expected<std::filesystem::path, std::string> codex_config_path(ClientEnvironment const& environment);

// The text of a config.toml with the gateway's entry set to {url, tool_timeout_sec = 200,
// http_headers.Authorization} (`authorization` given) or removed (none). Everything outside the
// entry keeps its bytes; the result is checked with a TOML parser to hold exactly the same data
// apart from the entry. Nothing (no value) when a removal finds no entry.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> edit_codex_config_text(
    std::string_view text, std::optional<std::pair<std::string, std::string>> url_and_authorization);

// Blocking. Writes through a symbolic link to its target. The file holding the token is 0600 (a
// new one in a 0700 folder); a removal keeps the file's mode.
[[nodiscard]] std::expected<void, std::string> write_codex_config(
    ClientEnvironment const& environment, std::string_view endpoint_url, std::string_view token);
[[nodiscard]] std::expected<void, std::string> remove_codex_config(ClientEnvironment const& environment);

// The first executable regular file named "claude" on PATH (absolute entries only), then in
// $HOME/.local/bin, $HOME/.claude/local, /opt/homebrew/bin and /usr/local/bin.
[[nodiscard]] std::expected<std::filesystem::path, std::string> find_claude_executable(
    ClientEnvironment const& environment);

// The bodies of the two commands after the slot check. Result: {"connected": true}, or the snippet
// for "other" and "api"; revoke answers null.
[[nodiscard]] asio::awaitable<CommandReply> connect_client(
    GatewayState& state, core::Runtime& runtime, std::string client, RegistrationOptions options = {});
[[nodiscard]] asio::awaitable<CommandReply> revoke_client(
    GatewayState& state, core::Runtime& runtime, std::string client, RegistrationOptions options = {});

[[nodiscard]] asio::awaitable<CommandReply> mcp_connect(
    McpServiceSlot const& slot, core::Runtime& runtime, std::string client);
[[nodiscard]] asio::awaitable<CommandReply> mcp_revoke(
    McpServiceSlot const& slot, core::Runtime& runtime, std::string client);

} // namespace vk::mcp
