#pragma once

// The journal of one restore's file work, kept beside the profile from just before the first
// local entry is carried into the staging folder until the restore has finished or been undone.
// A restore killed in between leaves it behind, and the next restore, commit or start of the
// account reads it to put every carried entry back (before the swap) or to finish the restore
// (after it). Without a journal, a staging folder holds nothing but the archive's content.

#include <vk/engine/error.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk::engine::detail {

// Beside the profile; its name does not begin with the staging prefix, so no clean-up of staging
// folders ever takes it for one.
inline constexpr std::string_view restore_journal_name = ".user-data-restore.journal";

struct RestoreJournal {
    std::string staging; // folder names in the profile's parent
    std::string backup;
    std::uint64_t revision = 0;
    bool clean = false; // the old profile was clean at `revision`: its backup is not kept
    // The staging folder's identity: after the swap the profile path names this folder.
    std::uint64_t staging_device = 0;
    std::uint64_t staging_inode = 0;
    // Paths relative to the profile, each moved from the profile to the same place in the
    // staging folder, in the order of the moves.
    std::vector<std::string> moves;
};

[[nodiscard]] std::filesystem::path restore_journal_path(std::filesystem::path const& profile);

// Replaces the journal atomically (flushed before the rename).
[[nodiscard]] MessageResult<> write_restore_journal(std::filesystem::path const& profile, RestoreJournal const& journal);

// The journal, nothing when there is none, or a text when it cannot be read or is not one of ours.
[[nodiscard]] MessageResult<std::optional<RestoreJournal>> read_restore_journal(std::filesystem::path const& profile);

// Removes the journal; a missing one counts as removed.
[[nodiscard]] MessageResult<> remove_restore_journal(std::filesystem::path const& profile);

} // namespace vk::engine::detail
