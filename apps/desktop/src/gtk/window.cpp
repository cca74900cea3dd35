// Window "main", its web view, and where the view's top document may go.

#include "gtk/shell_impl.hpp"

#include "gtk/display_rendering.hpp"
#include "gtk/window_icon.hpp"

#include "dispatch/ipc_request.hpp"
#include "startup/web_assets.hpp"

#include <vk/core/json.hpp>

#include <algorithm>

#ifdef VK_BENCH_LOAD_MARKER
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>
#endif

namespace vk::desktop {

namespace {

// A page that takes its web process down again and again is not reloaded for ever: after this many
// ends within the span below the window stays empty (closing it still asks natively).
constexpr std::size_t page_reloads_per_span = 3;
constexpr std::int64_t page_reload_span_us = 5 * 60 * G_USEC_PER_SEC;

// The application icon, 32 x 32, from pixels drawn at build time. The pixels are static, so the
// pixbuf borrows them.
GRef<GdkPixbuf> default_window_icon()
{
    auto const icon = window_icon_pixels();
    return GRef<GdkPixbuf>(gdk_pixbuf_new_from_data(
        icon.rgba, GDK_COLORSPACE_RGB, TRUE, 8, icon.size, icon.size, icon.size * 4, nullptr, nullptr));
}

// Where a navigation goes, as an origin. A blob: URL belongs to the origin that made it; an empty
// document (about:blank, about:srcdoc) counts as the app's own, as it holds nothing of anyone's.
std::optional<std::string> target_origin(WebKitURIRequest* request)
{
    char const* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (!uri)
        return std::nullopt;
    std::string_view text(uri);
    if (text == "about:blank" || text == "about:srcdoc")
        return std::string(app_origin);
    if (text.starts_with("blob:"))
        text.remove_prefix(5);
    return origin_of(text);
}

// WebKit's own menu (Back, Forward, Stop, Reload, in the system's language) has no place beside the
// page. A text field keeps its editing entries, and nothing else, labelled in the page's language
// (WebKit's own labels follow the system's locale); everywhere else no menu opens. True when the
// trimmed menu is to be shown.
bool keep_editing_entries_only(WebKitContextMenu* menu, WebKitHitTestResult* hit)
{
    if (!hit || !webkit_hit_test_result_context_is_editable(hit))
        return false;
    GList* const items = g_list_copy(webkit_context_menu_get_items(menu));
    guint position = 0;
    for (GList* at = items; at; at = at->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(at->data);
        WebKitContextMenuAction const action = webkit_context_menu_item_get_stock_action(item);
        char const* label = nullptr;
        switch (action) {
        case WEBKIT_CONTEXT_MENU_ACTION_CUT:
            label = "剪切";
            break;
        case WEBKIT_CONTEXT_MENU_ACTION_COPY:
            label = "复制";
            break;
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
            label = "粘贴";
            break;
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
            label = "粘贴为纯文本";
            break;
        case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
            label = "删除";
            break;
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
            label = "全选";
            break;
        default:
            break;
        }
        webkit_context_menu_remove(menu, item);
        if (label)
            webkit_context_menu_insert(menu, webkit_context_menu_item_new_from_stock_action_with_label(action, label),
                static_cast<gint>(position++));
    }
    g_list_free(items);
    return webkit_context_menu_get_n_items(menu) > 0;
}

struct WindowSize {
    int width;
    int height;
};

// The configured first size, cut to the work area of the monitor the window opens on: with no
// window manager to move or shrink it, or on a screen smaller than that size, part of the window
// would lie past the screen's edge for good. Never below the minimum size, which the page's layout
// needs. Before it is shown the window has no monitor: the primary one is where a window manager
// opens it, and without one the window opens in the top left corner.
WindowSize first_size(GdkDisplay* display, WindowConfig const& config)
{
    WindowSize size { static_cast<int>(config.width), static_cast<int>(config.height) };
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor)
        monitor = gdk_display_get_monitor_at_point(display, 0, 0);
    if (monitor) {
        GdkRectangle area {};
        gdk_monitor_get_workarea(monitor, &area);
        if (area.width > 0 && area.height > 0) {
            size.width = std::min(size.width, area.width);
            size.height = std::min(size.height, area.height);
        }
    }
    size.width = std::max(size.width, static_cast<int>(config.min_width));
    size.height = std::max(size.height, static_cast<int>(config.min_height));
    return size;
}

// The labels of the menu's entries, for the test probe's log: " [剪切] [复制]".
std::string menu_labels(WebKitContextMenu* menu)
{
    std::string labels;
    for (GList* at = webkit_context_menu_get_items(menu); at; at = at->next) {
        // The entry's label is held by its GtkAction alone, which WebKitGTK 4.1 still keeps.
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        GtkAction* action = webkit_context_menu_item_get_action(WEBKIT_CONTEXT_MENU_ITEM(at->data));
        char const* label = action ? gtk_action_get_label(action) : nullptr;
        G_GNUC_END_IGNORE_DEPRECATIONS
        labels.append(" [").append(label ? label : "").append("]");
    }
    return labels;
}

#ifdef VK_BENCH_LOAD_MARKER
// Benchmark builds only: the start-up benchmark learns that the app page has loaded from the file
// named by VK_BENCH_LOADED, created here (its closing is what the benchmark waits for).
void mark_loaded_for_benchmark()
{
    char const* marker = std::getenv("VK_BENCH_LOADED");
    if (!marker || !*marker)
        return;
    int const fd = ::open(marker, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
}
#endif

} // namespace

TextResult<> Shell::create_main_window(WindowConfig const& config)
{
    auto& impl = *m_impl;
    if (impl.window_created)
        return refuse("window \"main\" already exists");
    impl.window_created = true;

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* w = GTK_WINDOW(window);
    gtk_window_set_title(w, config.title.c_str());
    auto const size = first_size(gtk_widget_get_display(window), config);
    gtk_window_set_default_size(w, size.width, size.height);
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
    // With GL drawn in software, accelerated compositing roughly doubles the web process's private
    // memory (measured on Xvfb: about 115 MiB against 54 MiB for a small page) and does not start
    // the page sooner; hardware-rendered displays keep WebKit's default.
    if (display_renders_gl_in_software(gtk_widget_get_display(window)))
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    impl.window = window;
    impl.view = view;

    impl.connect_view_signals();
    impl.connect_window_signals();

    // Appended piece by piece: g++ 12 reports a false array bound on the chained operator+.
    std::string url(app_origin);
    url.append("/").append(config.url);
    webkit_web_view_load_uri(view, url.c_str());
    if (auto icon = default_window_icon())
        gtk_window_set_icon(w, icon.get());
    if (config.visible) {
        gtk_widget_show_all(window);
        if (config.focus)
            gtk_window_present(w);
    }
    return {};
}

// The top document stays on the app origin. Navigation actions elsewhere are refused before they
// start (a link, a form, a dropped file); a frame may load what the page's policy lets it load,
// which for the app is its own origin only. No second window opens.
bool Shell::Impl::decide_navigation(WebKitNavigationPolicyDecision* decision, WebKitPolicyDecisionType type)
{
    auto* verdict = WEBKIT_POLICY_DECISION(decision);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(verdict);
        return true;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
        return false;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(decision);
    auto const origin = target_origin(action ? webkit_navigation_action_get_request(action) : nullptr);
    bool const ours = origin == std::optional<std::string>(app_origin);
    bool const test_frame = origin && probe && probe->is_foreign_origin(*origin);
    if (ours || test_frame)
        return false;
    log("navigation refused " + origin.value_or("-"));
    webkit_policy_decision_ignore(verdict);
    return true;
}

// A second line behind decide_navigation: a top document of another origin that got committed
// anyway is replaced by the start page at once.
void Shell::Impl::on_load_changed(WebKitLoadEvent event)
{
    if (event == WEBKIT_LOAD_COMMITTED) {
        listeners.clear(); // the previous document's listeners are gone with it, and what it was sent
        exit_in_page = false;
        page_alive = true;
        if (!on_app_origin()) {
            char const* uri = webkit_web_view_get_uri(view);
            log(std::string("top document left the app: ") + origin_of(uri ? uri : "").value_or("-"));
            webkit_web_view_stop_loading(view);
            // Not from inside the signal: WebKit is still committing the document.
            Shell::post([this] { show_start_page(); });
        }
    }
    if (event == WEBKIT_LOAD_FINISHED && probe && on_app_origin())
        probe->page_loaded(view);
#ifdef VK_BENCH_LOAD_MARKER
    if (event == WEBKIT_LOAD_FINISHED && on_app_origin())
        mark_loaded_for_benchmark();
#endif
}

void Shell::Impl::show_start_page()
{
    if (view && !on_app_origin())
        webkit_web_view_load_uri(view, std::string(app_start_url).c_str());
}

// The page's web process ended (a crash, the memory limit): the view is left blank, and no page
// hears the exit request. The start page is loaded again in a new web process, unless the page has
// ended too often lately.
void Shell::Impl::on_web_process_ended(WebKitWebProcessTerminationReason reason)
{
    page_alive = false;
    listeners.clear();
    exit_in_page = false;
    char const* why = reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed"
        : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit"
                                                               : "ended";
    std::int64_t const now = g_get_monotonic_time();
    std::erase_if(page_ends, [now](std::int64_t at) { return now - at > page_reload_span_us; });
    page_ends.push_back(now);
    if (page_ends.size() > page_reloads_per_span) {
        log(std::string("web process ended (") + why + "); the page ended too often, not reloaded");
        return;
    }
    log(std::string("web process ended (") + why + "); start page reloaded");
    // Not from inside the signal: WebKit is still tearing the old process down.
    Shell::post([this] {
        if (view)
            webkit_web_view_load_uri(view, std::string(app_start_url).c_str());
    });
}

void Shell::Impl::connect_view_signals()
{
    g_signal_connect(view, "web-process-terminated",
        G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
            static_cast<Impl*>(data)->on_web_process_ended(reason);
        }),
        this);
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        static_cast<Impl*>(data)->on_load_changed(event);
    }),
        this);
    g_signal_connect(view, "decide-policy",
        G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer data) -> gboolean {
            if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION
                && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
                return FALSE;
            return static_cast<Impl*>(data)->decide_navigation(WEBKIT_NAVIGATION_POLICY_DECISION(decision), type);
        }),
        this);
    g_signal_connect(view, "context-menu",
        G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                        gpointer data) -> gboolean {
            bool const shown = keep_editing_entries_only(menu, hit);
            auto* self = static_cast<Impl*>(data);
            if (self->probe)
                self->log(shown ? "context menu trimmed" + menu_labels(menu) : "context menu suppressed");
            return shown ? FALSE : TRUE;
        }),
        this);
}

void Shell::Impl::connect_window_signals()
{
    // The window-event hook decides every close request before GTK acts on it.
    g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
        auto* self = static_cast<Impl*>(data);
        self->log("close request");
        if (!self->hooks.window_event)
            return TRUE; // nothing may close the window before the hook is in place
        return self->hooks.window_event(WindowEventKind::CloseRequested) == HookDecision::HoldBack;
    }),
        this);
    g_signal_connect(window, "window-state-event",
        G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, gpointer data) -> gboolean {
            auto* self = static_cast<Impl*>(data);
            self->fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
            return FALSE;
        }),
        this);
    // The page follows the window's size (its full-screen mode among others) through this event.
    g_signal_connect(window, "configure-event",
        G_CALLBACK(+[](GtkWidget* widget, GdkEventConfigure*, gpointer data) -> gboolean {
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
                self->emit_now(
                    "window-resized", core::to_text(core::json { { "width", width }, { "height", height } }));
            }
            return FALSE;
        }),
        this);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->window = nullptr;
        self->view = nullptr;
    }),
        this);
}

} // namespace vk::desktop
