#pragma once

// The two exit commands: both check, under the runtime operation gate held exclusively, that no
// account browser is starting or running; finish_desktop_exit then ends every disposable session,
// grants the exit and asks the shell to end the program.

#include "desktop/lifecycle.hpp"
#include "dispatch/text_result.hpp"

#include <vk/core/async_common.hpp>
#include <vk/engine/runtime_manager.hpp>

#include <chrono>
#include <expected>
#include <string>

namespace vk::desktop {

// Refuses while any account runtime is starting or running, or a browser this program did not
// start holds an account profile of this data folder (a window browser of a run that was killed).
// The refusal says how to end what runs: a window browser by closing its window, a headless one
// from where it was started. Disposable sessions never count.
[[nodiscard]] asio::awaitable<TextResult<>> ensure_no_local_browsers(engine::RuntimeManager& runtimes);

// Command check_desktop_can_leave: the check above, under the operation gate held exclusively. While
// account-data transfers run, the page is told which ("desktop-exit-waiting") and the check waits
// for them to end before it asks for the gate, so that it holds no place in the gate's queue while
// they run: the page may have cancelled its question long before.
[[nodiscard]] asio::awaitable<TextResult<>> check_can_leave(
    ShellControl& shell, engine::RuntimeManager& runtimes, ExitState& state);

// Command finish_desktop_exit: under the exclusive gate, the check, then every disposable session
// ended (browser, gateway, folder; failures ignored), then `exiting` set, then the shell asked to
// end with status 0. The gate is released only after that request.
[[nodiscard]] asio::awaitable<TextResult<>> finish_exit(
    ShellControl& shell, engine::RuntimeManager& runtimes, ExitState& state);

// The session is ending and SIGKILL follows within seconds: no time to wait for the gate or the
// page. Refuses new browser starts, ends the disposable sessions (at most `limit`), and returns.
// Account browsers are left to the session's end; their profiles are the browser's to flush.
asio::awaitable<void> end_disposable_sessions_now(
    engine::RuntimeManager& runtimes, ExitState& state, std::chrono::milliseconds limit);

} // namespace vk::desktop
