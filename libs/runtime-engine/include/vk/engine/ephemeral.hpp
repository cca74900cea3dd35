#pragma once

// The folder of a disposable browser run (user-data mode "ephemeral"):
//
//   <anywhere>/ephemeral-sessions/<session id>/user-data                    the browser profile
//   <anywhere>/ephemeral-sessions/<session id>/cache                        the disk cache
//   <anywhere>/ephemeral-sessions/<session id>/.vellumkite-ephemeral.json   the marker
//
// The UI chooses the paths; the engine accepts them only in exactly this shape, because the whole
// session folder is deleted when the run ends. The marker names the desktop program and the browser
// that use the folder, so that a later start can delete the folders a crashed run left behind
// without touching those still in use.
//
// All operations are synchronous file work for the calling task and take no lock. Errors are plain
// English texts; the caller wraps them into its own error kind.

#include <vk/engine/types.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vk::engine {

namespace ephemeral_names {
inline constexpr std::string_view sessions_folder = "ephemeral-sessions";
inline constexpr std::string_view user_data = "user-data";
inline constexpr std::string_view cache = "cache";
inline constexpr std::string_view marker = ".vellumkite-ephemeral.json";
} // namespace ephemeral_names

namespace ephemeral_messages {
inline constexpr std::string_view missing_dir = "missing session directory";
inline constexpr std::string_view not_isolated = "ephemeral profile must use an isolated session directory";
inline constexpr std::string_view create_prefix = "create ephemeral session: ";
inline constexpr std::string_view remove_prefix = "remove ephemeral session: ";
} // namespace ephemeral_messages

template<typename T = void>
using TextResult = std::expected<T, std::string>;

// The session folder (the parent of `userDataPath`) when the request's paths have the isolated
// shape: `userDataPath` is an absolute path in its one normalised spelling ending in
// ephemeral-sessions/<id>/user-data, where <id> is the lease's session id and one ordinary path
// component, and `cachePath` names <session folder>/cache (a trailing "/" or "." components
// allowed, ".." not). Names compare as exact, case-sensitive bytes.
[[nodiscard]] TextResult<std::filesystem::path> check_ephemeral_dir(StartAccountRequest const& request);

// For "ephemeral" only: creates the ephemeral-sessions folder (0700, with parents), clears stale
// session folders in it, creates the session folder (which must not exist yet) and writes its
// marker without a browser. Does nothing for "persistent".
[[nodiscard]] TextResult<> create_ephemeral_session_dir(StartAccountRequest const& request);

// For "ephemeral" only: rewrites the marker with the browser's process id.
[[nodiscard]] TextResult<> record_ephemeral_browser(StartAccountRequest const& request, std::uint32_t browser_pid);

// For "ephemeral" only: deletes the session folder and everything in it, never following a link.
// A folder that is already gone counts as removed.
[[nodiscard]] TextResult<> remove_ephemeral_session_dir(StartAccountRequest const& request);

// Writes the marker of `session_dir`: this program's process id and the browser's, if known.
[[nodiscard]] TextResult<> write_ephemeral_owner(
    std::filesystem::path const& session_dir, std::optional<std::uint32_t> browser_pid);

// Whether this program counts as a live owner of session folders: it does while it runs; once its
// runtime has stopped at exit, folders whose removal was still queued are its own to finish.
enum class ThisProgram : std::uint8_t { Running, Ending };

// Deletes every real folder directly inside `sessions_dir` whose marker is valid and names neither
// a live desktop program nor a live browser. A missing marker, an unreadable or invalid one, or any
// doubt about a process keeps the folder. Symbolic links are never followed or removed; a
// `sessions_dir` that is missing or is itself a link is left alone. Fails only when the folder
// cannot be listed.
[[nodiscard]] TextResult<> cleanup_ephemeral_sessions(
    std::filesystem::path const& sessions_dir, ThisProgram self = ThisProgram::Running);

} // namespace vk::engine
