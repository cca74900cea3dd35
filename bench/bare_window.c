/* The start-up benchmark's baseline: the least a GTK3 + WebKitGTK program does to show a page.
 * One window, one web view with default settings, a local file loaded; once the page has finished
 * loading the file named by $VK_BENCH_LOADED is created, which the benchmark waits for.
 *
 * Usage: bare_window PAGE.html [on-demand|never]
 * Without a policy argument WebKit's own default stays in place. */

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data)
{
    (void)view;
    (void)data;
    if (event != WEBKIT_LOAD_FINISHED)
        return;
    char const* marker = getenv("VK_BENCH_LOADED");
    if (marker && *marker) {
        int const fd = open(marker, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0)
            close(fd);
    }
}

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: bare_window PAGE.html [on-demand|never]\n");
        return 2;
    }
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    GtkWidget* view = webkit_web_view_new();
    if (argc > 2) {
        WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
        if (strcmp(argv[2], "never") == 0)
            webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        else if (strcmp(argv[2], "on-demand") == 0)
            webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND);
    }
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

    gchar* uri = g_filename_to_uri(argv[1], NULL, NULL);
    if (!uri) {
        fprintf(stderr, "bare_window: %s is not an absolute path\n", argv[1]);
        return 2;
    }
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
    g_free(uri);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
