#pragma once

// The built-in operations of the window shell that the page may call, and who may call them. The
// grant is fixed when the program is built: every listed operation is granted to pages of the app's
// own origin in window "main", and nothing else is granted to anyone. The program's own commands
// are not in it and are not restricted by it.
//
// On the wire a built-in call is a command of the reserved name space "builtin.<group>.<operation>"
// on the same channel as the program's commands.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vk::desktop {

inline constexpr std::string_view builtin_prefix = "builtin.";

struct BuiltinOperation {
    std::string_view group;
    std::string_view operation;
};

// One grant: a page origin and window-label patterns (no wildcards); no webview labels, no scope.
struct ShellGrant {
    std::string_view origin;
    std::vector<std::string_view> window_labels;
};

struct AllowedOperation {
    BuiltinOperation operation;
    std::vector<ShellGrant> grants;
};

// The resolved grant: allowed operations with their grants; no denials, no scopes, and the
// program's own commands unchecked.
struct ShellAllowList {
    std::vector<AllowedOperation> allowed;

    [[nodiscard]] AllowedOperation const* find(std::string_view group, std::string_view operation) const;
};

// The allow-list this program is built with.
[[nodiscard]] ShellAllowList const& shell_allow_list();

// The caller of a built-in operation as the shell saw it.
struct BuiltinCaller {
    std::string window_label;
    std::string origin; // the calling page's origin
};

// Splits "builtin.<group>.<operation>"; nothing for a name outside the name space or malformed.
[[nodiscard]] std::optional<BuiltinOperation> parse_builtin_name(std::string_view command);

// True when `operation` is granted to `caller`.
[[nodiscard]] bool is_builtin_permitted(ShellAllowList const& list, BuiltinOperation operation,
                                        BuiltinCaller const& caller);

// The text of a refused call; it names the operation, never the arguments.
[[nodiscard]] std::string builtin_refusal(BuiltinOperation operation);
// The text of a granted operation that this shell does not carry out.
[[nodiscard]] std::string builtin_not_supported(BuiltinOperation operation);

// The well-known folders that the path operations resolve.
struct KnownFolders {
    std::filesystem::path app_data;  // where setup looks for disposable sessions
    std::filesystem::path downloads; // the user's download folder
};

// The folder of a directory name the page asks for ("appData", "download"); nothing for others.
[[nodiscard]] std::optional<std::filesystem::path> resolve_known_folder(KnownFolders const& folders,
                                                                        std::string_view directory);

// Joins path parts as the page's path operations do: an absolute part restarts the path.
[[nodiscard]] std::string join_paths(std::span<std::string const> parts);

} // namespace vk::desktop
