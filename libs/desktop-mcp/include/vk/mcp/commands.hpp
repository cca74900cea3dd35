#pragma once

// The agent gateway's commands for the web UI, with their arguments already read by the command
// dispatcher. Each answers a JSON result or a plain error text; when the gateway failed to start,
// each answers the slot's failure text and does nothing else.

#include <vk/core/json.hpp>
#include <vk/core/result.hpp>
#include <vk/mcp/connection_file.hpp>
#include <vk/mcp/gateway_state.hpp>

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace vk::mcp {

namespace texts {
// What the set-up stores in the slot when the gateway did not start, followed by the cause.
inline constexpr std::string_view start_failed = "本机 MCP 服务无法启动，请关闭其他 VellumKite 实例后重启客户端";
// A copied data folder records the port of the original, whose program may be running: the usual
// holder, and one that "close the other instances" does not name.
inline constexpr std::string_view start_failed_port_held
    = "本机 MCP 服务无法启动：本数据文件夹记录的端口已被另一个程序占用，"
      "可能是在本数据文件夹的副本（或原件）上运行的另一个 VellumKite。请关闭该程序后重启客户端";
inline constexpr std::string_view start_failed_cause = "（原因：";
inline constexpr std::string_view start_failed_cause_end = "）";
}

// The running gateway, or the start-up failure text.
using McpServiceSlot = std::variant<std::shared_ptr<GatewayState>, std::string>;

// What the set-up registers: the state, or the failure text with the start error's cause. Another
// program holding the port is the usual cause and is said in words; it is not the only one (an
// unwritable connection file, a malformed one), and the user needs to see which it was.
[[nodiscard]] McpServiceSlot make_service_slot(core::Result<std::shared_ptr<GatewayState>> started);

using CommandReply = std::expected<core::ordered_json, std::string>;

// identity: an Identity or null (read with read_identity_argument). Result: null.
[[nodiscard]] asio::awaitable<CommandReply> mcp_heartbeat(McpServiceSlot const& slot, std::optional<Identity> identity);
// Result: {"clients": [{"active", "name"}...], "ready"}.
[[nodiscard]] asio::awaitable<CommandReply> mcp_status(McpServiceSlot const& slot);
// Result: an McpRequest object, or null when none came within the pull wait.
[[nodiscard]] asio::awaitable<CommandReply> mcp_next_request(McpServiceSlot const& slot);
// Result: null, also for unknown or inactive requests.
[[nodiscard]] asio::awaitable<CommandReply> mcp_complete(McpServiceSlot const& slot, std::string requestId,
                                                         core::ordered_json result);
// For a completion whose result could not be read: an active request ends at once as a failure
// ("unknown_result") with `reason` as its message. The command fails with `reason` either way.
[[nodiscard]] asio::awaitable<CommandReply> mcp_refuse_result(McpServiceSlot const& slot, std::string requestId,
                                                              std::string reason);
// Result: true or false.
[[nodiscard]] asio::awaitable<CommandReply> mcp_request_active(McpServiceSlot const& slot, std::string requestId);

} // namespace vk::mcp
