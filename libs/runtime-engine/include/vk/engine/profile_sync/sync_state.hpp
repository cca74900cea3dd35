#pragma once

// The state files beside an account profile (in its parent folder, so the archive never carries
// them), the pending-data check built on them, and the atomic file write they share.
//
// ".user-data-sync-state": a revision in decimal when the profile equals that revision of the
// platform, "dirty" once a browser has run on it. ".user-data-cookie-state": the digest of the
// cookie databases right after the last cookie export or import. ".user-data-cookie-file-state":
// the digest of the cookie file the databases took in or were written out to by that export or
// import; a restore removes it, since the file and databases it brings were never transferred
// here. All are replaced by rename, so a reader sees the old or the new text, never a part. Files
// are written 0600, folders 0700; removing a state file unlinks it and never removes a folder.

#include <vk/engine/error.hpp>
#include <vk/engine/runtime_manager.hpp>

#include <vk/core/async_common.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vk::engine {

namespace sync_state_files {
inline constexpr std::string_view sync_state = ".user-data-sync-state";
inline constexpr std::string_view sync_state_temporary = ".user-data-sync-state.tmp";
inline constexpr std::string_view cookie_state = ".user-data-cookie-state";
inline constexpr std::string_view cookie_file_state = ".user-data-cookie-file-state";
inline constexpr std::string_view dirty = "dirty";
} // namespace sync_state_files

namespace sync_state_messages {
inline constexpr std::string_view profile_dir_invalid = "浏览器数据目录无效";
inline constexpr std::string_view account_id_invalid = "账号标识无效";
inline constexpr std::string_view no_parent = "profile has no parent directory";
} // namespace sync_state_messages

// The revision a sync-state text names: ASCII digits with one optional leading "+", nothing else,
// within 64 bits. Anything else ("dirty", "", "12\n", "-1") names none: changes may be pending.
[[nodiscard]] std::optional<std::uint64_t> parse_clean_revision(std::string_view text);

// Replaces the sync state with `content` through ".user-data-sync-state.tmp". When the rename
// fails and a state file exists, it is unlinked and the rename tried once more.
[[nodiscard]] MessageResult<> write_sync_state(std::filesystem::path const& profile_dir, std::string_view content);
[[nodiscard]] MessageResult<> mark_profile_dirty(std::filesystem::path const& profile_dir);

// True while the profile may hold changes that were never committed: the state is not a clean
// revision, or there is no state file but the profile exists.
[[nodiscard]] MessageResult<bool> has_pending_user_data(std::filesystem::path const& profile_dir);

// Command account_has_pending_user_data: the id is checked as a UUID before the gate is taken; the
// profile is <app data>/accounts/<lower-case id>/user-data.
[[nodiscard]] asio::awaitable<MessageResult<bool>> account_has_pending_user_data(
    RuntimeManager& manager, std::string account_id);

// "sha256:<hex>" over "Default/Cookies" then "Default/Network/Cookies", each that can be read fed
// as its relative path, its length (8 bytes, little endian) and its content. None when neither can.
[[nodiscard]] std::optional<std::string> cookie_db_digest(std::filesystem::path const& profile_dir);

// Writes the current digest as the cookie state, or removes the state when there is no database.
[[nodiscard]] Result<> record_cookie_state(std::filesystem::path const& profile_dir);
[[nodiscard]] inline Result<> refresh_cookie_state(std::filesystem::path const& profile_dir)
{
    return record_cookie_state(profile_dir);
}

// Whether the cookie state equals the current digest byte for byte.
[[nodiscard]] bool cookie_state_matches(std::filesystem::path const& profile_dir);

// Records `file_bytes`, the cookie file's content, as the file the databases were last
// transferred from or to.
[[nodiscard]] Result<> record_cookie_file_state(std::filesystem::path const& profile_dir, std::string_view file_bytes);
// Removes that record (none there is success), as the restore does.
[[nodiscard]] MessageResult<> forget_cookie_file_state(std::filesystem::path const& profile_dir);

enum class CookieFileState : std::uint8_t {
    Unrecorded, // no record (or an unreadable one): nothing is known of the file
    Unchanged, // the file is the one last transferred
    Changed, // another file has come since
};
// How the cookie file with content `file_bytes` stands to the record.
[[nodiscard]] CookieFileState cookie_file_state(std::filesystem::path const& profile_dir, std::string_view file_bytes);

// Writes `bytes` to the target's sibling with the extension replaced by "tmp" (".tmp" appended to
// a name without one; a leading dot starts no extension), then renames it over the target.
[[nodiscard]] Result<> write_file_atomically(std::filesystem::path const& target, std::string_view bytes);

// The sibling temporary name write_file_atomically uses.
[[nodiscard]] std::filesystem::path atomic_temporary_path(std::filesystem::path const& target);

} // namespace vk::engine
