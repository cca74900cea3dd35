#include <vk/engine/ephemeral.hpp>

#include <vk/core/files.hpp>
#include <vk/core/json.hpp>
#include <vk/core/process.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ranges>
#include <system_error>

namespace vk::engine {

namespace fs = std::filesystem;

namespace {

// A marker holds two small numbers; anything much larger is not ours.
constexpr std::size_t max_marker_bytes = 4096;

std::unexpected<std::string> text_error(std::string_view text) { return std::unexpected(std::string(text)); }

// The "/"-separated components of an absolute path with empty and "." components dropped, or
// nothing when the path is relative or climbs with "..": such a path could leave the session
// folder however its text looks.
std::optional<std::string> plain_absolute(std::string_view path)
{
    if (!path.starts_with('/'))
        return std::nullopt;
    std::string plain;
    for (auto const part : std::views::split(path, '/')) {
        std::string_view const component(part.begin(), part.end());
        if (component == "..")
            return std::nullopt;
        if (!component.empty() && component != ".") {
            plain += '/';
            plain += component;
        }
    }
    return plain.empty() ? std::string("/") : plain;
}

struct Owner {
    std::uint32_t runtime = 0;
    std::optional<std::uint32_t> browser;
};

// The marker of one session folder, or nothing when it is missing, not a regular file (a link is
// not followed), too large or not a valid marker.
std::optional<Owner> read_owner(fs::path const& session_dir)
{
    auto const path = session_dir / ephemeral_names::marker;
    // O_NONBLOCK: a FIFO planted under the marker's name must not stall the clean-up.
    core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd)
        return std::nullopt;
    struct stat info { };
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > static_cast<off_t>(max_marker_bytes))
        return std::nullopt;
    std::string text(max_marker_bytes + 1, '\0');
    std::size_t used = 0;
    while (used < text.size()) {
        auto const n = ::read(fd.get(), text.data() + used, text.size() - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        used += static_cast<std::size_t>(n);
    }
    text.resize(used);
    auto value = core::parse_json(text, max_marker_bytes);
    if (!value)
        return std::nullopt;
    core::RecordReader reader(*value, "ephemeral session marker");
    Owner owner;
    owner.runtime = reader.integer<std::uint32_t>("runtime");
    owner.browser = reader.optional_integer<std::uint32_t>("browser");
    if (!reader.ok())
        return std::nullopt;
    return owner;
}

} // namespace

TextResult<fs::path> check_ephemeral_dir(StartAccountRequest const& request)
{
    std::string_view const user_data = request.user_data_path;
    if (user_data.find_first_not_of('/') == std::string_view::npos)
        return text_error(ephemeral_messages::missing_dir);
    // The session folder is deleted with everything in it, so its path must say plainly where it
    // is: with ".." components or a session id of "..", an account folder would pass for one.
    if (!core::is_normalised_absolute(user_data) || !core::is_single_component(request.lease.session_id))
        return text_error(ephemeral_messages::not_isolated);
    fs::path const user_data_path(user_data);
    fs::path session_dir = user_data_path.parent_path();
    if (user_data_path.filename().native() != ephemeral_names::user_data
        || session_dir.filename().native() != request.lease.session_id
        || session_dir.parent_path().filename().native() != ephemeral_names::sessions_folder)
        return text_error(ephemeral_messages::not_isolated);
    auto const cache = plain_absolute(request.cache_path);
    if (!cache || *cache != session_dir.native() + "/" + std::string(ephemeral_names::cache))
        return text_error(ephemeral_messages::not_isolated);
    return session_dir;
}

TextResult<> create_ephemeral_session_dir(StartAccountRequest const& request)
{
    if (request.user_data_mode != UserDataMode::Ephemeral)
        return {};
    auto session_dir = check_ephemeral_dir(request);
    if (!session_dir)
        return std::unexpected(std::move(session_dir.error()));
    auto const sessions_dir = session_dir->parent_path();
    if (auto created = core::create_private_dir(sessions_dir); !created)
        return std::unexpected(std::move(created.error().message));
    if (auto cleaned = cleanup_ephemeral_sessions(sessions_dir); !cleaned)
        return cleaned;
    // Not recursive, and an existing folder is an error: it belongs to a run that is still alive
    // (the clean-up just removed any stale one), or to a concurrent start of the same session.
    if (::mkdir(session_dir->c_str(), 0700) != 0)
        return std::unexpected(std::string(ephemeral_messages::create_prefix) + core::io_error_text(errno));
    return write_ephemeral_owner(*session_dir, std::nullopt);
}

TextResult<> record_ephemeral_browser(StartAccountRequest const& request, std::uint32_t browser_pid)
{
    if (request.user_data_mode != UserDataMode::Ephemeral)
        return {};
    auto session_dir = check_ephemeral_dir(request);
    if (!session_dir)
        return std::unexpected(std::move(session_dir.error()));
    return write_ephemeral_owner(*session_dir, browser_pid);
}

TextResult<> remove_ephemeral_session_dir(StartAccountRequest const& request)
{
    if (request.user_data_mode != UserDataMode::Ephemeral)
        return {};
    auto session_dir = check_ephemeral_dir(request);
    if (!session_dir)
        return std::unexpected(std::move(session_dir.error()));
    if (auto removed = core::remove_tree(*session_dir); !removed)
        return std::unexpected(std::string(ephemeral_messages::remove_prefix) + removed.error().message);
    return {};
}

TextResult<> write_ephemeral_owner(fs::path const& session_dir, std::optional<std::uint32_t> browser_pid)
{
    std::string text = "{\"runtime\":" + std::to_string(static_cast<std::uint32_t>(::getpid())) + ",\"browser\":"
        + (browser_pid ? std::to_string(*browser_pid) : std::string("null")) + "}";
    auto const path = session_dir / ephemeral_names::marker;
    // Written in place: the clean-up treats a marker it cannot parse as "keep", so a torn write
    // only delays the folder's removal. A link under the marker's name is refused, not followed.
    core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    if (!fd)
        return std::unexpected(core::io_error_text(errno));
    if (auto written = core::write_all(fd.get(), text); !written)
        return std::unexpected(written.error().message);
    if (::close(fd.release()) != 0)
        return std::unexpected(core::io_error_text(errno));
    return {};
}

TextResult<> cleanup_ephemeral_sessions(fs::path const& sessions_dir, ThisProgram self)
{
    // lstat: a link in place of the folder would make us delete inside its target.
    struct stat info { };
    if (::lstat(sessions_dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return {};
    std::error_code ec;
    fs::directory_iterator entries(sessions_dir, ec);
    if (ec)
        return std::unexpected(core::io_error_text(ec));
    for (fs::directory_iterator end; entries != end; entries.increment(ec)) {
        if (ec)
            break;
        auto const status = entries->symlink_status(ec);
        if (ec || !fs::is_directory(status))
            continue;
        auto const& folder = entries->path();
        auto const owner = read_owner(folder);
        if (!owner)
            continue;
        bool const ours_and_ending = self == ThisProgram::Ending && owner->runtime == static_cast<std::uint32_t>(::getpid());
        if (!ours_and_ending && core::is_process_alive(owner->runtime))
            continue;
        if (owner->browser && core::is_process_alive(*owner->browser))
            continue;
        // remove_tree never follows links, so a folder swapped for a link meanwhile is only unlinked.
        (void)core::remove_tree(folder);
    }
    return {};
}

} // namespace vk::engine
