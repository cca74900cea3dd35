#include "desktop/exit_commands.hpp"
#include "desktop/lifecycle.hpp"
#include "dispatch/text_result.hpp"

#include <vk/core/async_timeout.hpp>
#include <vk/core/json.hpp>

#include <cstdio>
#include <exception>

namespace vk::desktop {

asio::awaitable<TextResult<>> ensure_no_local_browsers(engine::RuntimeManager& runtimes)
{
    // The snapshot first marks as exited every running runtime whose browser has ended.
    (void)co_await engine::snapshot_runtimes(runtimes);
    bool in_window = false;
    bool in_background = false;
    {
        auto const map = co_await runtimes.account_runtimes()->read();
        for (auto const& [account_id, runtime] : *map) {
            if (runtime.status != engine::RuntimeStatus::Starting && runtime.status != engine::RuntimeStatus::Running)
                continue;
            (runtime.request && runtime.request->headless ? in_background : in_window) = true;
        }
    }
    // A window browser of an earlier run that was killed still writes its profile; this run's
    // lists do not know it.
    if (!(co_await engine::account_browsers_outside(runtimes)).empty())
        in_window = true;
    if (in_window && in_background)
        co_return refuse(exit_texts::browsers_running_both);
    if (in_window)
        co_return refuse(exit_texts::browsers_running);
    if (in_background)
        co_return refuse(exit_texts::background_browsers_running);
    co_return TextResult<> {};
}

asio::awaitable<TextResult<>> check_can_leave(ShellControl& shell, engine::RuntimeManager& runtimes, ExitState& state)
{
    if (auto const transfers = state.transfers.list(); !transfers.empty()) {
        core::json named = core::json::array();
        for (auto const& transfer : transfers)
            named.push_back({ { "command", transfer.command }, { "accountId", transfer.account_id } });
        shell.emit(std::string(exit_texts::waiting_event), core::json { { "transfers", named } }.dump());
    }
    // The exclusive request is made only once no transfer runs: waiting in the gate's queue, it
    // would hold back every later command, status reads and browser starts included, for as long
    // as a stalled transfer takes, and the page that cancelled its question cannot withdraw it.
    while (auto idle = state.transfers.when_none_run())
        (void)co_await idle->receive();
    auto gate = co_await runtimes.operation_gate().acquire_exclusive();
    co_return co_await ensure_no_local_browsers(runtimes);
}

asio::awaitable<TextResult<>> finish_exit(ShellControl& shell, engine::RuntimeManager& runtimes, ExitState& state)
{
    // Held until the shell was asked to end: a browser start queued behind it then sees `exiting`.
    auto gate = co_await runtimes.operation_gate().acquire_exclusive();
    if (auto allowed = co_await ensure_no_local_browsers(runtimes); !allowed)
        co_return allowed;
    co_await engine::end_ephemeral_sessions(runtimes);
    grant_exit(shell, state);
    co_return TextResult<> {};
}

asio::awaitable<void> end_disposable_sessions_now(
    engine::RuntimeManager& runtimes, ExitState& state, std::chrono::milliseconds limit)
{
    state.exiting.store(true, std::memory_order_seq_cst);
    try {
        auto ended = co_await core::with_timeout(engine::end_ephemeral_sessions(runtimes), limit);
        if (!ended)
            std::fprintf(stderr, "ending disposable sessions at logout: %s\n", ended.error().message.c_str());
    } catch (std::exception const& e) {
        std::fprintf(stderr, "ending disposable sessions at logout: %s\n", e.what());
    }
}

} // namespace vk::desktop
