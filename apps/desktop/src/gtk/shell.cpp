/*
 * Sets up the shell's web context and brings events and window requests onto the GTK thread.
 * open_display comes first; create then prepares storage, the app scheme and the download signal,
 * but no window. Calls such as emit, quit and show_and_focus_main post a function that works on
 * Impl through its plain address, so Impl must outlive the functions still queued. emit_now sends
 * an event only if a page of the app listens, except the exit event, which goes to
 * ask_page_to_exit.
 */
#include "gtk/shell_impl.hpp"

#include "desktop/lifecycle.hpp"
#include "gtk/display_rendering.hpp"
#include "dispatch/ipc_request.hpp"

#include <vk/core/files.hpp>

#include <algorithm>

namespace vk::desktop {

namespace {

gboolean run_posted(gpointer data)
{
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

// Called by GLib when the source goes, whether or not the function has run, so a dropped one is
// freed as well.
void delete_posted(gpointer data)
{
    delete static_cast<std::function<void()>*>(data);
}

using SaveAnswer = std::function<void(std::optional<std::filesystem::path>)>;

// From open_display() to the web context's creation in create(), on a software-GL display only.
std::unique_ptr<GlDriversWithheld> gl_drivers_withheld;

class ShellSaveDialog final : public SaveDialog {
public:
    explicit ShellSaveDialog(std::function<void(SaveDialogRequest, SaveAnswer)> show)
        : m_show(std::move(show))
    {
    }
    void ask(SaveDialogRequest request, SaveAnswer answer) override { m_show(std::move(request), std::move(answer)); }

private:
    std::function<void(SaveDialogRequest, SaveAnswer)> m_show;
};

} // namespace

bool Shell::Impl::on_app_origin() const
{
    char const* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    // An address that has no origin compares unequal to the wrapped app_origin, so it counts as
    // foreign.
    return uri && origin_of(uri) == std::optional<std::string>(app_origin);
}

bool Shell::Impl::has_listener(std::string_view event) const
{
    return std::ranges::any_of(listeners, [&](auto const& entry) { return entry.second == event; });
}

std::string Shell::Impl::emit_script(std::string const& event, std::string const& payload_json)
{
    // The && test keeps the script harmless while the page has not defined the function. The
    // payload goes as a string: {"a":1} arrives as text, not as an object.
    return "window.__vellumkiteEmit && window.__vellumkiteEmit(" + js_string(event) + ", " + js_string(payload_json)
        + ");";
}

void Shell::Impl::emit_now(std::string const& event, std::string const& payload_json)
{
    // Comes before the checks below, since an exit request must still work when no page can hear
    // it.
    if (event == exit_texts::event) {
        ask_page_to_exit(); // its payload is always null
        return;
    }
    // An event that fails a test is dropped, not queued for a later page.
    if (!view || !on_app_origin() || !page_alive || !has_listener(event))
        return;
    std::string const script = emit_script(event, payload_json);
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr, nullptr, nullptr);
}

bool Shell::open_display(int& argc, char**& argv)
{
    return open_toolkit_display(argc, argv, gl_drivers_withheld);
}

Shell::Shell(std::unique_ptr<Impl> impl)
    : m_impl(std::move(impl))
{
}

Shell::~Shell()
{
    // The timer's callback holds the address of Impl, so it must not fire once Impl is gone.
    if (m_impl->exit_answer_timer)
        g_source_remove(m_impl->exit_answer_timer);
    if (m_impl->window)
        gtk_widget_destroy(m_impl->window);
}

core::Result<std::unique_ptr<Shell>> Shell::create(ShellOptions options)
{
    // The scheme handler and the signal below keep this address; Impl stays put on the heap when
    // the pointer moves into Shell.
    auto impl = std::make_unique<Impl>();
    impl->probe = E2eProbe::from_environment();
    impl->policy = impl->probe ? impl->probe->widen_policy(options.context->config.csp) : options.context->config.csp;

    auto const data = options.webview_data_dir;
    if (auto made = core::create_private_dir(data); !made)
        return std::unexpected(made.error());
    GRef<WebKitWebsiteDataManager> manager(webkit_website_data_manager_new(
        "base-data-directory", (data / "data").c_str(), "base-cache-directory", (data / "cache").c_str(), nullptr));
    impl->context.reset(webkit_web_context_new_with_website_data_manager(manager.get()));
    // The context has made its display connection; the web process it starts later must find GL.
    gl_drivers_withheld.reset();
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager.get()),
        (data / "cookies.sqlite").c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);

    auto* security = webkit_web_context_get_security_manager(impl->context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(app_scheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(app_scheme).c_str());
    webkit_web_context_register_uri_scheme(
        impl->context.get(), std::string(app_scheme).c_str(),
        [](WebKitURISchemeRequest* request, gpointer self) { static_cast<Impl*>(self)->serve_app(request); },
        impl.get(), nullptr);
    if (impl->probe)
        impl->probe->register_foreign_scheme(impl->context.get());
    // Downloads of every web view are decided here; only window "main" may download at all.
    g_signal_connect(impl->context.get(), "download-started",
        G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer self) {
            static_cast<Impl*>(self)->on_download_started(download);
        }),
        impl.get());
    impl->deep_link = options.start_deep_link;
    // Moved last because the lines above still read options.
    impl->options = std::move(options);
    return std::unique_ptr<Shell>(new Shell(std::move(impl)));
}

void Shell::emit(std::string event, std::string payload_json)
{
    Impl* impl = m_impl.get();
    post([impl, event = std::move(event), payload = std::move(payload_json)] { impl->emit_now(event, payload); });
}

void Shell::post(std::function<void()> fn)
{
    // The default priority, higher than the usual idle one, keeps redraws from holding posted
    // functions back. Functions posted one after another run in that order.
    g_idle_add_full(G_PRIORITY_DEFAULT, &run_posted, new std::function<void()>(std::move(fn)), &delete_posted);
}

void Shell::show_and_focus_main()
{
    Impl* impl = m_impl.get();
    post([impl] {
        if (!impl->window)
            return;
        gtk_widget_show(impl->window);
        gtk_window_deiconify(GTK_WINDOW(impl->window));
        gtk_window_present(GTK_WINDOW(impl->window));
    });
}

FocusTarget Shell::focus_target()
{
    Impl* impl = m_impl.get();
    FocusTarget target;
    target.open_deep_link = [impl](std::string const& url) {
        // Kept before the event is sent, so the link is not lost when emit_now drops the event.
        impl->deep_link = url;
        impl->log("deep-link " + url);
        impl->emit_now("deep-link-opened", js_string(url));
    };
    target.has_main_window = [impl] { return impl->window != nullptr; };
    // This and the next two use window untested, so has_main_window must be asked first. None of
    // them posts: the caller must be on the GTK thread.
    target.show = [impl] { gtk_widget_show(impl->window); };
    target.unminimize = [impl] { gtk_window_deiconify(GTK_WINDOW(impl->window)); };
    target.focus = [impl] { gtk_window_present(GTK_WINDOW(impl->window)); };
    return target;
}

void Shell::quit(int status)
{
    Impl* impl = m_impl.get();
    post([impl, status] { impl->exit_requested(status); });
}

void Shell::quit_now(int status)
{
    Impl* impl = m_impl.get();
    post([impl, status] {
        // Set before the loop ends, because run() returns it.
        impl->exit_status = status;
        gtk_main_quit();
    });
}

void Shell::set_hooks(ShellHooks hooks)
{
    m_impl->hooks = std::move(hooks);
}

std::shared_ptr<SaveDialog> Shell::save_dialog()
{
    Impl* impl = m_impl.get();
    // The dialog may be asked from another thread; it holds the address of Impl, so it must not be
    // used after the shell is gone.
    return std::make_shared<ShellSaveDialog>([impl](SaveDialogRequest request, SaveAnswer answer) {
        post([impl, request = std::move(request), answer = std::move(answer)]() mutable {
            impl->show_save_dialog(request, std::move(answer));
        });
    });
}

} // namespace vk::desktop
