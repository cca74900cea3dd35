#pragma once

// Restore and commit of an account profile against the platform's user-data API and storage.
//
// Rules beyond the wire protocol:
// - The profile path must be <app data>/accounts/<lower-case account id>/user-data, absolute and
//   normalised: these commands rename, replace and upload whole folders.
// - Restore, commit and the profile phase of start_account of one account hold that account's
//   profile lock (RuntimeManager::profile_locks), so they never interleave on one profile.
// - A restore is refused while the account's browser runs, starts or has its cookies exported; a
//   commit is refused when, after its cookie export (whatever that answered), the browser still
//   runs or starts. Both are refused, too, while a browser the program did not start this run
//   holds the profile (a window that outlived a crash).
// - The restore swaps the staging folder and the profile in one atomic exchange (RENAME_EXCHANGE),
//   so a crash leaves the old or the new profile in place, never none; its other renames never
//   replace what they find (RENAME_NOREPLACE). The file system is synced once before the swap, so
//   a power loss cannot leave a "clean" state beside empty files.
// - Before the restore carries the first local entry into its staging folder it writes a journal
//   of the moves beside the profile, and removes it only when the restore has finished or been
//   undone. Restore, commit and start first finish or undo a restore that a crash interrupted and
//   remove staging folders that no journal names, so nothing the user had stays in one, and the
//   temporary file of a journal write that a crash cut short.
// - All file work (unpacking, pruning, carrying over, renames, packing) runs on the blocking pool.
//
// Failures are the user's texts, passed to the UI under "USER_DATA_SYNC_FAILED".

#include <vk/engine/error.hpp>
#include <vk/engine/runtime_manager.hpp>
#include <vk/engine/types.hpp>

#include <vk/core/async_common.hpp>
#include <vk/core/secret.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk::engine {

namespace profile_sync_messages {
inline constexpr std::string_view revision_changed = "浏览器数据版本已变化，请重新获取租约";
inline constexpr std::string_view revision_mismatch = "浏览器数据版本不一致";
inline constexpr std::string_view archive_missing = "浏览器数据压缩包缺失";
inline constexpr std::string_view archive_info_invalid = "浏览器数据压缩包信息无效";
inline constexpr std::string_view archive_size_mismatch = "浏览器数据压缩包大小不一致";
inline constexpr std::string_view archive_check_failed = "浏览器数据压缩包校验失败";
inline constexpr std::string_view profile_dir_invalid = "浏览器数据目录无效";
inline constexpr std::string_view path_not_text = "浏览器数据路径不是有效文本";
inline constexpr std::string_view link_conflict = "浏览器数据路径类型冲突：预期普通目录，不能是符号链接：";
inline constexpr std::string_view folder_conflict = "浏览器数据路径类型冲突：预期普通目录：";
inline constexpr std::string_view undo_failed = "恢复本地浏览器文件失败: ";
inline constexpr std::string_view revision_limit = "浏览器数据版本已达上限";
inline constexpr std::string_view unexpected_revision = "服务端提交了意外的浏览器数据版本";
inline constexpr std::string_view grant_missing = "上传凭证缺失";
inline constexpr std::string_view profile_in_use = "账号浏览器仍在使用浏览器数据，请先停止浏览器";
} // namespace profile_sync_messages

// Test seams of the file work. `before(step)` runs just before each named step on the thread that
// does it; a non-zero errno makes that step fail as the system would. Steps: "unpack", "prune",
// "journal", "carry" (before each move), "rename-staging" (the swap), "rename-profile" (the old
// profile to its backup name), "remove-backup", "write-state", "undo-move" (restore); "pack",
// "upload", "commit", "write-state" (commit).
struct ProfileSyncHooks {
    std::function<int(std::string_view step)> before;
};

struct RestoreRequest {
    std::string account_id;
    std::string user_data_path;
    std::uint64_t granted_revision = 0;
    std::string api_base_url;
    core::Secret auth_token;
};

struct CommitRequest {
    std::string account_id;
    std::string user_data_path;
    std::string browser_version;
    std::uint64_t base_revision = 0;
    LeaseBinding lease;
    std::string api_base_url;
    core::Secret auth_token;
};

// <app data>/accounts/<lower-case id>/user-data when `user_data_path` names exactly that folder.
[[nodiscard]] MessageResult<std::filesystem::path> check_account_profile_path(
    std::string_view account_id, std::string_view user_data_path);

// The refusal of a profile in use: profile_in_use while the account's browser runs, is being
// started or has its cookies exported, or a browser this program does not know of (one that
// outlived an earlier run) holds `profile`; held_elsewhere_message when the profile's lock names
// another host (browser_holding_profile). Nothing when the profile is free.
[[nodiscard]] asio::awaitable<std::optional<std::string>> profile_in_use_refusal(
    RuntimeManager& manager, std::string account_id, std::filesystem::path profile);

// Command restore_account_user_data: brings the profile to the granted revision. The hooks have no
// default (a coroutine takes no defaulted parameter of a non-trivial type): pass a named value.
[[nodiscard]] asio::awaitable<MessageResult<>> restore_account_user_data(
    RuntimeManager& manager, RestoreRequest request, ProfileSyncHooks hooks);

// Command commit_account_user_data: stores the profile as base revision + 1 and returns it.
[[nodiscard]] asio::awaitable<MessageResult<std::uint64_t>> commit_account_user_data(
    RuntimeManager& manager, CommitRequest request, ProfileSyncHooks hooks);

// Finishes (after the swap) or undoes (before it) a restore of this profile that was interrupted,
// by the journal it left, and removes staging folders that no journal names and the temporary file
// of a journal whose writing was interrupted. Holders of the
// account's profile lock call it before they touch the profile; a failure leaves the journal and
// must stop the caller, whose profile may miss entries until it succeeds. Blocking.
[[nodiscard]] MessageResult<> recover_interrupted_restore(std::filesystem::path const& profile);

// The restore's file steps below the download, for a profile folder and an archive verified
// against its descriptor: staging, unpack, prune, carry-over, swap, backup removal, state write,
// with the undo of every step that failed. Blocking.
[[nodiscard]] MessageResult<> install_profile_archive(std::filesystem::path const& profile,
    std::vector<std::uint8_t> const& archive, std::uint64_t revision, ProfileSyncHooks const& hooks = {});

} // namespace vk::engine
