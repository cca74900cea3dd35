/*
 * Hosts the web UI in one GTK window and connects it to the command dispatcher through a custom
 * URI scheme. A request on that scheme is answered with an embedded asset or judged, parsed and
 * handed to the dispatcher, whose reply finishes it later. Events go the other way, as scripts
 * evaluated in the page. Window and web view belong to the GTK thread, so work from other threads
 * is queued on the main loop with post. create comes first, then run, whose callback executes
 * inside the loop and can open the window; quit ends the loop and sets the status run returns.
 */
#include "shell/shell.hpp"

#include "app/ipc_request.hpp"
#include "app/web_assets.hpp"

#include <vk/core/files.hpp>
#include <vk/core/json.hpp>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>

namespace vk::desktop {

namespace {

// A command's arguments; an 8 MB screenshot in base64 is the largest the UI sends.
constexpr std::size_t max_command_body_bytes = 16 * 1024 * 1024;

// Test runs only: a second scheme standing in for a foreign origin, a log of the command gate's
// decisions, a script evaluated in the page with its answer written to a file, and one snapshot.
struct TestHooks {
    std::filesystem::path folder;
    static constexpr std::string_view foreign_scheme = "vellumkite-e2e";

    static std::optional<TestHooks> from_environment()
    {
        char const* folder = std::getenv("VELLUMKITE_E2E_DIR");
        // An empty variable counts as unset. Whether this returns a value is the one switch for
        // every test path below.
        if (!folder || !*folder)
            return std::nullopt;
        return TestHooks { folder };
    }

    void log(std::string_view line) const
    {
        // Static, so copies of the hooks share one lock and lines from different threads do not
        // mix. The file is reopened for each line and closed on return, so a reader finds every
        // finished line.
        static std::mutex mutex;
        std::lock_guard lock(mutex);
        std::ofstream out(folder / "shell.log", std::ios::app);
        out << line << '\n';
    }
};

template<typename T>
struct GObjectDeleter {
    void operator()(T* object) const
    {
        if (object)
            g_object_unref(object);
    }
};
// Takes over a reference the caller already owns and drops it at scope end. A borrowed pointer
// must not go in here, or its owner's reference would be released.
template<typename T>
using GRef = std::unique_ptr<T, GObjectDeleter<T>>;

// Runs a queued function once. It is not freed here: GLib calls delete_posted when it drops the
// source, which also covers a source removed before it ran.
gboolean run_posted(gpointer data)
{
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

void finish_request(WebKitURISchemeRequest* request, int status, std::string body, std::string_view media_type,
                    std::optional<std::string> const& policy)
{
    // The bytes are not copied: the string moves to the heap and is deleted when the last
    // reference to the GBytes goes, which may be well after this function returns.
    auto* bytes = new std::string(std::move(body));
    GBytes* data = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
    GRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(data));
    GRef<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(data))));
    // The stream holds its own reference to the bytes, so the local one can go. The size had to be
    // read before this.
    g_bytes_unref(data);
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), std::string(media_type).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (policy)
        soup_message_headers_append(headers, "Content-Security-Policy", policy->c_str());
    // Keeps WebKit from storing the answer, so assets and command replies are asked for afresh.
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response.get(), headers); // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Reads a request body within the limit; nothing when it is larger.
std::optional<std::string> read_body(WebKitURISchemeRequest* request)
{
    GRef<GInputStream> stream(webkit_uri_scheme_request_get_http_body(request));
    std::string body;
    // No stream means the request carried no body. That gives an empty string, which callers must
    // keep apart from nullopt.
    if (!stream)
        return body;
    char chunk[64 * 1024];
    for (;;) {
        gssize n = g_input_stream_read(stream.get(), chunk, sizeof(chunk), nullptr, nullptr);
        // A failed read gives nullopt too, so a partly read body is not passed on as if it were
        // whole.
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            return body;
        // Checked before appending, so the buffer stays within the limit. A body of exactly
        // 16,777,216 bytes passes; one byte more is refused.
        if (body.size() + static_cast<std::size_t>(n) > max_command_body_bytes)
            return std::nullopt;
        body.append(chunk, static_cast<std::size_t>(n));
    }
}

// Encodes text as a quoted JSON string, which also serves as a JavaScript literal: a"b becomes
// "a\"b". Text put into a script or a JSON answer goes through here, so quotes in it cannot end
// the literal early.
std::string js_string(std::string_view text) { return core::to_text(core::json(std::string(text))); }

} // namespace

// GTK and WebKit callbacks hold this object's raw address as their user data, so it has to stay at
// one place on the heap while they can still fire.
struct Shell::Impl {
    ShellOptions options;
    std::string policy; // the configured policy; script-src is added per page
    std::optional<TestHooks> test;
    GRef<WebKitWebContext> context;
    GtkWidget* window = nullptr; // owned by GTK once shown
    WebKitWebView* view = nullptr;
    // Stays true after the window is destroyed, so a shell opens its main window at most once.
    bool window_created = false;
    int exit_status = 0;
    // The latest link: the one from the start options until focus_target's open_deep_link replaces
    // it.
    std::optional<std::string> deep_link;
    bool snapshot_taken = false;

    bool on_app_origin() const
    {
        // A missing view or a view without a URL counts as being off the app origin.
        char const* uri = view ? webkit_web_view_get_uri(view) : nullptr;
        return uri && origin_of(uri) == std::optional<std::string>(app_origin);
    }

    void serve_app(WebKitURISchemeRequest* request)
    {
        // The flag leaves percent-escapes in the path undecoded, so the path checks below see it
        // as it was sent. A URI that does not parse leaves the host empty and ends in the 404 for
        // a wrong host.
        GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr);
        std::string path = uri && g_uri_get_path(uri) ? g_uri_get_path(uri) : "/";
        std::string host = uri && g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
        if (uri)
            g_uri_unref(uri);
        if (host != app_host) {
            finish_request(request, 404, "", "text/plain", std::nullopt);
            return;
        }
        // Tested before the asset lookup, so a command path is never answered from the asset
        // table.
        if (is_ipc_path(path)) {
            serve_command(request, path);
            return;
        }
        // The configured policy goes in, and the answer brings back the one for this page. Of the
        // app scheme's answers, only assets carry a policy header.
        auto answer = answer_asset_request(options.context->assets, policy, path);
        if (!answer) {
            finish_request(request, 404, "", "text/plain", std::nullopt);
            return;
        }
        finish_request(request, 200, std::move(answer->body), answer->media_type, answer->content_security_policy);
    }

    // Judges the request from its headers and origin first and reads the body only after
    // acceptance, so a refused call costs no buffering. Answers are 403 for a refusal, 413 for a
    // body that could not be taken, otherwise 200 or 400 from the reply.
    void serve_command(WebKitURISchemeRequest* request, std::string const& path)
    {
        SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
        char const* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
        char const* marker = headers ? soup_message_headers_get_one(headers, std::string(ipc_marker_header).c_str()) : nullptr;
        char const* method = webkit_uri_scheme_request_get_http_method(request);
        WebKitWebView* from = webkit_uri_scheme_request_get_web_view(request);
        char const* top = from ? webkit_web_view_get_uri(from) : nullptr;
        // Only the presence of the marker header counts, not its value. The sending view must be
        // the main window's own, and that view's current URL goes along as the top-level address.
        // The origin is a view into the request's headers, so the facts must not outlive the
        // request.
        IpcRequest const facts { method ? method : "", path,
                                 origin ? std::optional<std::string_view>(origin) : std::nullopt, marker != nullptr,
                                 from != nullptr && from == view, top ? top : "" };
        auto verdict = judge_ipc_request(facts);
        if (test)
            test->log((verdict.command ? "accepted " + *verdict.command : "refused " + verdict.refusal) + " origin="
                      + (origin ? origin : "-"));
        if (!verdict.command) {
            finish_request(request, 403, js_string(verdict.refusal), "application/json", std::nullopt);
            return;
        }
        auto body = read_body(request);
        if (!body) {
            finish_request(request, 413, js_string("command \"" + *verdict.command + "\" refused: arguments too large"),
                           "application/json", std::nullopt);
            return;
        }

        Invocation invocation;
        invocation.command = *verdict.command;
        // The body takes one of three forms: empty becomes {}, valid JSON such as {"id":1} becomes
        // that value, and anything else is passed on as raw bytes, so hello arrives as five bytes.
        if (body->empty()) {
            invocation.arguments = core::json::object();
        } else if (auto parsed = core::parse_json(*body, max_command_body_bytes)) {
            invocation.arguments = std::move(*parsed);
        } else {
            invocation.arguments = RawBody { std::vector<std::uint8_t>(body->begin(), body->end()) };
        }
        // Filled from constants rather than from the request: the gate has already been told
        // whether the call came from the main view.
        invocation.caller = Caller { std::string(main_window_label), std::string(app_origin), FrameKind::TopLevel,
                                     ViewKind::Window };
        invocation.app = options.app;
        invocation.states = options.states;
        // The reply may come from a backend thread; the request is finished on the GTK thread.
        g_object_ref(request);
        // The extra reference taken above keeps the request alive while the command runs. The
        // posted function gives it back after finishing the request, so the reply must arrive
        // once: a second one would release a reference it does not own.
        invocation.reply = ReplyHandle([request](Reply reply) {
            Shell::post([request, reply = std::move(reply)]() mutable {
                finish_request(request, reply.kind == ReplyKind::Success ? 200 : 400, std::move(reply.json),
                               "application/json", std::nullopt);
                g_object_unref(request);
            });
        });
        options.dispatcher->handle(std::move(invocation));
    }

    void serve_foreign(WebKitURISchemeRequest* request)
    {
        // The page calls the health command from its own origin, marker header included, and posts
        // the outcome to its parent frame: answered with status and text, or rejected with the
        // error.
        static constexpr std::string_view page = R"(<!doctype html><meta charset="utf-8"><body>foreign<script>
fetch('vellumkite-app://app/__vellumkite/ipc/health', { method: 'POST', headers: { 'X-VellumKite-IPC': '1' }, body: '{}' })
  .then(r => r.text().then(t => parent.postMessage({ foreign: 'answered', status: r.status, text: t }, '*')))
  .catch(e => parent.postMessage({ foreign: 'rejected', text: String(e) }, '*'));
</script>)";
        finish_request(request, 200, std::string(page), "text/html; charset=utf-8", std::nullopt);
    }

    // The top-level document stays on the app origin: anything else that starts loading there is
    // stopped and the start page comes back. Outside links go through open_external_url.
    void on_load_changed(WebKitLoadEvent event)
    {
        // Redirects are checked as well as starts, because a load that began on the app origin can
        // still be sent elsewhere.
        if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_REDIRECTED) {
            if (!on_app_origin()) {
                webkit_web_view_stop_loading(view);
                webkit_web_view_load_uri(view, std::string(app_start_url).c_str());
            }
        }
        if (event == WEBKIT_LOAD_FINISHED && test)
            start_test_probe();
    }

    // Evaluates probe.js from the test folder every 300 ms and writes each answer to report.txt.
    // The script is read again on each tick, so a test can put it there late or replace it while
    // the program runs.
    void start_test_probe()
    {
        g_timeout_add_full(G_PRIORITY_DEFAULT, 300, [](gpointer data) -> gboolean {
            auto* self = static_cast<Impl*>(data);
            auto script = core::read_file(self->test->folder / "probe.js", 1024 * 1024);
            if (!script)
                return G_SOURCE_CONTINUE;
            webkit_web_view_evaluate_javascript(
                self->view, script->c_str(), static_cast<gssize>(script->size()), nullptr, nullptr, nullptr,
                [](GObject* source, GAsyncResult* result, gpointer user_data) {
                    auto* impl = static_cast<Impl*>(user_data);
                    GError* error = nullptr;
                    // A script that throws gives no value and sets error instead; its message then
                    // becomes the report.
                    GRef<JSCValue> value(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error));
                    std::string text;
                    if (value) {
                        char* s = jsc_value_to_string(value.get());
                        text = s ? s : "";
                        g_free(s);
                    } else {
                        text = std::string("error: ") + (error ? error->message : "?");
                        g_clear_error(&error);
                    }
                    (void)core::replace_file_atomically(impl->test->folder / "report.txt", text);
                    if (!impl->snapshot_taken && text.find("\"loaded\":true") != std::string::npos) {
                        // Set before the snapshot starts, because the snapshot finishes later and
                        // another probe answer could arrive in between and start a second one.
                        impl->snapshot_taken = true;
                        impl->take_snapshot();
                    }
                },
                self);
            return G_SOURCE_CONTINUE;
        }, this, nullptr);
    }

    void take_snapshot()
    {
        webkit_web_view_get_snapshot(
            view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* impl = static_cast<Impl*>(data);
                cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
                // Without a surface no window.png is written.
                if (!surface)
                    return;
                auto const png = impl->test->folder / "window.png";
                cairo_surface_write_to_png(surface, png.c_str());
                cairo_surface_destroy(surface);
            },
            this);
    }

    // Must run on the GTK thread; other threads go through emit. The payload reaches the page as a
    // string holding JSON text, not as an object: the exit request becomes
    // __vellumkiteEmit("desktop-exit-requested", "null").
    void emit_now(std::string const& event, std::string const& payload_json)
    {
        // An event with no app page to receive it is dropped, not kept for later.
        if (!view || !on_app_origin())
            return;
        // The leading test makes the script do nothing on a page that has not defined its receiver
        // yet.
        std::string const script = "window.__vellumkiteEmit && window.__vellumkiteEmit(" + js_string(event) + ", "
            + js_string(payload_json) + ");";
        webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }
};

Shell::Shell(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) { }

Shell::~Shell()
{
    // Destroying the window fires its destroy handler, which writes to the Impl, so this has to
    // happen here, before the members are released. The pointer is null if the window has already
    // gone.
    if (m_impl->window)
        gtk_widget_destroy(m_impl->window);
}

core::Result<std::unique_ptr<Shell>> Shell::create(ShellOptions options)
{
    auto impl = std::make_unique<Impl>();
    impl->policy = options.context->config.csp;
    impl->test = TestHooks::from_environment();
    // The foreign test frame must pass the policy for the command gate to be what refuses it.
    if (std::size_t at = impl->policy.find("frame-src 'self'"); impl->test && at != std::string::npos)
        impl->policy.insert(at + std::string_view("frame-src 'self'").size(), " vellumkite-e2e:");

    auto const data = options.webview_data_dir;
    // The folder must exist before WebKit is given paths inside it. A failure returns before any
    // web context has been made.
    if (auto made = core::create_private_dir(data); !made)
        return std::unexpected(made.error());
    GRef<WebKitWebsiteDataManager> manager(webkit_website_data_manager_new(
        "base-data-directory", (data / "data").c_str(), "base-cache-directory", (data / "cache").c_str(), nullptr));
    impl->context.reset(webkit_web_context_new_with_website_data_manager(manager.get()));
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager.get()),
                                                 (data / "cookies.sqlite").c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);

    auto* security = webkit_web_context_get_security_manager(impl->context.get());
    // Registered as secure, the scheme's pages are not treated as insecure content; the next call
    // allows CORS requests to it.
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(app_scheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(app_scheme).c_str());
    // The handler keeps a raw Impl pointer. Moving the unique_ptr into the Shell below does not
    // change that address.
    webkit_web_context_register_uri_scheme(
        impl->context.get(), std::string(app_scheme).c_str(),
        [](WebKitURISchemeRequest* request, gpointer self) { static_cast<Impl*>(self)->serve_app(request); },
        impl.get(), nullptr);
    if (impl->test) {
        webkit_security_manager_register_uri_scheme_as_secure(security, std::string(TestHooks::foreign_scheme).c_str());
        webkit_web_context_register_uri_scheme(
            impl->context.get(), std::string(TestHooks::foreign_scheme).c_str(),
            [](WebKitURISchemeRequest* request, gpointer self) { static_cast<Impl*>(self)->serve_foreign(request); },
            impl.get(), nullptr);
    }
    // Copied before the options are moved on the next line; the other way round it would read a
    // moved-from value.
    impl->deep_link = options.start_deep_link;
    impl->options = std::move(options);
    return std::unique_ptr<Shell>(new Shell(std::move(impl)));
}

SetupResult Shell::create_main_window(WindowConfig const& config)
{
    auto& impl = *m_impl;
    // A second call returns an error and leaves the first window as it is.
    if (impl.window_created)
        return std::unexpected(std::string("window \"main\" already exists"));
    impl.window_created = true;

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* w = GTK_WINDOW(window);
    gtk_window_set_title(w, config.title.c_str());
    gtk_window_set_default_size(w, static_cast<int>(config.width), static_cast<int>(config.height));
    GdkGeometry hints {};
    hints.min_width = static_cast<int>(config.min_width);
    hints.min_height = static_cast<int>(config.min_height);
    // The mask tells GDK that only the minimum size is set, so the zeroed fields of hints are not
    // used.
    gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(w, config.resizable);
    gtk_window_set_decorated(w, config.decorations);
    gtk_window_set_deletable(w, config.closable);
    gtk_window_set_skip_taskbar_hint(w, config.skip_taskbar);
    gtk_window_set_keep_above(w, config.always_on_top);
    gtk_window_set_keep_below(w, config.always_on_bottom);
    gtk_window_set_accept_focus(w, config.focusable);
    gtk_window_set_focus_on_map(w, config.focus);
    if (config.center)
        gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    if (config.maximized)
        gtk_window_maximize(w);
    if (config.fullscreen)
        gtk_window_fullscreen(w);

    // The view must be made with this context: the app scheme's handler and the storage folders
    // are attached to it, and a view on the default context would have neither.
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(impl.context.get()));
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_javascript(settings, !config.javascript_disabled);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    // Both pointers are set before the first load, since serve_command compares the sending view
    // with view and on_load_changed acts on it.
    impl.window = window;
    impl.view = view;

    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        static_cast<Impl*>(data)->on_load_changed(event);
    }), &impl);
    // No second window: a page's window.open and target=_blank links open nothing here.
    g_signal_connect(view, "decide-policy", G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                                          WebKitPolicyDecisionType type, gpointer) -> gboolean {
        // FALSE leaves other decisions to WebKit's default. Navigation inside the view is watched
        // by on_load_changed instead.
        if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }), nullptr);
    // Closing is held back: the page asks the user and ends the program through its exit commands.
    g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer data) -> gboolean {
        // Brought to the front first, so the user sees the question the page is about to ask.
        // Returning TRUE then stops GTK from destroying the window.
        gtk_window_present(GTK_WINDOW(widget));
        static_cast<Impl*>(data)->emit_now("desktop-exit-requested", "null");
        return TRUE;
    }), &impl);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // Clearing both pointers is how emit_now, has_main_window and the destructor learn that
        // the window is gone.
        self->window = nullptr;
        self->view = nullptr;
    }), &impl);

    // Appended piece by piece: g++ 12 reports a false array bound on the chained operator+.
    std::string url(app_origin);
    url.append("/").append(config.url);
    webkit_web_view_load_uri(view, url.c_str());
    if (config.visible) {
        gtk_widget_show_all(window);
        if (config.focus)
            gtk_window_present(w);
    }
    return {};
}

void Shell::emit(std::string event, std::string payload_json)
{
    // May be called from any thread. The queued function holds a raw Impl pointer, so the shell
    // must still exist when the loop gets to it.
    Impl* impl = m_impl.get();
    post([impl, event = std::move(event), payload = std::move(payload_json)] { impl->emit_now(event, payload); });
}

void Shell::post(std::function<void()> fn)
{
    // The function never runs inside this call, even on the GTK thread. Default priority is used
    // instead of the lower idle one, so posted work does not wait behind redraws; functions posted
    // in turn run in that order.
    g_idle_add_full(G_PRIORITY_DEFAULT, &run_posted, new std::function<void()>(std::move(fn)), &delete_posted);
}

void Shell::show_and_focus_main()
{
    Impl* impl = m_impl.get();
    post([impl] {
        // Tested inside the posted function, because the window can be destroyed between the call
        // and its turn in the loop.
        if (!impl->window)
            return;
        gtk_widget_show(impl->window);
        gtk_window_deiconify(GTK_WINDOW(impl->window));
        gtk_window_present(GTK_WINDOW(impl->window));
    });
}

// These callbacks act at once instead of posting, so they must be called on the GTK thread. The
// show, unminimize and focus ones use the window unchecked: ask has_main_window first.
FocusTarget Shell::focus_target()
{
    Impl* impl = m_impl.get();
    FocusTarget target;
    target.open_deep_link = [impl](std::string const& url) {
        // Kept even when emit_now drops the event for want of a page.
        impl->deep_link = url;
        if (impl->test)
            impl->test->log("deep-link " + url);
        // The URL is quoted here to make it valid JSON, and emit_now quotes the result again to
        // make it a script argument.
        impl->emit_now("deep-link-opened", js_string(url));
    };
    target.has_main_window = [impl] { return impl->window != nullptr; };
    target.show = [impl] { gtk_widget_show(impl->window); };
    target.unminimize = [impl] { gtk_window_deiconify(GTK_WINDOW(impl->window)); };
    target.focus = [impl] { gtk_window_present(GTK_WINDOW(impl->window)); };
    return target;
}

int Shell::run(std::function<void()> started)
{
    // Queued before the loop starts, so the callback runs inside gtk_main and may itself call
    // quit.
    post(std::move(started));
    gtk_main();
    return m_impl->exit_status;
}

void Shell::quit(int status)
{
    Impl* impl = m_impl.get();
    // Posted so that gtk_main_quit runs inside the loop, even when quit is called from another
    // thread or before the loop has begun. The status is stored first, since run reads it once the
    // loop ends.
    post([impl, status] {
        impl->exit_status = status;
        gtk_main_quit();
    });
}

} // namespace vk::desktop
