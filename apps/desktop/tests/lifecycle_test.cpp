/*
 * Pins down when the desktop program may end. Close and exit events go through the two hooks,
 * which either hold the event back and ask the page through the shell, or let it proceed without
 * touching the shell. ExitState::exiting is the shared grant that the run-event hook and the
 * browser start check both read. The last test wires a shell's quit back into the run-event hook
 * to show that the grant must be set before quitting.
 */
#include "desktop/lifecycle.hpp"
#include "recording_shell.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vk::desktop {
namespace {

using test::RecordingShell;
using ::testing::IsEmpty;

using Calls = std::vector<RecordingShell::Call>;
// What one held-back event does to the shell, in this order: the window comes to the front first,
// then the page is asked.
Calls const exit_requested { RecordingShell::ShownAndFocused {},
    RecordingShell::Emitted { "desktop-exit-requested", "null" } };

TEST(ExitHooks, CloseRequestsAreAlwaysHeldBack)
{
    // The window hook has no access to the exit flag: a close request after the grant still asks.
    RecordingShell shell;
    EXPECT_EQ(handle_window_event(shell, WindowEventKind::CloseRequested), HookDecision::HoldBack);
    EXPECT_EQ(handle_window_event(shell, WindowEventKind::CloseRequested), HookDecision::HoldBack);
    // Two requests give two full rounds of calls: a repeated request is not swallowed.
    EXPECT_EQ(shell.calls(), (Calls { exit_requested[0], exit_requested[1], exit_requested[0], exit_requested[1] }));
    RecordingShell quiet;
    EXPECT_EQ(handle_window_event(quiet, WindowEventKind::Other), HookDecision::Proceed);
    EXPECT_THAT(quiet.calls(), IsEmpty());
}

TEST(ExitHooks, ExitRequestsPassOnlyWhenGrantedOrARestart)
{
    struct Case {
        char const* name;
        RunEvent event;
        bool exiting;
        HookDecision decision;
    };
    auto const exit_with = [](std::optional<int> status) { return RunEvent { RunEventKind::ExitRequested, status }; };
    // Without the grant, restart_exit_status is the one status that passes; 2147483646, one below
    // the largest 32-bit int, is held back like 0 or 1. With the grant, each listed status passes.
    Case const cases[] = {
        { "no status", exit_with(std::nullopt), false, HookDecision::HoldBack },
        { "status 0", exit_with(0), false, HookDecision::HoldBack },
        { "status 1", exit_with(1), false, HookDecision::HoldBack },
        { "status 2147483646", exit_with(2147483646), false, HookDecision::HoldBack },
        { "restart", exit_with(restart_exit_status), false, HookDecision::Proceed },
        { "no status, granted", exit_with(std::nullopt), true, HookDecision::Proceed },
        { "status 0, granted", exit_with(0), true, HookDecision::Proceed },
        { "status 1, granted", exit_with(1), true, HookDecision::Proceed },
        { "restart, granted", exit_with(restart_exit_status), true, HookDecision::Proceed },
        { "other event", RunEvent {}, false, HookDecision::Proceed },
        { "other event, granted", RunEvent {}, true, HookDecision::Proceed },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingShell shell;
        ExitState state;
        state.exiting = c.exiting;
        EXPECT_EQ(handle_run_event(shell, state, c.event), c.decision);
        // A held-back exit must leave exactly the two asking calls, and one that proceeds must
        // leave none, so the page is not asked about an exit already under way.
        EXPECT_EQ(shell.calls(), c.decision == HookDecision::HoldBack ? exit_requested : Calls {});
    }
}

TEST(ExitHooks, BrowserStartsAreRefusedOnceExiting)
{
    ExitState state;
    EXPECT_FALSE(refuse_start_while_exiting(state));
    state.exiting = true;
    EXPECT_EQ(refuse_start_while_exiting(state), exit_texts::exiting);
}

// The shell's exit request goes through the real run-event hook, as the window shell sends it.
class HookedShell final : public ShellControl {
public:
    // Keeps a reference, not a copy, so quit sees a grant made after construction. The state must
    // outlive the shell.
    explicit HookedShell(ExitState const& state)
        : m_state(state)
    {
    }
    void emit(std::string event, std::string payload_json) override
    {
        m_seen.emit(std::move(event), std::move(payload_json));
    }
    void show_and_focus_main() override { m_seen.show_and_focus_main(); }
    void quit(int status) override
    {
        m_seen.quit(status);
        // Passing *this lets a hold-back be seen twice: in decisions, and as asking calls recorded
        // after the Quit.
        decisions.push_back(handle_run_event(*this, m_state, RunEvent { RunEventKind::ExitRequested, status }));
    }
    std::vector<HookDecision> decisions;
    Calls calls() const { return m_seen.calls(); }

private:
    ExitState const& m_state;
    RecordingShell m_seen;
};

TEST(ExitHooks, ASuccessfulUpdateInstallationEndsTheProgram)
{
    // Before, the installation asked to quit without granting the exit: the hook held it back and
    // the old version kept running from its removed folder.
    ExitState state;
    HookedShell shell(state);
    // A program that ends at once stands in for the process that leave_for_new_version takes over.
    core::ProcessOptions waiter;
    waiter.program = "/bin/true";
    auto program = core::spawn(waiter);
    ASSERT_TRUE(program) << program.error().message;
    // The grant has to be set before quit is called: the hook runs inside quit and reads the state
    // there, so a later grant would be recorded as HoldBack.
    leave_for_new_version(shell, state, std::move(*program));
    EXPECT_TRUE(state.exiting);
    EXPECT_EQ(shell.decisions, std::vector<HookDecision> { HookDecision::Proceed });
    EXPECT_EQ(shell.calls(), Calls { RecordingShell::Quit { 0 } }); // no exit event for the page
}

} // namespace
} // namespace vk::desktop
