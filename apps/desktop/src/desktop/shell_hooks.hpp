#pragma once

// The two hooks through which the backend decides, on the event-loop thread and before the shell
// acts, whether a window closes and whether the program ends.

#include <cstdint>
#include <functional>
#include <optional>

namespace vk::desktop {

// The exit status with which the shell asks to restart the program; such a request always passes.
inline constexpr int restart_exit_status = 2147483647;

enum class WindowEventKind : std::uint8_t { CloseRequested, Other };
enum class RunEventKind : std::uint8_t { ExitRequested, Other };

struct RunEvent {
    RunEventKind kind = RunEventKind::Other;
    std::optional<int> exit_status; // an exit request may carry one
};

// What a hook tells the shell to do with the event it was given.
enum class HookDecision : std::uint8_t { Proceed, HoldBack };

// Called on the event-loop thread; they must return at once.
struct ShellHooks {
    std::function<HookDecision(WindowEventKind)> window_event;
    std::function<HookDecision(RunEvent)> run_event;
    // The session is ending (SIGHUP, or a termination signal after one was held back): a
    // session manager follows with SIGKILL. Ends the disposable sessions, then calls `done`.
    std::function<void(std::function<void()> done)> session_ending;
};

} // namespace vk::desktop
