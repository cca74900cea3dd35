#include <vk/engine/profile_sync/profile_sync.hpp>

#include "restore_journal.hpp"

#include <vk/engine/launch/profile_holder.hpp>
#include <vk/engine/profile_sync/profile_archive.hpp>
#include <vk/engine/profile_sync/sync_state.hpp>
#include <vk/engine/profile_sync/user_data_client.hpp>

#include <vk/core/files.hpp>
#include <vk/core/folders.hpp>
#include <vk/core/utf8.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

// g++ 12 mistakes the sized operator delete of Asio's coroutine frames for a mismatch when a
// coroutine has many co_return paths (a false positive; the frame's new and delete are a pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vk::engine {

namespace {

namespace fs = std::filesystem;
namespace messages = profile_sync_messages;

struct LocalMove {
    fs::path from;
    fs::path to;
    std::string relative; // the entry's path relative to the profile
};

int fault(ProfileSyncHooks const& hooks, std::string_view step)
{
    return hooks.before ? hooks.before(step) : 0;
}

std::unexpected<std::string> refuse(std::string_view text)
{
    return std::unexpected(std::string(text));
}

// Moves `from` to `to` only if nothing is at `to`: Linux's plain rename would silently replace an
// empty folder there.
MessageResult<> move_entry(
    fs::path const& from, fs::path const& to, ProfileSyncHooks const& hooks, std::string_view step, bool pack_text)
{
    int error = fault(hooks, step);
    if (error == 0 && ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
        error = errno;
    if (error == 0)
        return {};
    return std::unexpected(pack_text ? pack_io_error_text(error) : core::io_error_text(error));
}

// The entry's path relative to the profile root as keep-list text.
MessageResult<std::string> relative_text(fs::path const& root, fs::path const& entry)
{
    auto text = entry.lexically_relative(root).native();
    if (!core::is_valid_utf8(text))
        return refuse(messages::path_not_text);
    return text;
}

struct EntryKind {
    bool link = false;
    bool folder = false; // a real folder, not a link to one
};

MessageResult<EntryKind> kind_of(fs::path const& path)
{
    struct stat info { };
    if (::lstat(path.c_str(), &info) != 0)
        return std::unexpected(pack_io_error_text(errno));
    return EntryKind { S_ISLNK(info.st_mode), S_ISDIR(info.st_mode) };
}

// What the walks of a profile need of each entry: its keep-list text and its kind.
struct EntryFacts {
    std::string relative;
    EntryKind kind;
};

MessageResult<EntryFacts> entry_facts(fs::path const& root, fs::path const& entry)
{
    auto relative = relative_text(root, entry);
    if (!relative)
        return std::unexpected(relative.error());
    auto kind = kind_of(entry);
    if (!kind)
        return std::unexpected(kind.error());
    return EntryFacts { std::move(*relative), *kind };
}

// The entries of a folder, listed before any of them is touched.
MessageResult<std::vector<fs::path>> list_folder(fs::path const& folder)
{
    std::error_code ec;
    std::vector<fs::path> entries;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec))
        entries.push_back(it->path());
    if (ec)
        return std::unexpected(pack_io_error_text(ec));
    return entries;
}

MessageResult<> prune_unsynced_entries(fs::path const& root, fs::path const& folder)
{
    auto entries = list_folder(folder);
    if (!entries)
        return std::unexpected(entries.error());
    for (auto const& entry : *entries) {
        auto facts = entry_facts(root, entry);
        if (!facts)
            return std::unexpected(facts.error());
        auto const& [relative, kind] = *facts;
        if (!is_synced_path(relative, kind.folder)) {
            if (kind.folder) {
                if (auto removed = core::remove_tree(entry); !removed)
                    return std::unexpected(removed.error().message);
            } else if (::unlink(entry.c_str()) != 0) {
                return std::unexpected(pack_io_error_text(errno));
            }
        } else if (kind.folder) {
            if (auto pruned = prune_unsynced_entries(root, entry); !pruned)
                return pruned;
        }
    }
    return {};
}

// Decides which local entries the staging folder takes and checks the keep-list's folders on the
// way; nothing moves yet, so a type conflict found late leaves nothing to undo, and the journal can
// name every move before the first one is made.
MessageResult<> plan_local_moves(
    fs::path const& root, fs::path const& folder, fs::path const& staging, std::vector<LocalMove>& planned)
{
    auto own = kind_of(folder);
    if (!own)
        return std::unexpected(own.error());
    if (own->link)
        return std::unexpected(std::string(messages::link_conflict) + folder.native());
    if (!own->folder)
        return std::unexpected(std::string(messages::folder_conflict) + folder.native());
    auto entries = list_folder(folder);
    if (!entries)
        return std::unexpected(entries.error());
    for (auto const& entry : *entries) {
        auto facts = entry_facts(root, entry);
        if (!facts)
            return std::unexpected(facts.error());
        auto const& [relative, kind] = *facts;
        bool const synced_folder = is_synced_path(relative, true);
        if (synced_folder && kind.link)
            return std::unexpected(std::string(messages::link_conflict) + entry.native());
        if (synced_folder && !kind.folder)
            return std::unexpected(std::string(messages::folder_conflict) + entry.native());
        if (is_synced_path(relative, false))
            continue; // the archive's copy replaces it; the old one goes to the backup
        std::string_view const name(relative);
        if (synced_folder && (name.ends_with("/Local Storage") || name.ends_with("/IndexedDB")))
            continue; // wholly the archive's
        if (synced_folder) {
            if (auto planned_below = plan_local_moves(root, entry, staging, planned); !planned_below)
                return planned_below;
            continue;
        }
        fs::path const target = staging / relative;
        if (!target.has_parent_path())
            return refuse(messages::profile_dir_invalid);
        planned.push_back({ entry, target, relative });
    }
    return {};
}

MessageResult<> carry_over_local_files(
    std::vector<LocalMove> const& planned, std::vector<LocalMove>& moves, ProfileSyncHooks const& hooks)
{
    for (auto const& move : planned) {
        if (auto created = core::create_private_dir(move.to.parent_path()); !created)
            return std::unexpected(created.error().message);
        if (auto moved = move_entry(move.from, move.to, hooks, "carry", true); !moved)
            return moved;
        moves.push_back(move);
    }
    return {};
}

MessageResult<> undo_local_moves(std::vector<LocalMove> const& moves, ProfileSyncHooks const& hooks)
{
    for (auto it = moves.rbegin(); it != moves.rend(); ++it) {
        if (auto moved = move_entry(it->to, it->from, hooks, "undo-move", false); !moved)
            return std::unexpected(std::string(messages::undo_failed) + moved.error());
    }
    return {};
}

void remove_staging(fs::path const& staging)
{
    (void)core::remove_tree(staging);
}

// Undoes the carry-over and removes the staging folder and the journal; the undo's own failure
// replaces `text` and leaves both (the staging folder holds moved entries, which the journal
// brings back at the account's next operation).
std::unexpected<std::string> undo_and_fail(std::string text, fs::path const& profile,
    std::vector<LocalMove> const& moves, fs::path const& staging, ProfileSyncHooks const& hooks)
{
    if (auto undone = undo_local_moves(moves, hooks); !undone)
        return std::unexpected(undone.error());
    remove_staging(staging);
    (void)detail::remove_restore_journal(profile);
    return std::unexpected(std::move(text));
}

struct FolderIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

std::optional<FolderIdentity> identity_of(fs::path const& path)
{
    struct stat info { };
    if (::lstat(path.c_str(), &info) != 0)
        return std::nullopt;
    return FolderIdentity { static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino) };
}

bool exists_unfollowed(fs::path const& path)
{
    struct stat info { };
    return ::lstat(path.c_str(), &info) == 0;
}

// After the swap: the old profile, still under the staging name, takes its backup name and goes
// when it was clean at the revision; the cookie file's record goes; then the state records the
// revision. Each step is skipped when done already, so a restore killed anywhere here is finished
// by running this again.
MessageResult<> finish_swapped_restore(
    fs::path const& profile, detail::RestoreJournal const& journal, ProfileSyncHooks const& hooks)
{
    fs::path const parent = profile.parent_path();
    fs::path const staging = parent / journal.staging;
    fs::path const backup = parent / journal.backup;
    if (exists_unfollowed(staging)) {
        if (auto moved = move_entry(staging, backup, hooks, "rename-profile", false); !moved)
            return moved;
    }
    if (journal.clean) {
        if (int error = fault(hooks, "remove-backup"); error != 0)
            return std::unexpected(core::io_error_text(error));
        if (auto removed = core::remove_tree(backup); !removed)
            return std::unexpected(removed.error().message);
    }
    // The restored cookie file and databases never went through a transfer here: the next start
    // judges them by the databases alone, as for a profile that has no record.
    if (auto forgotten = forget_cookie_file_state(profile); !forgotten)
        return forgotten;
    if (int error = fault(hooks, "write-state"); error != 0)
        return std::unexpected(core::io_error_text(error));
    return write_sync_state(profile, std::to_string(journal.revision));
}

// Before the swap: every entry the journal names goes back from the staging folder to its place in
// the profile, last move first (an entry not in the staging folder was never moved or is back
// already), and the staging folder goes.
MessageResult<> undo_journaled_moves(fs::path const& profile, detail::RestoreJournal const& journal)
{
    fs::path const staging = profile.parent_path() / journal.staging;
    for (auto it = journal.moves.rbegin(); it != journal.moves.rend(); ++it) {
        fs::path const from = profile / *it;
        fs::path const to = staging / *it;
        if (!exists_unfollowed(to)) {
            if (errno == ENOENT)
                continue;
            return std::unexpected(std::string(messages::undo_failed) + core::io_error_text(errno));
        }
        if (auto created = core::create_private_dir(from.parent_path()); !created)
            return std::unexpected(std::string(messages::undo_failed) + created.error().message);
        if (::renameat2(AT_FDCWD, to.c_str(), AT_FDCWD, from.c_str(), RENAME_NOREPLACE) != 0)
            return std::unexpected(std::string(messages::undo_failed) + core::io_error_text(errno));
    }
    remove_staging(staging);
    return {};
}

// Staging folders that no journal names hold only an archive's content: a restore killed before it
// carried anything over, or whose own clean-up failed.
void remove_leftover_staging(fs::path const& parent)
{
    std::error_code ec;
    std::vector<fs::path> leftovers;
    for (fs::directory_iterator it(parent, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (it->path().filename().native().starts_with(".user-data-restore-"))
            leftovers.push_back(it->path());
    }
    for (auto const& leftover : leftovers) {
        if (kind_of(leftover).value_or(EntryKind {}).folder)
            remove_staging(leftover);
    }
}

std::optional<std::uint64_t> recorded_revision(fs::path const& parent)
{
    auto text = core::read_file(parent / sync_state_files::sync_state, 64);
    if (!text)
        return std::nullopt;
    return parse_clean_revision(*text);
}

} // namespace

MessageResult<fs::path> check_account_profile_path(std::string_view account_id, std::string_view user_data_path)
{
    std::string lower(account_id);
    for (auto& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!core::is_normalised_absolute(user_data_path) || !core::is_single_component(lower))
        return refuse(messages::profile_dir_invalid);
    auto app_data = core::app_data_dir();
    if (!app_data)
        return std::unexpected(app_data.error().message);
    fs::path expected = *app_data / "accounts" / lower / "user-data";
    if (expected.native() != user_data_path)
        return refuse(messages::profile_dir_invalid);
    return expected;
}

asio::awaitable<std::optional<std::string>> profile_in_use_refusal(
    RuntimeManager& manager, std::string account_id, fs::path profile)
{
    std::optional<std::string> const in_use(messages::profile_in_use);
    if (is_profile_active(manager, account_id))
        co_return in_use;
    {
        auto runtimes = co_await manager.account_runtimes()->write();
        if (auto it = runtimes->find(account_id); it != runtimes->end()) {
            auto& runtime = it->second;
            if (runtime.syncing || runtime.ending)
                co_return in_use;
            if (runtime.status == RuntimeStatus::Running) {
                auto exited = runtime.child.has_exited();
                if (!exited || !*exited)
                    co_return in_use;
            }
        }
    }
    // The runtime list knows only this run's browsers; a window of an earlier run that crashed is
    // still on the profile's lock. A browser under another host name is no browser the user can
    // stop from here.
    auto const holder = co_await run_blocking(manager, [&profile] { return browser_holding_profile(profile); });
    if (holder && holder->other_host)
        co_return held_elsewhere_message(holder->lock, profile);
    if (holder)
        co_return in_use;
    co_return std::nullopt;
}

MessageResult<> recover_interrupted_restore(fs::path const& profile)
{
    fs::path const parent = profile.parent_path();
    if (parent.empty() || !profile.has_filename())
        return refuse(messages::profile_dir_invalid);
    auto journal = detail::read_restore_journal(profile);
    if (!journal)
        return std::unexpected(std::string(messages::undo_failed) + journal.error());
    if (*journal) {
        auto const& record = **journal;
        auto const now = identity_of(profile);
        bool const swapped = now && now->device == record.staging_device && now->inode == record.staging_inode;
        auto completed = swapped ? finish_swapped_restore(profile, record, ProfileSyncHooks {})
                                 : undo_journaled_moves(profile, record);
        if (!completed)
            return completed;
        if (auto removed = detail::remove_restore_journal(profile); !removed)
            return removed;
    }
    remove_leftover_staging(parent);
    // A restore killed while it wrote its journal leaves the journal's temporary file; no journal
    // is written now, as the caller holds the account's profile lock.
    (void)core::remove_replacement_leftovers(detail::restore_journal_path(profile));
    return {};
}

MessageResult<> install_profile_archive(fs::path const& profile, std::vector<std::uint8_t> const& archive,
    std::uint64_t revision, ProfileSyncHooks const& hooks)
{
    fs::path const parent = profile.parent_path();
    if (parent.empty() || !profile.has_filename())
        return refuse(messages::profile_dir_invalid);
    if (auto created = core::create_private_dir(parent); !created)
        return std::unexpected(created.error().message);
    bool const clean_at_revision = recorded_revision(parent) == revision;

    auto const stamp
        = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    if (stamp.count() < 0)
        return refuse("system clock is before the Unix epoch");
    auto const suffix = std::to_string(stamp.count());
    detail::RestoreJournal journal;
    journal.staging = ".user-data-restore-" + suffix;
    journal.backup = ".user-data-backup-" + suffix;
    journal.revision = revision;
    journal.clean = clean_at_revision;
    fs::path const staging = parent / journal.staging;
    if (::mkdir(staging.c_str(), 0700) != 0)
        return std::unexpected(core::io_error_text(errno));
    auto const staging_identity = identity_of(staging);
    if (!staging_identity) {
        int const error = errno;
        remove_staging(staging);
        return std::unexpected(core::io_error_text(error));
    }
    journal.staging_device = staging_identity->device;
    journal.staging_inode = staging_identity->inode;

    if (int error = fault(hooks, "unpack"); error != 0) {
        remove_staging(staging);
        return std::unexpected(core::io_error_text(error));
    }
    if (auto unpacked = unpack_profile_archive(archive, staging); !unpacked) {
        remove_staging(staging);
        return unpacked;
    }

    // Until the journal exists the staging folder holds nothing of the user's: a failure (or a
    // crash) up to there leaves only the archive's content behind.
    std::vector<LocalMove> planned;
    auto prepared = [&]() -> MessageResult<> {
        if (int error = fault(hooks, "prune"); error != 0)
            return std::unexpected(pack_io_error_text(error));
        if (auto pruned = prune_unsynced_entries(staging, staging); !pruned)
            return pruned;
        struct stat info { };
        if (::stat(profile.c_str(), &info) == 0) {
            if (auto planned_moves = plan_local_moves(profile, profile, staging, planned); !planned_moves)
                return planned_moves;
        }
        for (auto const& move : planned)
            journal.moves.push_back(move.relative);
        if (int error = fault(hooks, "journal"); error != 0)
            return std::unexpected(core::io_error_text(error));
        return detail::write_restore_journal(profile, journal);
    }();
    if (!prepared) {
        remove_staging(staging);
        return prepared;
    }

    std::vector<LocalMove> moves;
    if (auto carried = carry_over_local_files(planned, moves, hooks); !carried)
        return undo_and_fail(carried.error(), profile, moves, staging, hooks);

    // Everything the swap is about to expose must be on the disk before the renames are.
    if (core::UniqueFd folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); folder)
        (void)::syncfs(folder.get());

    // The swap is one atomic exchange: at no moment is there no profile, so a crash leaves either
    // the old profile or the new one in place (the other under the staging name).
    if (exists_unfollowed(profile)) {
        int error = fault(hooks, "rename-staging");
        if (error == 0 && ::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, profile.c_str(), RENAME_EXCHANGE) != 0)
            error = errno;
        if (error != 0)
            return undo_and_fail(core::io_error_text(error), profile, moves, staging, hooks);
    } else if (auto swapped = move_entry(staging, profile, hooks, "rename-staging", false); !swapped) {
        remove_staging(staging);
        (void)detail::remove_restore_journal(profile);
        return swapped;
    }
    // From here on the profile is the restored one. A step that fails leaves the journal, so the
    // account's next operation finishes the restore.
    if (auto finished = finish_swapped_restore(profile, journal, hooks); !finished)
        return finished;
    return detail::remove_restore_journal(profile);
}

asio::awaitable<MessageResult<>> restore_account_user_data(
    RuntimeManager& manager, RestoreRequest request, ProfileSyncHooks hooks)
{
    auto gate = co_await manager.operation_gate().acquire_shared();
    auto client = user_data_client(request.api_base_url, request.auth_token);
    if (!client)
        co_return std::unexpected(client.error());
    auto profile = check_account_profile_path(request.account_id, request.user_data_path);
    if (!profile)
        co_return std::unexpected(profile.error());
    auto profile_lock = co_await manager.profile_locks().lock(request.account_id);
    // Swapping the folder under a running browser would scatter what it writes.
    if (auto in_use = co_await profile_in_use_refusal(manager, request.account_id, *profile))
        co_return std::unexpected(std::move(*in_use));
    auto const& recovering = *profile;
    if (auto recovered = co_await run_blocking(manager, [&] { return recover_interrupted_restore(recovering); });
        !recovered)
        co_return std::unexpected(recovered.error());

    auto const& account_id = request.account_id;
    auto current = co_await run_blocking(manager, [&] { return fetch_current_data(*client, account_id); });
    if (!current)
        co_return std::unexpected(current.error());
    if (current->revision != request.granted_revision)
        co_return refuse(messages::revision_changed);
    if (current->revision == 0) {
        if (current->archive)
            co_return refuse(messages::revision_mismatch);
        co_return MessageResult<> {};
    }
    if (!current->archive)
        co_return refuse(messages::archive_missing);
    auto const descriptor = *current->archive;
    if (descriptor.format != "tar.gz" || !is_valid_digest_text(descriptor.digest) || descriptor.size == 0
        || descriptor.size > archive_limits::max_archive_bytes)
        co_return refuse(messages::archive_info_invalid);

    auto const revision = current->revision;
    auto transfer
        = co_await run_blocking(manager, [&] { return fetch_download_transfer(*client, account_id, revision); });
    if (!transfer)
        co_return std::unexpected(transfer.error());
    std::vector<std::uint8_t> archive;
    auto downloaded = co_await run_blocking(manager, [&] {
        return send_storage_transfer(
            *client, *transfer, "GET", std::nullopt, [&](std::string_view bytes) -> core::Result<void> {
                // Stop at the first byte beyond the declared size: storage does not decide how much we hold.
                if (bytes.size() > descriptor.size - archive.size())
                    return core::fail(core::ErrorKind::TooLarge, std::string(messages::archive_size_mismatch));
                archive.insert(archive.end(), bytes.begin(), bytes.end());
                return {};
            });
    });
    if (!downloaded)
        co_return std::unexpected(downloaded.error());
    if (archive.size() != descriptor.size || sha256_digest_text(archive) != descriptor.digest)
        co_return refuse(messages::archive_check_failed);

    auto const& target = *profile;
    co_return co_await run_blocking(manager, [&] { return install_profile_archive(target, archive, revision, hooks); });
}

} // namespace vk::engine
