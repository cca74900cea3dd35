/*
 * Keeps small records in the folder that holds the profile: whether local user data is still
 * pending, and which cookie content was last recorded. The sync state is a revision number when
 * clean and anything else when pending; has_pending_user_data reads back what write_sync_state and
 * mark_profile_dirty stored. The cookie functions work in pairs, where one stores a SHA-256 digest
 * and its partner computes the digest again and compares the texts. Each record goes to a
 * temporary beside it that is then renamed into place, so a reader never meets a half-written one.
 */
#include <vk/engine/profile_sync/sync_state.hpp>

#include <vk/engine/profile_sync/profile_archive.hpp>

#include <vk/core/crypto.hpp>
#include <vk/core/encoding.hpp>
#include <vk/core/files.hpp>
#include <vk/core/folders.hpp>
#include <vk/core/utf8.hpp>
#include <vk/core/uuid.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <span>

namespace vk::engine {

namespace {

// A state file is a few bytes; anything longer is not a revision and is read as pending.
constexpr std::size_t max_state_bytes = 64;
// Cookie databases of a real profile stay far below this; a larger file contributes nothing.
constexpr std::size_t max_cookie_db_bytes = std::size_t { 1 } << 30;

// "/data/user-data" gives "/data". A bare "user-data" has an empty parent and "/data/user-data/"
// has no file name, so both give nothing, and each caller then stops before it touches a file.
std::optional<std::filesystem::path> parent_of(std::filesystem::path const& profile_dir)
{
    auto parent = profile_dir.parent_path();
    // "/" is its own parent and "" has none: neither is a profile inside a folder.
    if (parent.empty() || profile_dir == parent || !profile_dir.has_filename())
        return std::nullopt;
    return parent;
}

std::string system_text(int errno_value)
{
    return core::io_error_text(errno_value);
}

std::string file_digest(std::string_view bytes)
{
    return sha256_digest_text(std::span(reinterpret_cast<std::uint8_t const*>(bytes.data()), bytes.size()));
}

MessageResult<> rename_text(std::filesystem::path const& from, std::filesystem::path const& to)
{
    if (::rename(from.c_str(), to.c_str()) == 0)
        return {};
    // errno becomes text at once, before another system call can overwrite it; write_sync_state
    // relies on this when it calls stat after a failed rename.
    return std::unexpected(system_text(errno));
}

} // namespace

// One leading plus sign is dropped, so "+12" and "12" both give 12. has_pending_user_data takes an
// empty result as pending, not as an error.
std::optional<std::uint64_t> parse_clean_revision(std::string_view text)
{
    if (text.starts_with('+'))
        text.remove_prefix(1);
    return core::parse_decimal(text);
}

MessageResult<> write_sync_state(std::filesystem::path const& profile_dir, std::string_view content)
{
    auto parent = parent_of(profile_dir);
    if (!parent)
        return std::unexpected(std::string(sync_state_messages::profile_dir_invalid));
    if (auto created = core::create_private_dir(*parent); !created)
        return std::unexpected(created.error().message);
    // The temporary lies in the target's own folder because a rename cannot cross file systems.
    auto const temporary = *parent / sync_state_files::sync_state_temporary;
    auto const target = *parent / sync_state_files::sync_state;
    if (auto written = core::write_private_file(temporary, content); !written)
        return std::unexpected(written.error().message);
    auto renamed = rename_text(temporary, target);
    if (renamed)
        return {};
    // With nothing found at the target, removing it could not help, so the first rename's error is
    // returned.
    struct stat info { };
    if (::stat(target.c_str(), &info) != 0)
        return renamed;
    // unlink, never a folder removal: a folder in the way is reported, not emptied.
    if (::unlink(target.c_str()) != 0)
        return std::unexpected(system_text(errno));
    // No state file exists between the unlink and this rename. If the process stops there,
    // has_pending_user_data answers true for an existing profile, so the gap cannot make pending
    // data look clean.
    return rename_text(temporary, target);
}

// The text written here must stay one that parse_clean_revision rejects, since
// has_pending_user_data tells dirty from clean by that alone.
MessageResult<> mark_profile_dirty(std::filesystem::path const& profile_dir)
{
    return write_sync_state(profile_dir, sync_state_files::dirty);
}

MessageResult<bool> has_pending_user_data(std::filesystem::path const& profile_dir)
{
    auto parent = parent_of(profile_dir);
    if (!parent)
        return std::unexpected(std::string(sync_state_messages::profile_dir_invalid));
    auto text = core::read_file(*parent / sync_state_files::sync_state, max_state_bytes);
    if (text) {
        if (!core::is_valid_utf8(*text))
            return std::unexpected(std::string("stream did not contain valid UTF-8"));
        return !parse_clean_revision(*text).has_value();
    }
    if (text.error().kind == core::ErrorKind::TooLarge)
        return true;
    // Any other read failure is passed on instead of being guessed as clean or pending.
    if (text.error().kind != core::ErrorKind::NotFound)
        return std::unexpected(text.error().message);
    // Without a state file, an existing profile was not recorded as clean and counts as pending;
    // without a profile there is nothing to sync.
    struct stat info { };
    if (::stat(profile_dir.c_str(), &info) == 0)
        return true;
    if (errno == ENOENT || errno == ENOTDIR)
        return false;
    return std::unexpected(system_text(errno));
}

// The id is taken by value because the coroutine can outlive the caller's string; the manager is a
// reference and must outlive the coroutine. The gate is held until the check has finished.
asio::awaitable<MessageResult<bool>> account_has_pending_user_data(RuntimeManager& manager, std::string account_id)
{
    auto uuid = core::parse_uuid(account_id);
    if (!uuid)
        co_return std::unexpected(std::string(sync_state_messages::account_id_invalid));
    auto gate = co_await manager.operation_gate().acquire_shared();
    auto app_data = core::app_data_dir();
    if (!app_data)
        co_return std::unexpected(app_data.error().message);
    // The folder name comes from the parsed UUID, not from the caller's text, so an odd id cannot
    // alter the path.
    co_return has_pending_user_data(*app_data / "accounts" / uuid->to_string() / "user-data");
}

std::optional<std::string> cookie_db_digest(std::filesystem::path const& profile_dir)
{
    // Chromium has kept the database at both places over its versions; both are covered, in a
    // fixed order, so a profile moved between versions still compares equal to itself.
    static constexpr std::array<std::string_view, 2> databases { "Default/Cookies", "Default/Network/Cookies" };
    auto hash = core::Sha256::create();
    if (!hash)
        return std::nullopt;
    bool any = false;
    for (auto const relative : databases) {
        auto content = core::read_file(profile_dir / relative, max_cookie_db_bytes);
        if (!content)
            continue;
        // The size goes ahead of the content as eight bytes, lowest first: 300 becomes 44, 1 and
        // six zeros. This fixes where each database ends, so bytes cannot shift from one to the
        // other and leave the digest equal.
        std::array<std::uint8_t, 8> length {};
        auto size = static_cast<std::uint64_t>(content->size());
        for (auto& byte : length) {
            byte = static_cast<std::uint8_t>(size & 0xff);
            size >>= 8;
        }
        hash->update(relative);
        hash->update(std::span<std::uint8_t const>(length));
        hash->update(*content);
        any = true;
    }
    // With no readable database there is no digest at all, so two profiles without cookies do not
    // compare as equal.
    if (!any)
        return std::nullopt;
    auto digest = hash->finish();
    if (!digest)
        return std::nullopt;
    return "sha256:" + core::hex_encode(*digest);
}

Result<> record_cookie_state(std::filesystem::path const& profile_dir)
{
    auto parent = parent_of(profile_dir);
    if (!parent)
        return fail(ErrorKind::CookieSyncFailed, sync_state_messages::no_parent);
    auto const target = *parent / sync_state_files::cookie_state;
    if (auto digest = cookie_db_digest(profile_dir))
        return write_file_atomically(target, *digest);
    // An old digest left here would describe cookies that can no longer be read, so it is removed;
    // one already missing is fine.
    if (::unlink(target.c_str()) != 0 && errno != ENOENT)
        return fail(ErrorKind::CookieSyncFailed, system_text(errno));
    return {};
}

bool cookie_state_matches(std::filesystem::path const& profile_dir)
{
    auto parent = parent_of(profile_dir);
    if (!parent)
        return false;
    // A digest text is 71 characters, "sha256:" and 64 hex digits, which is more than
    // max_state_bytes; hence the doubled limit.
    auto recorded = core::read_file(*parent / sync_state_files::cookie_state, max_state_bytes * 2);
    if (!recorded)
        return false;
    auto digest = cookie_db_digest(profile_dir);
    return digest && *recorded == *digest;
}

Result<> record_cookie_file_state(std::filesystem::path const& profile_dir, std::string_view file_bytes)
{
    auto parent = parent_of(profile_dir);
    if (!parent)
        return fail(ErrorKind::CookieSyncFailed, sync_state_messages::no_parent);
    return write_file_atomically(*parent / sync_state_files::cookie_file_state, file_digest(file_bytes));
}

MessageResult<> forget_cookie_file_state(std::filesystem::path const& profile_dir)
{
    auto parent = parent_of(profile_dir);
    if (!parent)
        return std::unexpected(std::string(sync_state_messages::profile_dir_invalid));
    auto const target = *parent / sync_state_files::cookie_file_state;
    if (::unlink(target.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(system_text(errno));
    return {};
}

// A record that is missing or cannot be read gives Unrecorded, which keeps "nothing to compare
// with" apart from a real change.
CookieFileState cookie_file_state(std::filesystem::path const& profile_dir, std::string_view file_bytes)
{
    auto parent = parent_of(profile_dir);
    if (!parent)
        return CookieFileState::Unrecorded;
    auto recorded = core::read_file(*parent / sync_state_files::cookie_file_state, max_state_bytes * 2);
    if (!recorded)
        return CookieFileState::Unrecorded;
    return *recorded == file_digest(file_bytes) ? CookieFileState::Unchanged : CookieFileState::Changed;
}

// "state.json" gives "state.tmp" and ".state" gives ".state.tmp". Targets that differ only in
// their extension share one temporary, so they must not be written at the same time.
std::filesystem::path atomic_temporary_path(std::filesystem::path const& target)
{
    auto const name = target.filename().native();
    auto const dot = name.rfind('.');
    // A dot at the start names a hidden file, not an extension.
    std::string const temporary = dot == std::string::npos || dot == 0 ? name + ".tmp" : name.substr(0, dot) + ".tmp";
    return target.parent_path() / temporary;
}

Result<> write_file_atomically(std::filesystem::path const& target, std::string_view bytes)
{
    auto const temporary = atomic_temporary_path(target);
    if (auto written = core::write_private_file(temporary, bytes); !written)
        return fail(ErrorKind::CookieSyncFailed, written.error().message);
    if (::rename(temporary.c_str(), target.c_str()) != 0)
        return fail(ErrorKind::CookieSyncFailed, system_text(errno));
    return {};
}

} // namespace vk::engine
