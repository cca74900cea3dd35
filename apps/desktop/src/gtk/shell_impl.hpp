#pragma once

// The window shell's state, shared by the files of gtk/: shell.cpp (the shell's public face and
// events to the page), window.cpp (window "main" and where its top document may go), scheme.cpp
// (the app scheme: assets and calls), builtins.cpp (the shell's own operations), signals.cpp
// (exit requests and termination signals), downloads.cpp (downloads and the save dialog).
// Everything here runs on the GTK thread.

#include "gtk/e2e_probe.hpp"
#include "gtk/shell.hpp"

#include "desktop/allow_list.hpp"
#include "dispatch/text_result.hpp"

#include <vk/core/json.hpp>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk::desktop {

template <typename T> struct GObjectDeleter {
    void operator()(T* object) const
    {
        if (object)
            g_object_unref(object);
    }
};
template <typename T> using GRef = std::unique_ptr<T, GObjectDeleter<T>>;

// Answers one request of the app scheme; `policy` goes out as the Content-Security-Policy header.
void finish_request(WebKitURISchemeRequest* request, int status, std::string body, std::string_view media_type,
    std::optional<std::string> const& policy);
// A text as a JavaScript (and JSON) string literal.
[[nodiscard]] std::string js_string(std::string_view text);

struct Shell::Impl {
    ShellOptions options;
    std::string policy; // the configured policy; script-src is added per page
    std::unique_ptr<E2eProbe> probe; // test builds with VELLUMKITE_E2E_DIR set only
    GRef<WebKitWebContext> context;
    GtkWidget* window = nullptr; // owned by GTK once shown
    WebKitWebView* view = nullptr;
    bool window_created = false;
    int exit_status = 0;
    std::optional<std::string> deep_link;
    ShellHooks hooks;
    // The page's event subscriptions, by id; an event no one listens to is not sent.
    std::map<std::uint64_t, std::string> listeners;
    std::uint64_t next_listener = 0;
    bool fullscreen = false;
    int last_width = 0;
    int last_height = 0;
    // Termination signals received so far; the second one ends the program (signals.cpp).
    int termination_signals = 0;
    // False from the end of the page's web process until a new document is committed: no page
    // of ours hears an event meanwhile.
    bool page_alive = true;
    // When the page's web process ended lately (g_get_monotonic_time), for the crash-loop limit.
    std::vector<std::int64_t> page_ends;

    void log(std::string_view line) const
    {
        if (probe)
            probe->log(line);
    }

    // shell.cpp
    [[nodiscard]] bool on_app_origin() const;
    [[nodiscard]] bool has_listener(std::string_view event) const;
    void emit_now(std::string const& event, std::string const& payload_json);
    // The script that hands an event to the page's listeners.
    [[nodiscard]] static std::string emit_script(std::string const& event, std::string const& payload_json);

    // window.cpp
    void connect_view_signals();
    void connect_window_signals();
    [[nodiscard]] bool decide_navigation(WebKitNavigationPolicyDecision* decision, WebKitPolicyDecisionType type);
    void on_load_changed(WebKitLoadEvent event);
    void show_start_page();
    void on_web_process_ended(WebKitWebProcessTerminationReason reason);

    // scheme.cpp
    void serve_app(WebKitURISchemeRequest* request);
    void serve_command(WebKitURISchemeRequest* request, std::string const& path);
    void serve_builtin(WebKitURISchemeRequest* request, BuiltinOperation operation, BuiltinCaller const& caller,
        std::string const& body);

    // builtins.cpp
    [[nodiscard]] TextResult<core::json> run_builtin(BuiltinOperation operation, core::json const& arguments);
    [[nodiscard]] KnownFolders known_folders() const;

    // signals.cpp
    void exit_requested(std::optional<int> status);
    void termination_signal(int number);
    // Hands the exit request to the page. Before window "main" exists it waits for the page; when
    // no page of ours can hear it, or the page has not taken it up within a few seconds (its
    // script hangs, or it never listened), the program asks natively.
    void ask_page_to_exit();
    // The page subscribed to `event`: an exit request that no page has taken up goes to it now,
    // and the native question, whose claim no longer holds, goes away.
    void on_listener_added(std::string_view event);
    // Asks in a native dialog with `text`, which names why the page does not ask; a yes runs
    // finish_desktop_exit as the page would.
    void confirm_exit_natively(char const* text);
    void withdraw_native_confirmation();
    GtkWidget* exit_confirmation = nullptr; // the native question while it is shown
    bool exit_waiting_for_page = false; // an exit request that no page of ours has taken up yet
    bool exit_in_page = false; // sent to the page, whose script has not run it yet
    guint exit_answer_timer = 0;

    // downloads.cpp
    void on_download_started(WebKitDownload* download);
    void decide_destination(WebKitDownload* download);
    void show_save_dialog(
        SaveDialogRequest const& request, std::function<void(std::optional<std::filesystem::path>)> answer);
};

} // namespace vk::desktop
