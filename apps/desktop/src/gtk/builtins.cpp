// The shell's own operations that this shell carries out, one table keyed by "group.operation".
// Whether the page may call one at all is the allow-list's decision (desktop/allow_list), made
// before anything here runs; a granted operation missing from the table answers so, plainly.

#include "gtk/shell_impl.hpp"

#include <algorithm>
#include <unordered_map>

namespace vk::desktop {

namespace {

// Holds references into run_builtin's frame, so a handler must not keep it past its own return.
struct Call {
    Shell::Impl& shell;
    core::RecordReader& reader;
};

using Builtin = core::json (*)(Call call);

// The window's inner size in physical pixels, as the page's resize event reports it.
core::json inner_size(GtkWidget* window)
{
    int width = 0;
    int height = 0;
    if (window) {
        gtk_window_get_size(GTK_WINDOW(window), &width, &height);
        // GTK reports the size in logical pixels: 800 by 600 at scale factor 2 becomes 1600 by
        // 1200. Without a window both stay 0.
        int const scale = gtk_widget_get_scale_factor(window);
        width *= scale;
        height *= scale;
    }
    return core::json { { "width", width }, { "height", height } };
}

std::unordered_map<std::string_view, Builtin> const& builtins()
{
    // Built on the first call and shared afterwards. The keys are views of string literals, which
    // live as long as the program; a key made from a temporary string would dangle.
    static std::unordered_map<std::string_view, Builtin> const table {
        { "event.listen",
            [](Call c) -> core::json {
                std::string event = c.reader.string("event");
                // A null returned after a failed read is never sent as a result: run_builtin asks
                // the reader afterwards and answers with its complaint. The other handlers that
                // read arguments rely on this too.
                if (!c.reader.ok())
                    return nullptr;
                // The id is incremented before use, so each listener gets a new one, and the entry
                // is in place before on_listener_added runs.
                c.shell.listeners.emplace(++c.shell.next_listener, event);
                c.shell.on_listener_added(event);
                return c.shell.next_listener;
            } },
        { "event.unlisten",
            [](Call c) -> core::json {
                auto const id = c.reader.u64("id");
                // Erasing an id that is not registered changes nothing, so a repeated unlisten is
                // answered like the first.
                if (c.reader.ok())
                    c.shell.listeners.erase(id);
                return nullptr;
            } },
        { "deep_link.get_current",
            [](Call c) -> core::json {
                // A present link is wrapped in an array of one; without a link the answer is null,
                // not an empty array.
                return c.shell.deep_link ? core::json::array({ *c.shell.deep_link }) : core::json(nullptr);
            } },
        { "window.is_fullscreen", [](Call c) -> core::json { return c.shell.fullscreen; } },
        { "window.set_fullscreen",
            [](Call c) -> core::json {
                bool const on = c.reader.boolean("fullscreen");
                // Without a window the call still succeeds and does nothing. GTK only passes the
                // wish to the window manager, so the flag that window.is_fullscreen returns is not
                // touched here.
                if (c.reader.ok() && c.shell.window) {
                    if (on)
                        gtk_window_fullscreen(GTK_WINDOW(c.shell.window));
                    else
                        gtk_window_unfullscreen(GTK_WINDOW(c.shell.window));
                }
                return nullptr;
            } },
        { "window.title",
            [](Call c) -> core::json {
                // GTK returns null for a window with no title, and a string must not be built from
                // null; both that and a missing window give an empty text.
                char const* title = c.shell.window ? gtk_window_get_title(GTK_WINDOW(c.shell.window)) : nullptr;
                return std::string(title ? title : "");
            } },
        { "window.inner_size", [](Call c) -> core::json { return inner_size(c.shell.window); } },
        { "path.resolve_directory",
            [](Call c) -> core::json {
                std::string const directory = c.reader.string("directory");
                if (!c.reader.ok())
                    return nullptr;
                auto folder = resolve_known_folder(c.shell.known_folders(), directory);
                // A name that is a valid text but no known folder is reported through the reader,
                // so it takes the same way out as a badly typed argument.
                if (!folder) {
                    c.reader.complain_text("unknown directory \"" + directory + "\"");
                    return nullptr;
                }
                return folder->string();
            } },
        { "path.join",
            [](Call c) -> core::json {
                std::vector<std::string> parts;
                if (auto const* list = c.reader.array("paths")) {
                    for (auto const& part : *list) {
                        // One entry that is not a text fails the whole call; no partial path is
                        // joined.
                        if (!part.is_string()) {
                            c.reader.complain("paths", "an array of texts");
                            return nullptr;
                        }
                        parts.push_back(part.get<std::string>());
                    }
                }
                if (!c.reader.ok())
                    return nullptr;
                return join_paths(parts);
            } },
    };
    return table;
}

} // namespace

TextResult<core::json> Shell::Impl::run_builtin(BuiltinOperation operation, core::json const& arguments)
{
    // Must match the table's keys exactly: group "window" and operation "title" give
    // "window.title".
    std::string const name = std::string(operation.group) + "." + std::string(operation.operation);
    auto const found = builtins().find(name);
    if (found == builtins().end())
        return refuse(builtin_not_supported(operation));
    core::RecordReader reader(arguments, name);
    core::json value = found->second(Call { *this, reader });
    // Complaints are collected only after the handler has run, and they replace its value. A
    // handler that changes something therefore has to check ok() itself before it acts, as the
    // listener and fullscreen ones do.
    if (auto done = reader.finish(); !done)
        return refuse(done.error().message);
    return value;
}

KnownFolders Shell::Impl::known_folders() const
{
    KnownFolders folders;
    // Without an application handle this is an empty path.
    folders.app_data = options.app ? options.app->data_dir : std::filesystem::path();
    // Null when the user's directories are not configured, in which case "Downloads" under the
    // home folder is used. The string belongs to GLib and is not freed.
    char const* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    folders.downloads
        = downloads ? std::filesystem::path(downloads) : std::filesystem::path(g_get_home_dir()) / "Downloads";
    return folders;
}

} // namespace vk::desktop
