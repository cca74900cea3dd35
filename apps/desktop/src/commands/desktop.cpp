// The desktop shell's own commands. Every failure of theirs is a plain text.

#include "commands/commands.hpp"
#include "commands/signatures.hpp"
#include "desktop/exit_commands.hpp"
#include "desktop/lifecycle.hpp"
#include "desktop/links.hpp"
#include "dispatch/text_result.hpp"
#include "updater/update_download.hpp"
#include "updater/update_install.hpp"
#include "updater/updates.hpp"

#include <vk/core/async_runtime.hpp>
#include <vk/engine/runtime_manager.hpp>

namespace vk::desktop {

namespace {

// Takes the place of a missing window shell, so the exit functions can take a ShellControl
// reference without testing for null; what they ask of it has no effect.
struct NoShell final : ShellControl {
    void emit(std::string, std::string) override { }
    void quit(int) override { }
    void show_and_focus_main() override { }
};

TextResult<core::ordered_json> desktop_update_info(AppHandle const& app)
{
    // Without a resource folder there is nothing to look up, so the call is refused before any
    // information is collected.
    if (app.resource_dir.empty())
        return refuse("unknown path");
    return to_json(collect_update_info(app));
}

asio::awaitable<TextResult<>> download_desktop_update(
    AppHandle const& app, UpdateState& state, std::string release_id, core::Runtime& runtime)
{
    DownloadContext context { &runtime, UpdaterSettings::built_in(), app.local_data_dir, {} };
    // Captures the shell handle by value, so the callback does not depend on the app reference.
    // Without a shell, progress is dropped and the download goes on.
    context.emit_progress = [shell = app.shell](UpdateProgress const& progress) {
        if (shell)
            shell->emit(std::string(update_progress_event), to_json(progress).dump());
    };
    co_return co_await download_update(std::move(context), state, std::move(release_id));
}

// What the installation needs of the engine: its operation gate, whether an account browser
// starts or runs, and the end of the disposable sessions.
RuntimeAccess runtime_access(engine::RuntimeManager& manager)
{
    // These lambdas are coroutines, and their captures live in the closure, not in the coroutine
    // frame. The RuntimeAccess must therefore outlive each awaitable it hands out, and the manager
    // must outlive both.
    RuntimeAccess access;
    // The guard is moved into a type-erased shared pointer: the installer holds the gate without
    // knowing its type, and the gate opens again when the last copy is dropped.
    access.hold_gate_exclusively = [&manager]() -> asio::awaitable<std::shared_ptr<void>> {
        co_return std::make_shared<core::OperationGate::ExclusiveGuard>(
            co_await manager.operation_gate().acquire_exclusive());
    };
    // Starting counts as active too, since a browser in the middle of its launch would otherwise
    // be missed. One such record is enough to answer true.
    access.account_browser_active = [&manager]() -> asio::awaitable<bool> {
        for (auto const& record : co_await engine::snapshot_runtimes(manager))
            if (record.status == engine::RuntimeStatus::Starting || record.status == engine::RuntimeStatus::Running)
                co_return true;
        co_return false;
    };
    access.end_disposable_sessions
        = [&manager]() -> asio::awaitable<void> { co_await engine::end_ephemeral_sessions(manager); };
    return access;
}

asio::awaitable<TextResult<>> install_desktop_update(AppHandle const& app, UpdateState& state,
    engine::RuntimeManager& manager, std::string release_id, ExitState& exit_state, core::Runtime& runtime)
{
    auto target = InstallTarget::of_this_program();
    if (!target)
        co_return std::unexpected(target.error().message);
    // Set by the leave callback through a reference into this coroutine's frame, which stays alive
    // because install_update is awaited below.
    bool left = false;
    // Hands the new program to the exit logic. The flag is raised only with a real shell, because
    // NoShell ignores quit and this process then keeps running.
    target->leave = [&app, &exit_state, &left](core::Child program) {
        NoShell none;
        leave_for_new_version(
            app.shell ? *app.shell : static_cast<ShellControl&>(none), exit_state, std::move(program));
        left = app.shell != nullptr;
    };
    InstallContext context { &runtime, UpdaterSettings::built_in(), std::move(*target) };
    auto installed = co_await install_update(std::move(context), state, runtime_access(manager), std::move(release_id));
    // A failed installation is reported even if leave ran. On success without a shell, left is
    // still false and the caller gets its answer; with a shell, left is true and the coroutine
    // parks below.
    if (!installed || !left)
        co_return installed;
    // The program is ending: the call stays unanswered, like every call still running then.
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    // The expiry is the largest time point, so the wait ends only by cancellation, which as_tuple
    // delivers as an error code instead of an exception.
    co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return installed;
}

asio::awaitable<TextResult<>> open_desktop_installer(core::Runtime& runtime)
{
    // The address comes from the program itself, so unlike open_external_url the page cannot
    // choose what is opened.
    co_return co_await open_external_link(runtime, desktop_download_page());
}

asio::awaitable<TextResult<>> open_external_url(std::string url, core::Runtime& runtime)
{
    co_return co_await open_external_link(runtime, std::move(url));
}

// A plain function, not a coroutine: the result is ready when it returns.
TextResult<> open_platform_authorization(std::string url, core::Runtime& runtime)
{
    return open_authorization_page(runtime, url);
}

asio::awaitable<TextResult<>> check_desktop_can_leave(
    AppHandle const& app, engine::RuntimeManager& runtimes, ExitState& state)
{
    // Lives in the coroutine frame, so the reference passed on stays valid while the awaited check
    // is suspended.
    NoShell none;
    co_return co_await check_can_leave(app.shell ? *app.shell : static_cast<ShellControl&>(none), runtimes, state);
}

asio::awaitable<TextResult<>> finish_desktop_exit(
    AppHandle const& app, engine::RuntimeManager& runtimes, ExitState& state)
{
    // Without a window shell (headless tests) nothing ends the program; the exit is still granted.
    NoShell none;
    co_return co_await finish_exit(app.shell ? *app.shell : static_cast<ShellControl&>(none), runtimes, state);
}

// [{"accountId"}], sorted.
asio::awaitable<core::ordered_json> list_outside_account_browsers(engine::RuntimeManager& runtimes)
{
    auto listed = core::ordered_json::array();
    // The range-for keeps the awaited list alive, so each id can be moved out of it. Entries keep
    // the order the engine returned; nothing is sorted here.
    for (auto& account_id : co_await engine::account_browsers_outside(runtimes))
        listed.push_back({ { "accountId", std::move(account_id) } });
    co_return listed;
}

asio::awaitable<TextResult<std::optional<std::string>>> choose_download_destination(
    WindowHandle window, DownloadState& downloads, std::string name)
{
    // Only the window's label is passed on, to tell which window asked.
    co_return co_await ask_download_destination(downloads, std::move(window.label), std::move(name));
}

TextResult<> register_download_destination(DownloadState& downloads, std::string token, std::string blob_url)
{
    return bind_download_url(downloads, token, blob_url);
}

// Always null: an unknown token is as good as a forgotten one.
void release_download_destination(DownloadState& downloads, std::string token)
{
    forget_download(downloads, token);
}

} // namespace

core::ordered_json to_json(HealthStatus const& health)
{
    // Two key-value pairs in braces make an object, and ordered_json keeps their order:
    // {"status":"ok","service":"vellumkite-desktop"} for the defaults.
    return { { "status", health.status }, { "service", health.service } };
}

HealthStatus health()
{
    return HealthStatus {};
}

// Ties each signature to its body. Plain functions and coroutines are bound the same way, and
// services such as ExitState or the Runtime appear as ordinary reference parameters of the bodies.
void register_desktop_commands(CommandTable& table)
{
    namespace sig = signatures;
    table.add(bind(sig::health, &health));
    table.add(bind(sig::desktop_update_info, &desktop_update_info));
    table.add(bind(sig::download_desktop_update, &download_desktop_update));
    table.add(bind(sig::install_desktop_update, &install_desktop_update));
    table.add(bind(sig::open_desktop_installer, &open_desktop_installer));
    table.add(bind(sig::open_external_url, &open_external_url));
    table.add(bind(sig::open_platform_authorization, &open_platform_authorization));
    table.add(bind(sig::check_desktop_can_leave, &check_desktop_can_leave));
    table.add(bind(sig::finish_desktop_exit, &finish_desktop_exit));
    table.add(bind(sig::list_outside_account_browsers, &list_outside_account_browsers));
    table.add(bind(sig::choose_download_destination, &choose_download_destination));
    table.add(bind(sig::register_download_destination, &register_download_destination));
    table.add(bind(sig::release_download_destination, &release_download_destination));
}

} // namespace vk::desktop
