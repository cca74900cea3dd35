/*
 * Decides which built-in shell calls a page may make and words the answers for those it may not.
 * `parse_builtin_name` splits a command into group and operation, and `is_builtin_permitted` looks
 * that pair up in the list and compares the caller with the entry's grants. The list is expanded
 * once from the constant tables below and is read-only afterwards. A pair missing from the tables
 * is refused, so adding a name there is what grants it. The folder and path helpers at the end do
 * not consult the list.
 */
#include "desktop/allow_list.hpp"

#include "dispatch/ipc_request.hpp"

#include <algorithm>
#include <array>

namespace vk::desktop {

namespace {

// Owns nothing: the span and the views point into the constant arrays below. A span also lets
// arrays of different lengths share one table.
struct GroupOperations {
    std::string_view group;
    std::span<std::string_view const> operations;
};

// The application's facts and listeners.
constexpr std::array<std::string_view, 8> app_operations { "name", "version", "identifier", "bundle_type",
    "shell_version", "supports_multiple_windows", "register_listener", "remove_listener" };
// Only reading the URLs the program was opened with; registering schemes is not granted.
constexpr std::array<std::string_view, 1> deep_link_operations { "get_current" };
// The array size must follow the number of names. One name too many fails to compile, but a size
// left too large adds an empty name, which would become an entry of its own in the list.
constexpr std::array<std::string_view, 4> event_operations { "listen", "unlisten", "emit", "emit_to" };
constexpr std::array<std::string_view, 5> image_operations { "new", "from_bytes", "from_path", "rgba", "size" };
constexpr std::array<std::string_view, 22> menu_operations { "new", "create_default", "append", "prepend", "insert",
    "remove", "remove_at", "items", "get", "popup", "set_as_app_menu", "set_as_window_menu", "set_as_help_menu",
    "set_as_windows_menu", "text", "set_text", "is_enabled", "set_enabled", "set_accelerator", "is_checked",
    "set_checked", "set_icon" };
constexpr std::array<std::string_view, 8> path_operations { "resolve_directory", "resolve", "normalize", "join",
    "dirname", "extname", "basename", "is_absolute" };
constexpr std::array<std::string_view, 1> resource_operations { "close" };
constexpr std::array<std::string_view, 12> tray_operations { "new", "get_by_id", "remove_by_id", "set_icon",
    "set_icon_as_template", "set_menu", "set_title", "set_tooltip", "set_visible", "set_temp_dir_path",
    "set_show_menu_on_left_click", "set_menu_on_left_click" };
constexpr std::array<std::string_view, 4> webview_operations { "get_all_webviews", "webview_position", "webview_size",
    "toggle_devtools" };
// The window queries, switching full screen and the title bar's maximise toggle; nothing else that
// changes a window: the backend alone shows and focuses window "main".
constexpr std::array<std::string_view, 29> window_operations { "get_all_windows", "available_monitors",
    "current_monitor", "primary_monitor", "monitor_from_point", "cursor_position", "inner_position", "outer_position",
    "inner_size", "outer_size", "scale_factor", "title", "theme", "activity_name", "scene_identifier",
    "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable",
    "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible", "set_fullscreen",
    "toggle_maximize" };

// An operation array takes effect only through its row here; without one, its names are never
// granted. The group text must equal the part between "builtin." and the next dot.
constexpr std::array<GroupOperations, 10> granted_groups { {
    { "app", app_operations },
    { "deep_link", deep_link_operations },
    { "event", event_operations },
    { "image", image_operations },
    { "menu", menu_operations },
    { "path", path_operations },
    { "resources", resource_operations },
    { "tray", tray_operations },
    { "webview", webview_operations },
    { "window", window_operations },
} };

// Flattens the tables into one entry for each operation, 94 in all, each with its own copy of the
// same grant. For instance, "close" under "resources" becomes the pair resources and close.
ShellAllowList build_allow_list()
{
    ShellGrant const local_main { app_origin, { "main" } };
    ShellAllowList list;
    for (auto const& group : granted_groups)
        for (auto const operation : group.operations)
            list.allowed.push_back(AllowedOperation { { group.group, operation }, { local_main } });
    return list;
}

// Leaves out the dot, so a second dot in a name is refused, and capital letters too. The fixed
// ranges do not depend on the locale.
bool is_name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

} // namespace

// A linear search for an exact match of both parts; null means not listed. The pointer leads into
// `allowed` and holds only while that vector is unchanged.
AllowedOperation const* ShellAllowList::find(std::string_view group, std::string_view operation) const
{
    auto it = std::ranges::find_if(allowed, [&](AllowedOperation const& entry) {
        return entry.operation.group == group && entry.operation.operation == operation;
    });
    return it == allowed.end() ? nullptr : &*it;
}

ShellAllowList const& shell_allow_list()
{
    // Built on the first call, once even if several threads arrive together. As it is const and
    // lives until the program ends, pointers from `find` into it stay valid.
    static ShellAllowList const list = build_allow_list();
    return list;
}

// The result holds views into `command`, so the caller must keep that text alive while using it.
// Success means well formed, not granted: "builtin.foo.bar" parses and is turned down by the later
// lookup.
std::optional<BuiltinOperation> parse_builtin_name(std::string_view command)
{
    if (!command.starts_with(builtin_prefix))
        return std::nullopt;
    std::string_view const rest = command.substr(builtin_prefix.size());
    // Splits at the first dot after the prefix. "builtin.window.title" leaves "window.title", the
    // dot is at 6, and the parts are "window" and "title".
    std::size_t const colon = rest.find('.');
    if (colon == std::string_view::npos)
        return std::nullopt;
    std::string_view const group = rest.substr(0, colon);
    std::string_view const operation = rest.substr(colon + 1);
    // Refuses "builtin..title" and "builtin.window." for an empty part, and
    // "builtin.window.set.title" because the operation would be "set.title".
    if (group.empty() || operation.empty() || !std::ranges::all_of(group, is_name_char)
        || !std::ranges::all_of(operation, is_name_char))
        return std::nullopt;
    return BuiltinOperation { group, operation };
}

bool is_builtin_permitted(ShellAllowList const& list, BuiltinOperation operation, BuiltinCaller const& caller)
{
    auto const* entry = list.find(operation.group, operation.operation);
    if (!entry)
        return false;
    // Origin and window label must match within the same grant; an origin from one and a label
    // from another do not add up. An entry without grants permits nobody.
    return std::ranges::any_of(entry->grants, [&](ShellGrant const& grant) {
        return grant.origin == caller.origin
            && std::ranges::find(grant.window_labels, std::string_view(caller.window_label)) != grant.window_labels.end();
    });
}

std::string builtin_refusal(BuiltinOperation operation)
{
    // Copies the views into a string of its own, so the text outlives the command it was parsed
    // from. For window and set_title it reads "window.set_title not allowed".
    return std::string(operation.group) + "." + std::string(operation.operation) + " not allowed";
}

std::string builtin_not_supported(BuiltinOperation operation)
{
    return std::string(operation.group) + "." + std::string(operation.operation) + " is not supported by this shell";
}

// Names are compared exactly, so "AppData" yields nothing. The folder is returned as stored, with
// no check that it exists.
std::optional<std::filesystem::path> resolve_known_folder(KnownFolders const& folders, std::string_view directory)
{
    if (directory == "appData")
        return folders.app_data;
    if (directory == "download")
        return folders.downloads;
    return std::nullopt;
}

std::string join_paths(std::span<std::string const> parts)
{
    std::filesystem::path joined;
    for (auto const& part : parts)
        if (!part.empty())
            joined /= part;
    // Dot parts are kept, as nothing is normalised here: "a", ".." and "b" keep the ".." between
    // them. No parts, or only empty ones, give an empty string.
    return joined.string();
}

} // namespace vk::desktop
