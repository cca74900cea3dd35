#pragma once

// The folders the program keeps its data in, and where its own executable lives.

#include <vk/core/result.hpp>

#include <filesystem>

namespace vk::core {

// The application-data folder: $XDG_DATA_HOME (when set to an absolute path) or else
// $HOME/.local/share, followed by "/com.vellumkite.desktop". Only resolves the path.
[[nodiscard]] Result<std::filesystem::path> app_data_dir();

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
