#include "startup/run.hpp"

#include "dispatch/ipc_request.hpp"

#include "commands/commands.hpp"
#include "desktop/desktop_states.hpp"
#include "desktop/exit_commands.hpp"
#include "desktop/lifecycle.hpp"
#include "dispatch/text_result.hpp"
#include "gtk/shell.hpp"
#include "startup/setup.hpp"
#include "startup/single_instance.hpp"
#include "startup/start_failure.hpp"
#include "startup/usage.hpp"
#include "startup/web_assets.hpp"
#include "updater/update_install.hpp"

#include <vk/bridge/wire.hpp>
#include <vk/core/async_runtime.hpp>
#include <vk/core/folders.hpp>

#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>

#include <pthread.h>

namespace vk::desktop {

namespace {

constexpr std::size_t context_stack_bytes = 8 * 1024 * 1024;
constexpr int fatal_status = 101;
// How long leaving waits for the backend's threads once every blocking transfer was told to stop
// (they end within about 100 ms); work still busy after that ends with the process.
constexpr auto teardown_limit = std::chrono::seconds(3);

[[noreturn]] void fatal(std::string const& text)
{
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    std::exit(fatal_status);
}

// Builds the application context on a thread of its own with an 8 MiB stack: the generated table
// is large, and the main thread's stack size is not ours to choose.
std::shared_ptr<AppContext const> build_context()
{
    struct Work {
        std::shared_ptr<AppContext const> context;
        std::string failure;
    } work;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, context_stack_bytes);
    pthread_t thread;
    int const created = pthread_create(
        &thread, &attributes,
        [](void* data) -> void* {
            auto* w = static_cast<Work*>(data);
            try {
                auto context = generate_app_context(embedded_web_assets());
                if (context)
                    w->context = std::move(*context);
                else
                    w->failure = context.error().message;
            } catch (std::exception const& e) {
                w->failure = e.what();
            } catch (...) {
                w->failure = "unknown exception";
            }
            return nullptr;
        },
        &work);
    pthread_attr_destroy(&attributes);
    if (created != 0)
        fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(created));
    pthread_join(thread, nullptr);
    if (!work.context)
        fatal("the generated application context failed during its creation: " + work.failure);
    return work.context;
}

std::string current_dir()
{
    std::error_code ec;
    auto dir = std::filesystem::current_path(ec);
    return ec ? std::string() : dir.string();
}

} // namespace

int run(int argc, char** argv)
{
    Shell::keep_early_termination_signals();
    HandOver mine { std::vector<std::string>(argv, argv + argc), current_dir() };
    if (auto const told = usage_or_version(mine.arguments)) {
        std::printf("%s\n", told->c_str());
        return 0;
    }

    auto states = std::make_shared<ManagedStates>();
    states->manage(std::make_shared<UpdateState>());
    states->manage(std::make_shared<ExitState>());
    states->manage(std::make_shared<DownloadState>());

    auto context = build_context();

    auto fail_build = [](std::string const& why) { fatal("failed to build VellumKite desktop app: " + why); };
    // One path for the data folder from here on, links followed: the instance, the bridge's port file
    // and every folder under it come from it, so every spelling of the folder meets one instance.
    auto data_path = core::settle_app_data_dir();
    if (!data_path)
        fail_build(data_path.error().message);
    auto private_dir = core::private_runtime_dir();
    if (!private_dir) {
        auto const fallback = core::fallback_runtime_dir();
        auto const advice = fallback ? folder_advice(*fallback, FolderUse::Private) : std::nullopt;
        fail_build("no private folder for the single-instance lock (" + private_dir.error().message + "); "
            + advice.value_or("make the data folder writable")
            + ", or set XDG_RUNTIME_DIR to a folder that only this user can open");
    }
    auto claim = claim_single_instance(
        { *data_path, *private_dir }, context->config.identifier, mine, &Shell::received_termination_signal);
    if (!claim) {
        if (claim.error().message.starts_with(hand_over_failure))
            fatal(claim.error().message);
        fail_build(claim.error().message);
    }
    if (claim->role == InstanceRole::HandedOver)
        return 0;
    // Ended while the running instance did not answer: as the signal's default action would have
    // reported it to a shell, and the session's hang-up ends the start without complaint.
    if (claim->role == InstanceRole::GaveUp)
        return claim->signal == SIGHUP ? 0 : 128 + claim->signal;
    // The browsers this instance starts pass their environment on to the native host they start,
    // which finds this instance's bridge by it whatever data folder its environment names. Set
    // before the program starts its threads.
    if (auto port_file = bridge::wire::port_file_path())
        ::setenv(std::string(bridge::wire::port_file_variable).c_str(), port_file->c_str(), 1);
    // The update that started this version kept the previous installation until now.
    if (char const* kept = std::getenv(previous_installation_variable)) {
        if (auto install_dir = core::executable_dir())
            (void)remove_previous_installation(*install_dir, kept);
        ::unsetenv(previous_installation_variable);
    }

    // Before the window: a data folder that cannot be written would stop the start half-way, with
    // the web view's first folder, and say less.
    auto usable_data_folder = [&](core::Result<std::filesystem::path> made) {
        if (made)
            if (auto writable = check_writable_folder(*made); !writable)
                made = std::unexpected(writable.error());
        if (!made)
            fail_build("the data folder cannot be used (" + made.error().message + "); "
                + folder_advice(*data_path, FolderUse::Data).value_or("make it writable"));
        return *made;
    };
    auto const data_dir = usable_data_folder(core::ensure_app_data_dir());
    auto const local_dir = usable_data_folder(core::ensure_local_app_data_dir());
    auto resource_dir = core::executable_dir();
    if (!resource_dir)
        fail_build(resource_dir.error().message);

    if (!Shell::open_display(argc, argv))
        fail_build(display_failure_text());
    auto app = std::make_shared<AppHandle>(AppHandle { data_dir, local_dir, *resource_dir });

    core::Runtime runtime;
    // The outside-link commands start their opener on the runtime. It is not owned through the
    // registry: run() stops and joins it before returning, after the last command has ended.
    states->manage(std::shared_ptr<core::Runtime>(std::shared_ptr<void>(), &runtime));
    auto dispatcher = std::make_shared<Dispatcher>(build_command_table(), runtime.executor());

    static constexpr std::string_view schemes[] = { config::deep_link_scheme };
    auto const webview_dir = local_dir / "webview";
    auto shell = Shell::create(ShellOptions {
        context, dispatcher, states, app, webview_dir, deep_link_from_arguments(mine.arguments, schemes) });
    if (!shell) {
        auto const advice = folder_advice(webview_dir, FolderUse::Data);
        fail_build(shell.error().message + (advice ? "; " + *advice : std::string()));
    }
    Shell* shell_ptr = shell->get();
    // The commands reach the shell through the application handle. The shell holds that handle,
    // so the handle's pointer does not own it (that would be a cycle): the shell outlives every
    // command, since the backend runtime is joined before the shell is destroyed.
    app->shell = std::shared_ptr<ShellControl>(std::shared_ptr<void>(), shell_ptr);
    states->find<DownloadState>()->attach_dialog(shell_ptr->save_dialog());
    ExitState const* exit_state = states->find<ExitState>();
    auto session_ending = [states, executor = runtime.executor()](std::function<void()> done) {
        auto* manager = states->find<engine::RuntimeManager>();
        auto* exiting = states->find<ExitState>();
        if (!manager || !exiting) {
            done();
            return;
        }
        asio::co_spawn(executor,
                       [](engine::RuntimeManager& runtimes, ExitState& state,
                          std::function<void()> leave) -> asio::awaitable<void> {
                           co_await end_disposable_sessions_now(runtimes, state, std::chrono::seconds(5));
                           leave();
                       }(*manager, *exiting, std::move(done)),
                       asio::detached);
    };
    shell_ptr->set_hooks(ShellHooks {
        [shell_ptr](WindowEventKind event) { return handle_window_event(*shell_ptr, event); },
        [shell_ptr, exit_state](RunEvent event) { return handle_run_event(*shell_ptr, *exit_state, event); },
        std::move(session_ending) });

    serve_hand_overs(runtime.executor(), *claim->primary, [shell_ptr](HandOver hand_over) {
        Shell::post([shell_ptr, hand_over = std::move(hand_over)] {
            focus_existing_instance(shell_ptr->focus_target(), hand_over.arguments, hand_over.working_dir);
        });
    });

    SetupHooks hooks = default_setup_hooks(runtime);
    hooks.create_main_window = [shell_ptr](WindowConfig const& window) { return shell_ptr->create_main_window(window); };
    int const status = (*shell)->run([&] {
        TextResult<> done;
        try {
            done = setup_desktop(*context, *states, hooks);
        } catch (std::exception const& e) {
            done = std::unexpected(std::string(e.what()));
        }
        if (!done) {
            std::fprintf(stderr, "VellumKite setup failed: %s\n", done.error().c_str());
            shell_ptr->quit_now(fatal_status);
        }
    });
    // The exit is granted and nothing may hold it up: the window goes at once, no further hand-over
    // is taken, every blocking transfer is stopped, and the wait for the backend's threads is
    // bounded. Termination signals are ignored from here on (Shell::run).
    shell_ptr->withdraw();
    stop_taking_hand_overs(*claim->primary);
    runtime.stop();
    if (!runtime.join_for(teardown_limit)) {
        std::fflush(nullptr);
        std::_Exit(status);
    }
    // Stopping dropped the removals still queued on the blocking pool; none may outlive the program.
    remove_ended_session_folders(data_dir);
    // The managed states hold Asio objects of the runtime (the bridge's and the gateway's sockets,
    // the engine's timers): they go while the runtime still exists, and no thread runs them any
    // more. The shell keeps a reference to them, so it goes first.
    shell->reset();
    states.reset();
    return status;
}

} // namespace vk::desktop
