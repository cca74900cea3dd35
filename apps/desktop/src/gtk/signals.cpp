// Exit requests of the shell: from quit(), from termination signals, and the native confirmation
// used when no page of ours can hear the request.

#include "gtk/shell_impl.hpp"

#include "desktop/lifecycle.hpp"

#include <glib-unix.h>

#include <csignal>
#include <vector>

namespace vk::desktop {

namespace {

constexpr char const* confirm_text = "窗口未显示 Vellum Kite 页面。要退出 Vellum Kite 吗？";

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

// The answer to the native exit confirmation.
static void answer_exit_confirmation(GtkDialog* d, gint response, gpointer data)
{
    auto* self = static_cast<Shell::Impl*>(data);
    gtk_widget_destroy(GTK_WIDGET(d));
    self->confirming_exit = false;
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

void Shell::Impl::confirm_exit_natively()
{
    if (confirming_exit)
        return;
    confirming_exit = true;
    log("exit confirmation shown");
    // The buttons speak the text's language; GTK's stock Yes/No follow the system's locale.
    GtkWidget* dialog = gtk_message_dialog_new(window ? GTK_WINDOW(window) : nullptr, GTK_DIALOG_MODAL,
        GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", confirm_text);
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
    gtk_widget_show(dialog);
}

int Shell::run(std::function<void()> started)
{
    static constexpr int numbers[] = { SIGINT, SIGTERM, SIGHUP };
    struct Source {
        Impl* impl;
        int number;
    };
    // The sources stay registered until the process ends: removing the last one for a signal puts
    // its default action back, and that would end the process in the middle of its teardown. They
    // are disarmed instead, and their data lives as long as they do.
    std::vector<Source*> sources;
    for (int const number : numbers) {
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
