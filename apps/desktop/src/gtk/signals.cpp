// Exit requests of the shell: from quit(), from termination signals, their way to the page, and
// the native confirmation used when no page of ours takes the request up.

#include "gtk/shell_impl.hpp"

#include "desktop/lifecycle.hpp"

#include <glib-unix.h>

#include <atomic>
#include <csignal>
#include <iterator>
#include <vector>

namespace vk::desktop {

namespace {

// The native question says why the program asks instead of the page.
constexpr char const* confirm_title = "退出 Vellum Kite";
constexpr char const* no_page_text = "窗口未显示 Vellum Kite 页面。要退出 Vellum Kite 吗？";
constexpr char const* hung_page_text = "页面没有响应。要退出 Vellum Kite 吗？";
// How long the page has to take an exit request up (its script runs the event) before the program
// asks natively: a page that answers does so within milliseconds. Each request has the whole of it.
constexpr guint page_answer_ms = 3000;

constexpr int termination_numbers[] = { SIGINT, SIGTERM, SIGHUP };
// How many of each came before the loop's sources took the signals over.
std::atomic<int> early_signals[std::size(termination_numbers)];
static_assert(std::atomic<int>::is_always_lock_free); // touched from a signal handler
// SIGHUP or SIGINT that was ignored when the program started stays ignored: whoever started it
// asked for that (nohup; a job a non-interactive shell started in the background). SIGTERM is
// always ours. Written once by the main thread before any thread of ours exists.
bool ignored_at_start[std::size(termination_numbers)];

sigset_t termination_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int const number : termination_numbers)
        sigaddset(&set, number);
    return set;
}

void keep_early_signal(int number)
{
    for (std::size_t i = 0; i < std::size(termination_numbers); ++i)
        if (termination_numbers[i] == number)
            early_signals[i].fetch_add(1);
}

void show_message(GtkWidget* owner, std::string const& text)
{
    GtkWidget* dialog = gtk_message_dialog_new(
        owner ? GTK_WINDOW(owner) : nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", text.c_str());
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(dialog);
}

} // namespace

// The shell's exit request: the run-event hook decides whether the loop ends.
void Shell::Impl::exit_requested(std::optional<int> status)
{
    HookDecision decision = HookDecision::Proceed;
    if (hooks.run_event)
        decision = hooks.run_event(RunEvent { RunEventKind::ExitRequested, status });
    log(std::string("exit request ") + (status ? std::to_string(*status) : "-")
        + (decision == HookDecision::HoldBack ? " held back" : " passes"));
    if (decision == HookDecision::HoldBack)
        return;
    exit_status = status.value_or(0);
    gtk_main_quit();
}

// The first SIGTERM or SIGINT is an exit request like any other and is held back until the page
// settles it. At logout a session manager sends SIGHUP, or SIGTERM and then SIGKILL a few seconds
// later; waiting for the page then would orphan the disposable browsers, so SIGHUP and a second
// termination signal end them and leave.
void Shell::Impl::termination_signal(int number)
{
    bool const ending = number == SIGHUP || ++termination_signals > 1;
    if (!ending) {
        exit_requested(std::nullopt);
        return;
    }
    log("session ending on signal " + std::to_string(number));
    auto leave = [this] {
        Shell::post([this] {
            exit_status = 0;
            gtk_main_quit();
        });
    };
    if (hooks.session_ending)
        hooks.session_ending(std::move(leave));
    else
        leave();
}

void Shell::Impl::ask_page_to_exit()
{
    exit_waiting_for_page = true;
    if (!view)
        return; // before window "main": the page gets it once it listens (on_listener_added)
    if (!on_app_origin() || !page_alive) {
        // No page of ours hears it; the exit must still be possible.
        confirm_exit_natively(no_page_text);
        return;
    }
    if (exit_confirmation) {
        gtk_window_present(GTK_WINDOW(exit_confirmation));
        return;
    }
    if (has_listener(exit_texts::event) && !exit_in_page) {
        exit_in_page = true;
        std::string const script = emit_script(std::string(exit_texts::event), "null");
        webkit_web_view_evaluate_javascript(
            view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* self = static_cast<Impl*>(data);
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
                self->exit_in_page = false;
                if (value) {
                    g_object_unref(value);
                    // The page has it now; a question asked meanwhile goes.
                    self->exit_waiting_for_page = false;
                    self->withdraw_native_confirmation();
                }
                g_clear_error(&error);
            },
            this);
    }
    // A request made while an earlier one waits starts the wait anew: the question must not come
    // a moment after the latest request, as if the page had had its time for it.
    if (exit_answer_timer)
        g_source_remove(exit_answer_timer);
    exit_answer_timer = g_timeout_add(
        page_answer_ms,
        [](gpointer data) -> gboolean {
            auto* self = static_cast<Impl*>(data);
            self->exit_answer_timer = 0;
            if (self->exit_waiting_for_page) {
                self->log("the page did not take the exit request up");
                self->confirm_exit_natively(hung_page_text);
            }
            return G_SOURCE_REMOVE;
        },
        this);
}

void Shell::Impl::on_listener_added(std::string_view event)
{
    // A request already on its way in the page reaches this listener too.
    if (event != exit_texts::event || !exit_waiting_for_page || exit_in_page)
        return;
    withdraw_native_confirmation();
    // After the reply to the subscription: the page's listener is in place by then in any case.
    Shell::post([this] {
        if (exit_waiting_for_page)
            ask_page_to_exit();
    });
}

// The answer to the native exit confirmation.
static void answer_exit_confirmation(GtkDialog* d, gint response, gpointer data)
{
    auto* self = static_cast<Shell::Impl*>(data);
    gtk_widget_destroy(GTK_WIDGET(d));
    self->exit_confirmation = nullptr;
    self->exit_waiting_for_page = false;
    if (response != GTK_RESPONSE_YES)
        return;
    // The same command the page calls: it refuses while account browsers run, and ends the
    // disposable sessions before the program goes.
    Invocation invocation;
    invocation.command = "finish_desktop_exit";
    invocation.caller = Caller { std::string(main_window_label), ViewKind::Window };
    invocation.app = self->options.app;
    invocation.states = self->options.states;
    invocation.reply = ReplyHandle([self](Reply reply) {
        if (reply.kind == ReplyKind::Success)
            return;
        Shell::post([self, reply = std::move(reply)] {
            auto text = core::parse_json(reply.json, reply.json.size() + 1);
            show_message(self->window, text && text->is_string() ? text->get<std::string>() : reply.json);
        });
    });
    self->options.dispatcher->handle(std::move(invocation));
}

void Shell::Impl::confirm_exit_natively(char const* text)
{
    if (exit_confirmation) {
        // Asked again for another cause (the page that hung has ended since): the text follows.
        g_object_set(exit_confirmation, "text", text, nullptr);
        return;
    }
    // The buttons speak the text's language; GTK's stock Yes/No follow the system's locale.
    GtkWidget* dialog = gtk_message_dialog_new(window ? GTK_WINDOW(window) : nullptr, GTK_DIALOG_MODAL,
        GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", text);
    gtk_window_set_title(GTK_WINDOW(dialog), confirm_title);
    if (probe) {
        gchar* shown = nullptr;
        g_object_get(dialog, "text", &shown, nullptr);
        log(std::string("exit confirmation shown: ") + gtk_window_get_title(GTK_WINDOW(dialog)) + " | "
            + (shown ? shown : ""));
        g_free(shown);
    }
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "取消", GTK_RESPONSE_NO, "退出", GTK_RESPONSE_YES, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO);
    if (probe) {
        std::string labels;
        for (int const response : { GTK_RESPONSE_NO, GTK_RESPONSE_YES })
            if (GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response))
                labels.append(" [").append(gtk_button_get_label(GTK_BUTTON(button))).append("]");
        log("exit confirmation buttons" + labels);
    }
    g_signal_connect(dialog, "response", G_CALLBACK(&answer_exit_confirmation), this);
    exit_confirmation = dialog;
    gtk_widget_show(dialog);
}

void Shell::Impl::withdraw_native_confirmation()
{
    if (!exit_confirmation)
        return;
    gtk_widget_destroy(exit_confirmation);
    exit_confirmation = nullptr;
    log("exit confirmation withdrawn: the page asks");
}

void Shell::hold_termination_signals()
{
    sigset_t const held = termination_set();
    ::sigprocmask(SIG_BLOCK, &held, nullptr);
}

void Shell::keep_early_termination_signals()
{
    struct sigaction keep { };
    keep.sa_handler = &keep_early_signal;
    keep.sa_flags = SA_RESTART; // the start's system calls go on as if nothing came
    keep.sa_mask = termination_set();
    for (std::size_t i = 0; i < std::size(termination_numbers); ++i) {
        int const number = termination_numbers[i];
        struct sigaction inherited { };
        ::sigaction(number, nullptr, &inherited);
        if (number != SIGTERM && !(inherited.sa_flags & SA_SIGINFO) && inherited.sa_handler == SIG_IGN) {
            ignored_at_start[i] = true;
            continue;
        }
        ::sigaction(number, &keep, nullptr);
    }
    // Those that came while they were held are kept now, and the threads started from here on
    // (the backend's, the toolkit's) inherit no held signal.
    sigset_t const held = termination_set();
    ::pthread_sigmask(SIG_UNBLOCK, &held, nullptr);
}

int Shell::received_termination_signal()
{
    sigset_t pending;
    sigemptyset(&pending);
    (void)::sigpending(&pending);
    for (std::size_t i = 0; i < std::size(termination_numbers); ++i)
        if (early_signals[i].load() > 0 || sigismember(&pending, termination_numbers[i]) == 1)
            return termination_numbers[i];
    return 0;
}

int Shell::run(std::function<void()> started)
{
    auto const& numbers = termination_numbers;
    struct Source {
        Impl* impl;
        int number;
    };
    // The sources stay registered until the process ends: removing the last one for a signal puts
    // its default action back, and that would end the process in the middle of its teardown. They
    // are disarmed instead, and their data lives as long as they do.
    std::vector<Source*> sources;
    for (std::size_t i = 0; i < std::size(numbers); ++i) {
        if (ignored_at_start[i])
            continue;
        int const number = numbers[i];
        sources.push_back(new Source { m_impl.get(), number });
        g_unix_signal_add(
            number,
            +[](gpointer data) -> gboolean {
                auto* source = static_cast<Source*>(data);
                if (source->impl)
                    source->impl->termination_signal(source->number);
                return G_SOURCE_CONTINUE;
            },
            sources.back());
    }
    // The sources have the signals now; those kept since the start come first, as they came.
    for (std::size_t i = 0; i < std::size(numbers); ++i)
        for (int n = early_signals[i].exchange(0); n > 0; --n)
            post([impl = m_impl.get(), number = numbers[i]] { impl->termination_signal(number); });
    post(std::move(started));
    gtk_main();
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (int const number : numbers)
        ::sigaction(number, &ignore, nullptr);
    for (Source* source : sources)
        source->impl = nullptr;
    return m_impl->exit_status;
}

void Shell::withdraw()
{
    if (!m_impl->window)
        return;
    gtk_widget_hide(m_impl->window);
    // Nothing iterates the loop any more: the unmapping must reach the display server now.
    gdk_display_flush(gdk_display_get_default());
}

} // namespace vk::desktop
