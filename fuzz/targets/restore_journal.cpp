// The restore journal a killed restore leaves beside the profile, which the next restore, commit or
// start reads to move entries back or finish the swap. Whatever the file holds, the reader's verdict
// is the one a second reading of the file (fuzz/strict_json.hpp) and the journal's rules, written
// out here, call for:
// - a journal is accepted exactly when the file is a JSON object with "backup", "staging" (texts),
//   "clean" (true or false), "revision", "stagingDevice", "stagingInode" (whole numbers in
//   0..2^64-1 written without fraction or exponent) and "moves" (an array of texts), which names a
//   staging and a backup folder beside the profile (one path component each, with the restore's
//   prefixes) and moves that are paths strictly below the profile, without empty, "." or ".."
//   components, so acting on it can never reach outside the account's folder;
// - an accepted journal holds exactly the file's values, and written back it reads the same again,
//   in the second reading too;
// - a refused one is refused with a text about the restore journal.
// Every accepted journal is also tried again with a NUL put inside one of its names or moves, which
// a reader going by C strings would cut off there: the rules refuse it, and so must the reader.

#include "../fuzz_target.hpp"
#include "../strict_json.hpp"

#include "profile_sync/restore_journal.hpp"

#include <vk/core/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

using namespace vk;
using engine::detail::RestoreJournal;

namespace {

std::filesystem::path const& profile()
{
    static fuzz::ScratchFolder const folder("vk-fuzz-restore-journal");
    static std::filesystem::path const path = folder.path() / "profile";
    return path;
}

bool has_no_nul(std::string_view text)
{
    return text.find('\0') == std::string_view::npos;
}

// A folder name beside the profile, as a restore makes it: one component with the given prefix.
bool is_restore_folder_name(std::string_view name, std::string_view prefix)
{
    return name.starts_with(prefix) && name.find('/') == std::string_view::npos && has_no_nul(name);
}

bool is_plain_relative_path(std::string_view path)
{
    if (path.empty())
        return false;
    for (;;) {
        auto const slash = path.find('/');
        auto const component = path.substr(0, slash);
        if (component.empty() || component == "." || component == ".." || !has_no_nul(component))
            return false;
        if (slash == std::string_view::npos)
            return true;
        path.remove_prefix(slash + 1);
    }
}

// The journal the file holds by the second reading and the rules above, or nothing when it must be
// refused.
std::optional<RestoreJournal> expected_journal(std::string_view text)
{
    using Kind = fuzz::strict::Value::Kind;
    auto const value = fuzz::strict::read(text);
    if (!value || value->kind != Kind::Object)
        return std::nullopt;
    auto const number = [&](char const* key) {
        auto const* found = fuzz::strict::member(*value, key);
        return found ? fuzz::strict::as_u64(*found) : std::nullopt;
    };
    auto const* clean = fuzz::strict::member(*value, "clean");
    auto const* moves = fuzz::strict::member(*value, "moves");
    auto const staging = fuzz::strict::as_text(fuzz::strict::member(*value, "staging"));
    auto const backup = fuzz::strict::as_text(fuzz::strict::member(*value, "backup"));
    auto const revision = number("revision");
    auto const device = number("stagingDevice");
    auto const inode = number("stagingInode");
    if (!staging || !backup || !revision || !device || !inode || !clean || clean->kind != Kind::Boolean || !moves
        || moves->kind != Kind::Array)
        return std::nullopt;
    if (!is_restore_folder_name(*staging, ".user-data-restore-")
        || !is_restore_folder_name(*backup, ".user-data-backup-"))
        return std::nullopt;
    RestoreJournal journal { *staging, *backup, *revision, clean->boolean, *device, *inode, {} };
    for (auto const& move : moves->items) {
        if (move.kind != Kind::String || !is_plain_relative_path(move.text))
            return std::nullopt;
        journal.moves.push_back(move.text);
    }
    return journal;
}

std::string read_back(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), {} };
}

bool same(RestoreJournal const& a, RestoreJournal const& b)
{
    return a.staging == b.staging && a.backup == b.backup && a.revision == b.revision && a.clean == b.clean
        && a.staging_device == b.staging_device && a.staging_inode == b.staging_inode && a.moves == b.moves;
}

void write_bytes(std::filesystem::path const& path, std::string_view bytes)
{
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    VK_FUZZ_CHECK(fd >= 0);
    VK_FUZZ_CHECK(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

// Writes `text` as the journal and checks the reader's verdict; the journal when it was accepted.
std::optional<RestoreJournal> check_journal(std::string_view text)
{
    auto const path = engine::detail::restore_journal_path(profile());
    VK_FUZZ_CHECK(path.parent_path() == profile().parent_path());
    write_bytes(path, text);

    auto const expected = expected_journal(text);
    auto read = engine::detail::read_restore_journal(profile());
    if (!read) {
        VK_FUZZ_CHECK(read.error().starts_with("restore journal"));
        VK_FUZZ_CHECK(!expected);
        return std::nullopt;
    }
    VK_FUZZ_CHECK(*read);
    auto const journal = **read;
    VK_FUZZ_CHECK(expected && same(journal, *expected));

    VK_FUZZ_CHECK(engine::detail::write_restore_journal(profile(), journal));
    auto again = engine::detail::read_restore_journal(profile());
    VK_FUZZ_CHECK(again && *again && same(**again, journal));
    auto const written = expected_journal(read_back(path));
    VK_FUZZ_CHECK(written && same(*written, journal));
    VK_FUZZ_CHECK(engine::detail::remove_restore_journal(profile()));
    auto gone = engine::detail::read_restore_journal(profile());
    VK_FUZZ_CHECK(gone && !*gone);
    return journal;
}

std::string journal_text(RestoreJournal const& journal)
{
    core::json record = { { "backup", journal.backup }, { "clean", journal.clean }, { "moves", journal.moves },
        { "revision", journal.revision }, { "staging", journal.staging }, { "stagingDevice", journal.staging_device },
        { "stagingInode", journal.staging_inode } };
    return core::to_text(record);
}

std::string with_nul_inside(std::string const& text)
{
    auto const middle = text.size() / 2;
    return text.substr(0, middle) + '\0' + text.substr(middle);
}

// The journal with a NUL inside its staging name, its backup name, and each of its first moves.
void check_with_nul_inside(RestoreJournal const& journal)
{
    auto variant = journal;
    variant.staging = with_nul_inside(journal.staging);
    (void)check_journal(journal_text(variant));
    variant = journal;
    variant.backup = with_nul_inside(journal.backup);
    (void)check_journal(journal_text(variant));
    for (std::size_t at = 0; at < std::min<std::size_t>(journal.moves.size(), 4); ++at) {
        variant = journal;
        variant.moves[at] = with_nul_inside(journal.moves[at]);
        (void)check_journal(journal_text(variant));
    }
}

} // namespace

VK_FUZZ_TARGET(restore_journal)
{
    if (auto const journal = check_journal(fuzz::as_text(data, size)))
        check_with_nul_inside(*journal);
    return 0;
}
