#pragma once

// The exit sequence. No window closes and the program does not end merely because the user or the
// system asks: every close request, and every exit request of the shell that is neither granted
// nor a restart, is held back and handed to the page as "desktop-exit-requested". The page settles
// it with check_desktop_can_leave and finish_desktop_exit.

#include "desktop/desktop_states.hpp"
#include "desktop/shell_control.hpp"
#include "desktop/shell_hooks.hpp"

#include <vk/core/process.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace vk::desktop {

namespace exit_texts {
// This window has no account list: the user ends an account's window browser by closing its
// window. A headless one shows none; it is stopped where it was started, or ends with the program
// on a second termination signal.
inline constexpr std::string_view browsers_running = "本机账号浏览器仍在运行，请先关闭该账号的浏览器窗口，再退出。";
inline constexpr std::string_view background_browsers_running
    = "本机账号浏览器仍在后台运行（无窗口），请先在平台应用或启动它的智能体中停止它，再退出；"
      "也可再次发送终止信号，结束它并退出。";
inline constexpr std::string_view browsers_running_both
    = "本机账号浏览器仍在运行，请先关闭有窗口的账号浏览器，并在平台应用或启动它的智能体中停止在后台运行（无窗口）的"
      "账号浏览器，再退出。";
inline constexpr std::string_view exiting = "客户端正在退出，无法启动浏览器";
inline constexpr std::string_view event = "desktop-exit-requested";
// Sent when the exit check has to wait for account-data transfers: {"transfers": [{"command",
// "accountId"}]}, in the order they started.
inline constexpr std::string_view waiting_event = "desktop-exit-waiting";
} // namespace exit_texts

// The window-event hook, for every event of every window: a close request is always held back and
// turned into an exit request, even once the exit was granted.
[[nodiscard]] HookDecision handle_window_event(ShellControl& shell, WindowEventKind event);

// The run-event callback: an exit request passes when it is a restart or the exit was granted;
// otherwise it is held back and turned into an exit request for the page.
[[nodiscard]] HookDecision handle_run_event(ShellControl& shell, ExitState const& state, RunEvent event);

// Brings window "main" forward and tells the page, with payload null. Never waits, never fails.
void request_desktop_exit(ShellControl& shell);

// Grants the exit and asks the shell to end with status 0: from here on the run-event hook lets
// the request pass and browser starts are refused. Called with the runtime operation gate held
// exclusively, so no browser start slips in between.
void grant_exit(ShellControl& shell, ExitState& state);

// The end of a successful update installation, gate still held: `program` (the new version,
// waiting for this process to end) is kept alive for the rest of the process, then the exit is
// granted as finish_desktop_exit grants it.
void leave_for_new_version(ShellControl& shell, ExitState& state, core::Child program);

// For browser starts, once they hold the operation gate: the refusal text while exiting.
[[nodiscard]] std::optional<std::string_view> refuse_start_while_exiting(ExitState const& state);

} // namespace vk::desktop
