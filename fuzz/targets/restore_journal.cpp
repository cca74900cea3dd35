// The restore journal a killed restore leaves beside the profile, which the next restore, commit or
// start reads to move entries back or finish the swap. Whatever the file holds:
// - a journal is accepted only when it names a staging and a backup folder beside the profile (one
//   path component each, with the restore's prefixes) and moves that are paths strictly below the
//   profile, without empty, "." or ".." components, so acting on it can never reach outside the
//   account's folder;
// - an accepted journal holds exactly the file's values, and written back it reads the same again;
// - a refused one is refused with a text about the restore journal.

#include "../fuzz_target.hpp"

#include "profile_sync/restore_journal.hpp"

#include <vk/core/files.hpp>
#include <vk/core/json.hpp>

#include <fcntl.h>
#include <unistd.h>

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

bool is_plain_relative_path(std::string_view path)
{
    if (path.empty())
        return false;
    for (;;) {
        auto const slash = path.find('/');
        auto const component = path.substr(0, slash);
        if (component.empty() || component == "." || component == ".."
            || component.find('\0') != std::string_view::npos)
            return false;
        if (slash == std::string_view::npos)
            return true;
        path.remove_prefix(slash + 1);
    }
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

} // namespace

VK_FUZZ_TARGET(restore_journal)
{
    auto const text = fuzz::as_text(data, size);
    auto const path = engine::detail::restore_journal_path(profile());
    VK_FUZZ_CHECK(path.parent_path() == profile().parent_path());
    write_bytes(path, text);

    auto read = engine::detail::read_restore_journal(profile());
    if (!read) {
        VK_FUZZ_CHECK(read.error().starts_with("restore journal"));
        return 0;
    }
    VK_FUZZ_CHECK(*read);
    auto const& journal = **read;
    VK_FUZZ_CHECK(core::is_single_component(journal.staging) && journal.staging.starts_with(".user-data-restore-"));
    VK_FUZZ_CHECK(core::is_single_component(journal.backup) && journal.backup.starts_with(".user-data-backup-"));
    auto const folder = profile().string();
    for (auto const& move : journal.moves) {
        VK_FUZZ_CHECK(is_plain_relative_path(move));
        VK_FUZZ_CHECK(core::is_inside(folder + "/" + move, folder));
    }

    auto const value = core::parse_json(text, 1 << 20);
    VK_FUZZ_CHECK(value && value->is_object());
    VK_FUZZ_CHECK(value->at("staging") == journal.staging && value->at("backup") == journal.backup);
    VK_FUZZ_CHECK(value->at("revision") == journal.revision && value->at("clean") == journal.clean);
    VK_FUZZ_CHECK(value->at("stagingDevice") == journal.staging_device);
    VK_FUZZ_CHECK(value->at("stagingInode") == journal.staging_inode);
    VK_FUZZ_CHECK(value->at("moves") == core::json(journal.moves));

    VK_FUZZ_CHECK(engine::detail::write_restore_journal(profile(), journal));
    auto again = engine::detail::read_restore_journal(profile());
    VK_FUZZ_CHECK(again && *again && same(**again, journal));
    VK_FUZZ_CHECK(engine::detail::remove_restore_journal(profile()));
    auto gone = engine::detail::read_restore_journal(profile());
    VK_FUZZ_CHECK(gone && !*gone);
    return 0;
}
