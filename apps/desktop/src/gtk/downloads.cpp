// Downloads of the web views and the native save dialog.

#include "gtk/shell_impl.hpp"

namespace vk::desktop {

// Every download of window "main" is decided when its destination is: only a URL bound to a
// live reservation goes ahead, to the place the user chose.
void Shell::Impl::on_download_started(WebKitDownload* download)
{
    // A download from another web view, or from none, is cancelled before any handler is
    // connected, so it never reaches the reservation check.
    if (webkit_download_get_web_view(download) != view) {
        webkit_download_cancel(download);
        return;
    }
    g_signal_connect(download, "decide-destination",
        G_CALLBACK(+[](WebKitDownload* d, gchar*, gpointer data) -> gboolean {
            static_cast<Impl*>(data)->decide_destination(d);
            // TRUE ends the signal's emission: the decision is complete by then, since
            // decide_destination has either set a destination or cancelled.
            return TRUE;
        }),
        this);
    g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* d, gpointer data) {
        char const* destination = webkit_download_get_destination(d);
        static_cast<Impl*>(data)->log(std::string("download finished ") + (destination ? destination : "-"));
    }),
        this);
}

void Shell::Impl::decide_destination(WebKitDownload* download)
{
    WebKitURIRequest* uri_request = webkit_download_get_request(download);
    char const* uri = uri_request ? webkit_uri_request_get_uri(uri_request) : nullptr;
    DownloadRequest requested { uri ? uri : "", {} };
    auto* downloads = options.states ? options.states->find<DownloadState>() : nullptr;
    // Refusal is the starting value, so a missing registry, a missing DownloadState or a request
    // without a URI all end in a cancelled download.
    DownloadVerdict verdict = DownloadVerdict::Refuse;
    if (downloads && uri)
        verdict = handle_webview_download(*downloads, requested);
    gchar* destination = verdict == DownloadVerdict::Allow
        ? g_filename_to_uri(requested.destination.c_str(), nullptr, nullptr)
        : nullptr;
    log(destination ? "download allowed " + requested.destination.string() : "download refused " + requested.url);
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
void Shell::Impl::show_save_dialog(
    SaveDialogRequest const& request, std::function<void(std::optional<std::filesystem::path>)> answer)
{
    // A request from any other window label gets a dialog without an owner.
    GtkWindow* owner = request.window_label == main_window_label && window ? GTK_WINDOW(window) : nullptr;
    if (probe) {
        log("save-dialog title=" + request.title + " name=" + request.suggested_name
            + " owner=" + (owner ? "main" : "-")
            + (request.filter ? " filter=" + request.filter->name + ":" + request.filter->pattern : ""));
        // Here the answer is called before this function returns, while the real dialog calls it
        // later from the main loop. Callers must cope with both.
        answer(probe->save_answer());
        return;
    }
    GtkFileChooserNative* chooser
        = gtk_file_chooser_native_new(request.title.c_str(), owner, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), request.suggested_name.c_str());
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
    if (request.filter) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, request.filter->name.c_str());
        gtk_file_filter_add_pattern(filter, request.filter->pattern.c_str());
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter); // takes the floating reference
    }
    using Answer = std::function<void(std::optional<std::filesystem::path>)>;
    // The dialog outlives this call, so the callback is moved to the heap and tied to the chooser,
    // which deletes it when it is itself destroyed.
    g_object_set_data_full(G_OBJECT(chooser), "vk-answer", new Answer(std::move(answer)),
        [](gpointer p) { delete static_cast<Answer*>(p); });
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer) {
        auto* reply = static_cast<Answer*>(g_object_get_data(G_OBJECT(dialog), "vk-answer"));
        std::optional<std::filesystem::path> chosen;
        // Any other response, such as cancelling or closing the dialog, leaves `chosen` empty.
        if (response == GTK_RESPONSE_ACCEPT) {
            // Null when the selection has no local file name; that too counts as no choice. The
            // returned string is ours to free once the path has copied it.
            if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                chosen = std::filesystem::path(file);
                g_free(file);
            }
        }
        if (reply)
            (*reply)(std::move(chosen));
        // Drops the reference from gtk_file_chooser_native_new. It has to come after the reply,
        // because destroying the chooser also deletes the callback.
        g_object_unref(dialog);
    }),
        nullptr);
    // Returns at once; the chooser stays alive on the reference that the response handler
    // releases.
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

} // namespace vk::desktop
