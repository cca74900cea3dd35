#pragma once

// The window shell: GTK3 + WebKitGTK. It owns window "main" and its web view, serves the embedded
// asset table on the app scheme, carries the page's commands to the dispatcher and its replies and
// events back. Everything here runs on the GTK thread unless a function says otherwise.

#include "desktop/downloads.hpp"
#include "desktop/shell_control.hpp"
#include "desktop/shell_hooks.hpp"
#include "dispatch/dispatcher.hpp"
#include "dispatch/managed_states.hpp"
#include "dispatch/text_result.hpp"
#include "startup/app_config.hpp"
#include "startup/app_handle.hpp"
#include "startup/setup.hpp"
#include "startup/single_instance.hpp"

#include <vk/core/result.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vk::desktop {

struct ShellOptions {
    std::shared_ptr<AppContext const> context;
    std::shared_ptr<Dispatcher> dispatcher;
    std::shared_ptr<ManagedStates> states;
    std::shared_ptr<AppHandle const> app;
    std::filesystem::path webview_data_dir; // cookies and storage of the page, kept across restarts
    std::optional<std::string> start_deep_link;
};

class Shell final : public ShellControl {
public:
    // Connects to the display; false when there is none. Before anything else of the shell.
    [[nodiscard]] static bool open_display(int& argc, char**& argv);
    // After open_display. Creates the web context (persistent storage, app scheme), no window yet.
    [[nodiscard]] static core::Result<std::unique_ptr<Shell>> create(ShellOptions options);
    ~Shell() override;
    Shell(Shell const&) = delete;
    Shell& operator=(Shell const&) = delete;

    // Creates, shows and focuses window "main" with the page of the entry. Once per process.
    [[nodiscard]] TextResult<> create_main_window(WindowConfig const& window);

    // Sends an event to the page: `payload_json` is JSON text. From any thread.
    void emit(std::string event, std::string payload_json) override;

    // Runs `fn` on the GTK thread. From any thread.
    static void post(std::function<void()> fn);

    // What focus_existing_instance reaches: window "main" and the deep-link handling.
    [[nodiscard]] FocusTarget focus_target();

    // Before any library's initialiser runs (main.cpp's .preinit_array entry): SIGTERM, SIGINT and
    // SIGHUP are blocked, so neither the time the libraries take to start nor a thread one of them
    // starts lets a signal take its default action. Threads started meanwhile keep them blocked.
    static void hold_termination_signals();
    // The program's first step: SIGTERM, SIGINT and SIGHUP that come before run(), or came while
    // they were held, are kept, not acted on by their default action, and run() treats them as
    // the loop treats any other; they are unblocked here. SIGHUP and SIGINT that were ignored at
    // start stay ignored, here and in run().
    static void keep_early_termination_signals();
    // The first of SIGINT, SIGTERM and SIGHUP that has come before run() took them over (kept, or
    // waiting blocked), 0 while none has: a start handing over ends on it instead of waiting on.
    [[nodiscard]] static int received_termination_signal();
    // Runs the event loop; `started` runs once the loop is running. Returns the status given to quit.
    // From its return until the process ends SIGTERM, SIGINT and SIGHUP are ignored: the exit is
    // under way and the teardown must not be cut short by the default action.
    int run(std::function<void()> started);
    // Takes window "main" off the screen at once, after run() returned: the teardown that follows
    // may take a moment, and a window that no longer answers must not stay up meanwhile.
    void withdraw();
    // The shell's exit request with `status`: the run-event hook decides whether the event loop
    // ends. From any thread.
    void quit(int status) override;
    // Shows, restores and focuses window "main" when it exists. From any thread.
    void show_and_focus_main() override;
    // Ends the event loop with `status` without asking the hook: fatal start-up failures only.
    void quit_now(int status);

    // The window-event and run-event hooks; set once, before the loop runs.
    void set_hooks(ShellHooks hooks);
    // The native save-file dialog, transient for window "main".
    [[nodiscard]] std::shared_ptr<SaveDialog> save_dialog();

    // The shell's state; defined in gtk/shell_impl.hpp, which only the files of gtk/ include.
    struct Impl;

private:
    explicit Shell(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

} // namespace vk::desktop
