#pragma once

// The relay of agent tool calls to the web UI: one call at a time through the operation slot,
// a queue of at most 16 records, and a reply or "unknown_result" within the deadline.

#include <vk/core/json.hpp>
#include <vk/mcp/gateway_state.hpp>

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace vk::mcp {

namespace codes {
inline constexpr std::string_view desktop_busy = "desktop_busy";
inline constexpr std::string_view desktop_unavailable = "desktop_unavailable";
inline constexpr std::string_view unknown_result = "unknown_result";
} // namespace codes

namespace texts {
inline constexpr std::string_view slot_busy = "另一个操作正在执行，请稍后重试";
inline constexpr std::string_view queue_full = "桌面端暂时无法接收操作";
inline constexpr std::string_view link_revoked = "连接已撤销或桌面端已退出登录";
inline constexpr std::string_view result_unknown = "操作结果未知，请检查账号状态；不要自动重复点击或提交";
inline constexpr std::string_view operation_failed = "操作失败";
} // namespace texts

// {"errorCode", "message", "state": "failed"} (sorted keys, no "output").
[[nodiscard]] core::json tool_error_result(std::string_view code, std::string_view message);

// The record as the web UI receives it, members in declared order.
[[nodiscard]] core::ordered_json to_json(McpRequest const& request);

// A tool outcome as the endpoints render it: "state" "finished" is success with "output"; anything
// else is a failure whose code and message fall back to "unknown_result" and "操作失败".
struct ToolOutcomeView {
    bool succeeded = false;
    std::string errorCode;
    std::string message;
    core::ordered_json output; // the result, or the failure's observation; null when missing
};
[[nodiscard]] ToolOutcomeView read_tool_outcome(core::ordered_json const& outcome);

// Hands one checked tool call to the web UI and waits for its outcome; never fails. The call runs
// in a task of its own: if the caller goes away (the agent's connection closes), the slot stays
// held until the web UI answers or the deadline passes, so the desktop never starts a second
// operation while the first may still be running.
[[nodiscard]] asio::awaitable<core::ordered_json> dispatch_tool_call(std::shared_ptr<GatewayState> state,
                                                                     std::string token, std::string tool,
                                                                     core::ordered_json arguments);

// True while the call waits, its deadline has not passed, and its link and identity are still
// current.
[[nodiscard]] bool is_request_active(GatewayState& state, std::string const& request_id);

} // namespace vk::mcp
