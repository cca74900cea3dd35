/*
 * Keeps the record of a restore in progress as a JSON file beside the profile, so that a killed
 * restore can be finished or undone. The restore writes it before the first local entry moves, and
 * it goes once the restore is done or undone. Recovery reads it first and compares the recorded
 * device and inode with the profile folder's to tell whether the swap took place.
 */
#include "restore_journal.hpp"

#include <vk/core/files.hpp>
#include <vk/core/json.hpp>

#include <unistd.h>

#include <cerrno>

namespace vk::engine::detail {

namespace {

namespace fs = std::filesystem;

// Far above the journal of any real profile (one short path per carried entry).
constexpr std::size_t max_journal_bytes = 16u << 20;

std::unexpected<std::string> unreadable(std::string const& why)
{
    return std::unexpected("restore journal " + why);
}

} // namespace

fs::path restore_journal_path(fs::path const& profile)
{
    return profile.parent_path() / restore_journal_name;
}

MessageResult<> write_restore_journal(fs::path const& profile, RestoreJournal const& journal)
{
    core::json record = { { "backup", journal.backup }, { "clean", journal.clean },
        { "moves", journal.moves }, { "revision", journal.revision }, { "staging", journal.staging },
        { "stagingDevice", journal.staging_device }, { "stagingInode", journal.staging_inode } };
    // A kill during the write leaves at most a temporary file, which recovery clears away, and no
    // half-written journal.
    if (auto written = core::replace_file_atomically(restore_journal_path(profile), core::to_text(record)); !written)
        return std::unexpected(written.error().message);
    return {};
}

MessageResult<std::optional<RestoreJournal>> read_restore_journal(fs::path const& profile)
{
    auto text = core::read_file(restore_journal_path(profile), max_journal_bytes, core::FinalLink::Refuse);
    // No file means no restore to recover: an empty optional, not an error. Other failures stop
    // recovery before it deletes leftover staging folders.
    if (!text && text.error().kind == core::ErrorKind::NotFound)
        return std::optional<RestoreJournal> {};
    if (!text)
        return std::unexpected(text.error().message);
    auto value = core::parse_json(*text, max_journal_bytes);
    if (!value)
        return unreadable(value.error().message);
    core::RecordReader reader(*value, "restore journal");
    RestoreJournal journal;
    journal.backup = reader.string("backup");
    journal.clean = reader.boolean("clean");
    journal.revision = reader.u64("revision");
    journal.staging = reader.string("staging");
    journal.staging_device = reader.u64("stagingDevice");
    journal.staging_inode = reader.u64("stagingInode");
    if (auto const* moves = reader.array("moves")) {
        for (auto const& move : *moves) {
            if (!move.is_string()) {
                reader.complain("moves", "an array of texts");
                break;
            }
            // The order is kept because the undo walks the list from its end.
            journal.moves.push_back(move.get<std::string>());
        }
    }
    // Missing or mistyped fields are reported here, so the values read above count only once this
    // passes.
    if (auto finished = reader.finish(); !finished)
        return std::unexpected(finished.error().message);
    // Names of folders beside the profile and paths below it, exactly as a restore writes them:
    // anything else would let the journal move or delete outside the account's folder.
    bool const names_ok = core::is_single_component(journal.staging) && core::is_single_component(journal.backup)
        && journal.staging.starts_with(".user-data-restore-") && journal.backup.starts_with(".user-data-backup-");
    if (!names_ok)
        return unreadable("names folders that are not a restore's");
    for (auto const& move : journal.moves) {
        // Moves are relative, so "a/b" is checked as "/a/b". An empty one would name the profile
        // folder itself.
        if (move.empty() || !core::is_normalised_absolute("/" + move))
            return unreadable("names a path outside the profile");
    }
    return std::optional<RestoreJournal>(std::move(journal));
}

MessageResult<> remove_restore_journal(fs::path const& profile)
{
    // A journal already gone counts as removed, so this can be repeated.
    if (::unlink(restore_journal_path(profile).c_str()) != 0 && errno != ENOENT)
        return std::unexpected(core::io_error_text(errno));
    return {};
}

} // namespace vk::engine::detail
