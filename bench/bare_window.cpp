// The start-up benchmark's baseline: the least a GTK3 + WebKitGTK program does to show a page.
// One window, one web view, a local file loaded; once the page has finished loading the file named
// by $VK_BENCH_LOADED is created, which the benchmark waits for.
//
// Usage: bare_window PAGE.html [program|never|on-demand]
// Without a policy argument WebKit's own default hardware-acceleration policy stays in place;
// "program" chooses as vellumkite-desktop does (NEVER where the display draws GL in software only,
// WebKit's default elsewhere), so that both sides compare like windows.

#include "gtk/display_rendering.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer)
{
    if (event != WEBKIT_LOAD_FINISHED)
        return;
    char const* marker = std::getenv("VK_BENCH_LOADED");
    if (marker && *marker) {
        int const fd = ::open(marker, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0)
            ::close(fd);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: bare_window PAGE.html [program|never|on-demand]\n");
        return 2;
    }
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    GtkWidget* view = webkit_web_view_new();
    if (argc > 2) {
        WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
        std::string_view const policy = argv[2];
        bool const never = policy == "never"
            || (policy == "program" && vk::desktop::display_renders_gl_in_software(gtk_widget_get_display(window)));
        if (never)
            webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        else if (policy == "on-demand")
            webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND);
        if (std::getenv("VK_BENCH_VERBOSE"))
            std::fprintf(stderr, "bare_window: policy %s%s\n", argv[2], never ? " (NEVER)" : "");
    }
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    gchar* uri = g_filename_to_uri(argv[1], nullptr, nullptr);
    if (!uri) {
        std::fprintf(stderr, "bare_window: %s is not an absolute path\n", argv[1]);
        return 2;
    }
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
    g_free(uri);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
