#pragma once

// The folders the program keeps its data in, and where its own executable lives.

#include <vk/core/result.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace vk::core {

// The name of the program's data folder, and what its single instance is keyed on besides it.
inline constexpr std::string_view app_identifier = "com.vellumkite.desktop";

// The absolute `path` as the system reaches it: the real path of its deepest part that exists
// (symbolic links followed), then the rest of `path` in normal form, without a trailing slash. Two
// spellings of one folder give one path, also while the folder does not exist yet or any more.
[[nodiscard]] std::filesystem::path resolved_path(std::filesystem::path const& path);

// The application-data folder: $XDG_DATA_HOME (when set to an absolute path) or else
// $HOME/.local/share, followed by "/com.vellumkite.desktop", as resolved_path gives it. Only
// resolves the path. Once settle_app_data_dir() has run, the path it settled.
[[nodiscard]] Result<std::filesystem::path> app_data_dir();

// Resolves the application-data folder now and keeps that path for the rest of the process: the
// instance key, the private folder and every folder under the data folder come from this one path,
// whatever becomes of the links on the way later. The program calls it once, at start.
[[nodiscard]] Result<std::filesystem::path> settle_app_data_dir();

// The key of the instance that runs on `data_folder` for `identifier`: a digest of the folder's
// resolved path and the identifier, in 32 hexadecimal digits. Every spelling of one folder gives one
// key; the files and names of the instance carry it.
[[nodiscard]] Result<std::string> instance_key(std::filesystem::path const& data_folder, std::string_view identifier);

// app_data_dir(), created with mode 0700 (and missing parents likewise) if it does not exist yet.
[[nodiscard]] Result<std::filesystem::path> ensure_app_data_dir();

// The local (non-roaming) data folder. On Linux it is the same folder as app_data_dir().
[[nodiscard]] Result<std::filesystem::path> local_app_data_dir();
[[nodiscard]] Result<std::filesystem::path> ensure_local_app_data_dir();

// A folder only our user can enter, for sockets and port files. $XDG_RUNTIME_DIR itself when it is
// an absolute path to a real folder we own with no group or other permission bits; otherwise
// app_data_dir()/runtime, created 0700 (with its parents) if missing. A fallback folder that is a
// link, not a folder, owned by another user, or open to group or others is refused with
// ErrorKind::Unsafe, never repaired. The shared temporary folder is never used: another user could
// take the name first.
[[nodiscard]] Result<std::filesystem::path> private_runtime_dir();
// The folder private_runtime_dir() falls back to, app_data_dir()/runtime. Only resolves the path.
[[nodiscard]] Result<std::filesystem::path> fallback_runtime_dir();

// The running program's own file (/proc/self/exe) and the folder that holds it.
[[nodiscard]] Result<std::filesystem::path> executable_path();
[[nodiscard]] Result<std::filesystem::path> executable_dir();

} // namespace vk::core
