#include "gtk/shell.hpp"

#include "dispatch/ipc_request.hpp"
#include "startup/web_assets.hpp"
#include "desktop/allow_list.hpp"
#include "dispatch/text_result.hpp"

#include <vk/core/files.hpp>
#include <vk/core/json.hpp>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <csignal>
#include <fstream>
#include <map>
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
        if (!folder || !*folder)
            return std::nullopt;
        return TestHooks { folder };
    }

    void log(std::string_view line) const
    {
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
template<typename T>
using GRef = std::unique_ptr<T, GObjectDeleter<T>>;

gboolean run_posted(gpointer data)
{
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

void finish_request(WebKitURISchemeRequest* request, int status, std::string body, std::string_view media_type,
                    std::optional<std::string> const& policy)
{
    auto* bytes = new std::string(std::move(body));
    GBytes* data = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
    GRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(data));
    GRef<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(data))));
    g_bytes_unref(data);
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), std::string(media_type).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (policy)
        soup_message_headers_append(headers, "Content-Security-Policy", policy->c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response.get(), headers); // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Reads a request body within the limit; nothing when it is larger.
std::optional<std::string> read_body(WebKitURISchemeRequest* request)
{
    GRef<GInputStream> stream(webkit_uri_scheme_request_get_http_body(request));
    std::string body;
    if (!stream)
        return body;
    char chunk[64 * 1024];
    for (;;) {
        gssize n = g_input_stream_read(stream.get(), chunk, sizeof(chunk), nullptr, nullptr);
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            return body;
        if (body.size() + static_cast<std::size_t>(n) > max_command_body_bytes)
            return std::nullopt;
        body.append(chunk, static_cast<std::size_t>(n));
    }
}

std::string js_string(std::string_view text) { return core::to_text(core::json(std::string(text))); }

} // namespace

struct Shell::Impl {
    ShellOptions options;
    std::string policy; // the configured policy; script-src is added per page
    std::optional<TestHooks> test;
    GRef<WebKitWebContext> context;
    GtkWidget* window = nullptr; // owned by GTK once shown
    WebKitWebView* view = nullptr;
    bool window_created = false;
    int exit_status = 0;
    std::optional<std::string> deep_link;
    bool snapshot_taken = false;
    ShellHooks hooks;
    // The page's event subscriptions, by id; an event no one listens to is not sent.
    std::map<std::uint64_t, std::string> listeners;
    std::uint64_t next_listener = 0;
    bool fullscreen = false;
    int last_width = 0;
    int last_height = 0;

    bool on_app_origin() const
    {
        char const* uri = view ? webkit_web_view_get_uri(view) : nullptr;
        return uri && origin_of(uri) == std::optional<std::string>(app_origin);
    }

    void serve_app(WebKitURISchemeRequest* request)
    {
        GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr);
        std::string path = uri && g_uri_get_path(uri) ? g_uri_get_path(uri) : "/";
        std::string host = uri && g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
        if (uri)
            g_uri_unref(uri);
        if (host != app_host) {
            finish_request(request, 404, "", "text/plain", std::nullopt);
            return;
        }
        if (is_ipc_path(path)) {
            serve_command(request, path);
            return;
        }
        auto answer = answer_asset_request(options.context->assets, policy, path);
        if (!answer) {
            finish_request(request, 404, "", "text/plain", std::nullopt);
            return;
        }
        finish_request(request, 200, std::move(answer->body), answer->media_type, answer->content_security_policy);
    }

    void serve_command(WebKitURISchemeRequest* request, std::string const& path)
    {
        SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
        char const* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
        char const* marker = headers ? soup_message_headers_get_one(headers, std::string(ipc_marker_header).c_str()) : nullptr;
        char const* method = webkit_uri_scheme_request_get_http_method(request);
        WebKitWebView* from = webkit_uri_scheme_request_get_web_view(request);
        char const* top = from ? webkit_web_view_get_uri(from) : nullptr;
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

        if (auto operation = parse_builtin_name(*verdict.command)) {
            BuiltinCaller caller { from != nullptr && from == view ? std::string(main_window_label) : std::string(),
                                   origin ? std::string(origin) : origin_of(top ? top : "").value_or("") };
            serve_builtin(request, *operation, caller, *body);
            return;
        }

        Invocation invocation;
        invocation.command = *verdict.command;
        if (body->empty()) {
            invocation.arguments = core::json::object();
        } else if (auto parsed = core::parse_json(*body, max_command_body_bytes)) {
            invocation.arguments = std::move(*parsed);
        } else {
            invocation.arguments = RawBody { std::vector<std::uint8_t>(body->begin(), body->end()) };
        }
        invocation.caller = Caller { std::string(main_window_label), std::string(app_origin), FrameKind::TopLevel,
                                     ViewKind::Window };
        invocation.app = options.app;
        invocation.states = options.states;
        // The reply may come from a backend thread; the request is finished on the GTK thread.
        g_object_ref(request);
        invocation.reply = ReplyHandle([request](Reply reply) {
            Shell::post([request, reply = std::move(reply)]() mutable {
                finish_request(request, reply.kind == ReplyKind::Success ? 200 : 400, std::move(reply.json),
                               "application/json", std::nullopt);
                g_object_unref(request);
            });
        });
        options.dispatcher->handle(std::move(invocation));
    }


    // The shell's own operations, answered here on the GTK thread. The allow-list is checked first;
    // a granted operation this shell does not carry out answers so, plainly.
    void serve_builtin(WebKitURISchemeRequest* request, BuiltinOperation operation, BuiltinCaller const& caller,
                       std::string const& body)
    {
        auto answer = [request](int status, std::string json) {
            finish_request(request, status, std::move(json), "application/json", std::nullopt);
        };
        if (!is_builtin_permitted(shell_allow_list(), operation, caller)) {
            if (test)
                test->log("builtin refused " + std::string(operation.group) + "." + std::string(operation.operation));
            answer(403, js_string(builtin_refusal(operation)));
            return;
        }
        core::json arguments = core::json::object();
        if (!body.empty()) {
            auto parsed = core::parse_json(body, max_command_body_bytes);
            if (!parsed) {
                answer(400, js_string("arguments of " + std::string(operation.group) + "."
                                      + std::string(operation.operation) + " are not JSON"));
                return;
            }
            arguments = std::move(*parsed);
        }
        auto result = run_builtin(operation, arguments);
        if (!result)
            answer(400, js_string(result.error()));
        else
            answer(200, core::to_text(*result));
    }

    TextResult<core::json> run_builtin(BuiltinOperation operation, core::json const& arguments)
    {
        auto const is = [&](std::string_view group, std::string_view name) {
            return operation.group == group && operation.operation == name;
        };
        core::RecordReader reader(arguments, std::string(operation.group) + "." + std::string(operation.operation));
        auto const finish = [&](core::json value) -> TextResult<core::json> {
            if (auto done = reader.finish(); !done)
                return std::unexpected(done.error().message);
            return value;
        };
        if (is("event", "listen")) {
            std::string event = reader.string("event");
            if (!reader.ok())
                return finish(nullptr);
            listeners.emplace(++next_listener, std::move(event));
            return finish(next_listener);
        }
        if (is("event", "unlisten")) {
            auto const id = reader.u64("id");
            if (reader.ok())
                listeners.erase(id);
            return finish(nullptr);
        }
        if (is("deep_link", "get_current"))
            return finish(deep_link ? core::json::array({ *deep_link }) : core::json(nullptr));
        if (is("window", "is_fullscreen"))
            return finish(fullscreen);
        if (is("window", "set_fullscreen")) {
            bool const on = reader.boolean("fullscreen");
            if (reader.ok() && window) {
                if (on)
                    gtk_window_fullscreen(GTK_WINDOW(window));
                else
                    gtk_window_unfullscreen(GTK_WINDOW(window));
            }
            return finish(nullptr);
        }
        if (is("path", "resolve_directory")) {
            std::string const directory = reader.string("directory");
            if (!reader.ok())
                return finish(nullptr);
            auto folder = resolve_known_folder(known_folders(), directory);
            if (!folder)
                return std::unexpected("unknown directory \"" + directory + "\"");
            return finish(folder->string());
        }
        if (is("path", "join")) {
            std::vector<std::string> parts;
            if (auto const* list = reader.array("paths")) {
                for (auto const& part : *list) {
                    if (!part.is_string()) {
                        reader.complain("paths", "an array of texts");
                        break;
                    }
                    parts.push_back(part.get<std::string>());
                }
            }
            if (!reader.ok())
                return finish(nullptr);
            return finish(join_paths(parts));
        }
        return std::unexpected(builtin_not_supported(operation));
    }

    KnownFolders known_folders() const
    {
        KnownFolders folders;
        folders.app_data = options.app ? options.app->data_dir : std::filesystem::path();
        char const* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
        folders.downloads = downloads ? std::filesystem::path(downloads)
                                      : std::filesystem::path(g_get_home_dir()) / "Downloads";
        return folders;
    }

    bool has_listener(std::string_view event) const
    {
        return std::ranges::any_of(listeners, [&](auto const& entry) { return entry.second == event; });
    }

    // The shell's exit request: the run-event hook decides whether the loop ends.
    void exit_requested(std::optional<int> status)
    {
        HookDecision decision = HookDecision::Proceed;
        if (hooks.run_event)
            decision = hooks.run_event(RunEvent { RunEventKind::ExitRequested, status });
        if (test)
            test->log(std::string("exit request ") + (status ? std::to_string(*status) : "-")
                      + (decision == HookDecision::HoldBack ? " held back" : " passes"));
        if (decision == HookDecision::HoldBack)
            return;
        exit_status = status.value_or(0);
        gtk_main_quit();
    }

    // Every download of window "main" is decided when its destination is: only a URL bound to a
    // live reservation goes ahead, to the place the user chose.
    void on_download_started(WebKitDownload* download)
    {
        if (webkit_download_get_web_view(download) != view) {
            webkit_download_cancel(download);
            return;
        }
        g_signal_connect(download, "decide-destination",
                         G_CALLBACK(+[](WebKitDownload* d, gchar*, gpointer data) -> gboolean {
                             static_cast<Impl*>(data)->decide_destination(d);
                             return TRUE;
                         }),
                         this);
        g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* d, gpointer data) {
            auto* self = static_cast<Impl*>(data);
            if (self->test) {
                char const* destination = webkit_download_get_destination(d);
                self->test->log(std::string("download finished ") + (destination ? destination : "-"));
            }
        }), this);
    }

    void decide_destination(WebKitDownload* download)
    {
        WebKitURIRequest* uri_request = webkit_download_get_request(download);
        char const* uri = uri_request ? webkit_uri_request_get_uri(uri_request) : nullptr;
        DownloadRequest requested { uri ? uri : "", {} };
        auto* downloads = options.states ? options.states->find<DownloadState>() : nullptr;
        DownloadVerdict verdict = DownloadVerdict::Refuse;
        if (downloads && uri)
            verdict = handle_webview_download(*downloads, requested);
        gchar* destination = verdict == DownloadVerdict::Allow
            ? g_filename_to_uri(requested.destination.c_str(), nullptr, nullptr)
            : nullptr;
        if (test)
            test->log(destination ? "download allowed " + requested.destination.string()
                                  : "download refused " + requested.url);
        if (!destination) {
            webkit_download_cancel(download);
            return;
        }
        // The save dialog already asked whether an existing file may be replaced.
        webkit_download_set_allow_overwrite(download, TRUE);
        webkit_download_set_destination(download, destination);
        g_free(destination);
    }

    // The save dialog, transient for window "main". Test runs answer it from a file instead.
    void show_save_dialog(SaveDialogRequest const& request, std::function<void(std::optional<std::filesystem::path>)> answer)
    {
        GtkWindow* owner = request.window_label == main_window_label && window ? GTK_WINDOW(window) : nullptr;
        if (test) {
            test->log("save-dialog title=" + request.title + " name=" + request.suggested_name
                      + " owner=" + (owner ? "main" : "-"));
            auto chosen = core::read_file(test->folder / "save-answer.txt", 4096);
            if (!chosen || chosen->empty())
                answer(std::nullopt);
            else
                answer(std::filesystem::path(*chosen));
            return;
        }
        GtkFileChooserNative* chooser = gtk_file_chooser_native_new(request.title.c_str(), owner,
                                                                    GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
        gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), request.suggested_name.c_str());
        gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
        using Answer = std::function<void(std::optional<std::filesystem::path>)>;
        g_object_set_data_full(G_OBJECT(chooser), "vk-answer", new Answer(std::move(answer)),
                               [](gpointer p) { delete static_cast<Answer*>(p); });
        g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer) {
            auto* reply = static_cast<Answer*>(g_object_get_data(G_OBJECT(dialog), "vk-answer"));
            std::optional<std::filesystem::path> chosen;
            if (response == GTK_RESPONSE_ACCEPT) {
                if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                    chosen = std::filesystem::path(file);
                    g_free(file);
                }
            }
            if (reply)
                (*reply)(std::move(chosen));
            g_object_unref(dialog);
        }), nullptr);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    }

    void serve_foreign(WebKitURISchemeRequest* request)
    {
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
        if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_REDIRECTED) {
            if (!on_app_origin()) {
                webkit_web_view_stop_loading(view);
                webkit_web_view_load_uri(view, std::string(app_start_url).c_str());
            }
        }
        if (event == WEBKIT_LOAD_COMMITTED)
            listeners.clear(); // the previous document's listeners are gone with it
        if (event == WEBKIT_LOAD_FINISHED && test)
            start_test_probe();
    }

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
                if (!surface)
                    return;
                auto const png = impl->test->folder / "window.png";
                cairo_surface_write_to_png(surface, png.c_str());
                cairo_surface_destroy(surface);
            },
            this);
    }

    void emit_now(std::string const& event, std::string const& payload_json)
    {
        if (!view || !on_app_origin() || !has_listener(event))
            return;
        std::string const script = "window.__vellumkiteEmit && window.__vellumkiteEmit(" + js_string(event) + ", "
            + js_string(payload_json) + ");";
        webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }
};

bool Shell::open_display(int& argc, char**& argv) { return gtk_init_check(&argc, &argv) != FALSE; }

Shell::Shell(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) { }

Shell::~Shell()
{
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
    if (auto made = core::create_private_dir(data); !made)
        return std::unexpected(made.error());
    GRef<WebKitWebsiteDataManager> manager(webkit_website_data_manager_new(
        "base-data-directory", (data / "data").c_str(), "base-cache-directory", (data / "cache").c_str(), nullptr));
    impl->context.reset(webkit_web_context_new_with_website_data_manager(manager.get()));
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager.get()),
                                                 (data / "cookies.sqlite").c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);

    auto* security = webkit_web_context_get_security_manager(impl->context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(app_scheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(app_scheme).c_str());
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
    // Downloads of every web view are decided here; only window "main" may download at all.
    g_signal_connect(impl->context.get(), "download-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer self) {
                         static_cast<Impl*>(self)->on_download_started(download);
                     }),
                     impl.get());
    impl->deep_link = options.start_deep_link;
    impl->options = std::move(options);
    return std::unique_ptr<Shell>(new Shell(std::move(impl)));
}

TextResult<> Shell::create_main_window(WindowConfig const& config)
{
    auto& impl = *m_impl;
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

    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(impl.context.get()));
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_javascript(settings, !config.javascript_disabled);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    impl.window = window;
    impl.view = view;

    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        static_cast<Impl*>(data)->on_load_changed(event);
    }), &impl);
    // No second window: a page's window.open and target=_blank links open nothing here.
    g_signal_connect(view, "decide-policy", G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                                          WebKitPolicyDecisionType type, gpointer) -> gboolean {
        if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }), nullptr);
    // The window-event hook decides every close request before GTK acts on it.
    g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
        auto* self = static_cast<Impl*>(data);
        if (self->test)
            self->test->log("close request");
        if (!self->hooks.window_event)
            return TRUE; // nothing may close the window before the hook is in place
        return self->hooks.window_event(WindowEventKind::CloseRequested) == HookDecision::HoldBack;
    }), &impl);
    g_signal_connect(window, "window-state-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, gpointer data) -> gboolean {
                         auto* self = static_cast<Impl*>(data);
                         self->fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
                         return FALSE;
                     }),
                     &impl);
    // The page follows the window's size (its full-screen mode among others) through this event.
    g_signal_connect(window, "configure-event", G_CALLBACK(+[](GtkWidget* widget, GdkEventConfigure*, gpointer data) -> gboolean {
        auto* self = static_cast<Impl*>(data);
        int width = 0;
        int height = 0;
        gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
        int const scale = gtk_widget_get_scale_factor(widget);
        width *= scale;
        height *= scale;
        if (width != self->last_width || height != self->last_height) {
            self->last_width = width;
            self->last_height = height;
            self->emit_now("window-resized", core::to_text(core::json { { "width", width }, { "height", height } }));
        }
        return FALSE;
    }), &impl);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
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
    Impl* impl = m_impl.get();
    post([impl, event = std::move(event), payload = std::move(payload_json)] { impl->emit_now(event, payload); });
}

void Shell::post(std::function<void()> fn)
{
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
        impl->deep_link = url;
        if (impl->test)
            impl->test->log("deep-link " + url);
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
    // A termination signal is an exit request without a status, held back like any other.
    std::vector<guint> sources;
    for (int const number : { SIGINT, SIGTERM, SIGHUP })
        sources.push_back(g_unix_signal_add(number, +[](gpointer data) -> gboolean {
            static_cast<Impl*>(data)->exit_requested(std::nullopt);
            return G_SOURCE_CONTINUE;
        }, m_impl.get()));
    post(std::move(started));
    gtk_main();
    for (guint const source : sources)
        g_source_remove(source);
    return m_impl->exit_status;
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
        impl->exit_status = status;
        gtk_main_quit();
    });
}

void Shell::set_hooks(ShellHooks hooks) { m_impl->hooks = std::move(hooks); }

namespace {

using SaveAnswer = std::function<void(std::optional<std::filesystem::path>)>;

class ShellSaveDialog final : public SaveDialog {
public:
    explicit ShellSaveDialog(std::function<void(SaveDialogRequest, SaveAnswer)> show) : m_show(std::move(show)) { }
    void ask(SaveDialogRequest request, SaveAnswer answer) override { m_show(std::move(request), std::move(answer)); }

private:
    std::function<void(SaveDialogRequest, SaveAnswer)> m_show;
};

} // namespace

std::shared_ptr<SaveDialog> Shell::save_dialog()
{
    Impl* impl = m_impl.get();
    return std::make_shared<ShellSaveDialog>([impl](SaveDialogRequest request, SaveAnswer answer) {
        post([impl, request = std::move(request), answer = std::move(answer)]() mutable {
            impl->show_save_dialog(request, std::move(answer));
        });
    });
}

} // namespace vk::desktop
