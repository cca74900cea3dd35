/*
 * Turns closing and ending into a question for the page. Both hooks hold the event back and call
 * request_desktop_exit, which only signals. The program ends on grant_exit, whose `exiting` flag
 * makes handle_run_event let the request pass and refuse_start_while_exiting refuse.
 */
#include "desktop/lifecycle.hpp"

namespace vk::desktop {

HookDecision handle_window_event(ShellControl& shell, WindowEventKind event)
{
    if (event != WindowEventKind::CloseRequested)
        return HookDecision::Proceed;
    request_desktop_exit(shell);
    return HookDecision::HoldBack;
}

HookDecision handle_run_event(ShellControl& shell, ExitState const& state, RunEvent event)
{
    if (event.kind != RunEventKind::ExitRequested)
        return HookDecision::Proceed;
    // An absent status never equals the constant, so such a request goes on to the `exiting` test.
    if (event.exit_status == restart_exit_status)
        return HookDecision::Proceed;
    if (state.exiting.load())
        return HookDecision::Proceed;
    request_desktop_exit(shell);
    return HookDecision::HoldBack;
}

void request_desktop_exit(ShellControl& shell)
{
    shell.show_and_focus_main();
    shell.emit(std::string(exit_texts::event), "null");
}

void grant_exit(ShellControl& shell, ExitState& state)
{
    // The flag goes first: with quit ahead of it, the exit request could reach handle_run_event
    // while `exiting` is still false and be held back.
    state.exiting.store(true, std::memory_order_seq_cst);
    shell.quit(0);
}

void leave_for_new_version(ShellControl& shell, ExitState& state, core::Child program)
{
    // Deliberately never destroyed: destroying it would kill the new version, which waits for
    // this process to end before it runs.
    [[maybe_unused]] static auto* const waiting = new core::Child(std::move(program));
    grant_exit(shell, state);
}

std::optional<std::string_view> refuse_start_while_exiting(ExitState const& state)
{
    if (state.exiting.load())
        return exit_texts::exiting;
    return std::nullopt;
}

} // namespace vk::desktop
