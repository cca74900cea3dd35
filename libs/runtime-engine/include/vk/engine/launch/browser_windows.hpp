#pragma once

// Closing a browser's windows as its user does. Chromium writes its cookie store out only when it
// quits cleanly; a window closed through the window manager's close button is the everyday clean
// quit, and the engine ends an account browser in window mode the same way.

#include <sys/types.h>

#include <cstddef>
#include <stop_token>

namespace vk::engine {

// Asks every top-level window that the process `pid` of this computer shows on the X display
// named by DISPLAY to close, with the WM_DELETE_WINDOW message a window manager sends when the
// user clicks a window's close button. A window is the process's when its _NET_WM_PID names the
// pid and its WM_CLIENT_MACHINE this host, as a window manager checks before it trusts the pid.
// Only windows the user can see (or has minimised) and that take that message are asked; no window
// manager is needed. The answer is how many windows were asked: 0 without a display or when the
// process shows no such window (a headless browser, one still starting, one on another kind of
// display server). Blocking: a few round trips to the display server. A server that stops
// answering holds the call until `stop` is requested, which ends it at once (answering what was
// asked so far); the connection itself is made within a second.
[[nodiscard]] std::size_t ask_windows_to_close(pid_t pid, std::stop_token stop = {});

// How many windows ask_windows_to_close would ask now, without asking them: whether a browser whose
// windows were asked still shows one of its own (a page's question keeps it; an extension that runs
// in the background keeps the browser up with none). Blocking and ended by `stop`, as above; 0
// without a display.
[[nodiscard]] std::size_t count_closable_windows(pid_t pid, std::stop_token stop = {});

} // namespace vk::engine
