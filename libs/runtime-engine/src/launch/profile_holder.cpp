#include <vk/engine/launch/profile_holder.hpp>

#include <vk/core/files.hpp>
#include <vk/core/process.hpp>

#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>

namespace vk::engine {

namespace {

namespace fs = std::filesystem;

// A command line far longer than any browser's; one that is longer still cannot be judged.
constexpr std::size_t max_command_line_bytes = 4u << 20;

struct LockOwner {
    std::string host;
    std::int64_t pid = 0;
};

// The lock's target read as "<host name>-<process id>"; the host name may hold "-" itself.
std::optional<LockOwner> read_lock(fs::path const& profile)
{
    char target[PATH_MAX];
    auto const path = profile / browser_lock_name;
    auto const length = ::readlink(path.c_str(), target, sizeof target);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target)
        return std::nullopt;
    std::string_view const text(target, static_cast<std::size_t>(length));
    auto const dash = text.rfind('-');
    if (dash == std::string_view::npos || dash == 0)
        return std::nullopt;
    std::string_view const digits = text.substr(dash + 1);
    std::int64_t pid = 0;
    auto const [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (digits.empty() || error != std::errc {} || end != digits.data() + digits.size() || pid <= 0 || pid > INT32_MAX)
        return std::nullopt;
    return LockOwner { std::string(text.substr(0, dash)), pid };
}

std::string this_host()
{
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

// Whether the live process `pid` is a browser of `profile`, by its command line: the arguments,
// each ended by a NUL (a zombie's is empty: it has ended). One too long to read cannot be judged
// and counts as that browser.
bool is_browser_of(std::int64_t pid, fs::path const& profile)
{
    auto command_line = core::read_file(fs::path("/proc") / std::to_string(pid) / "cmdline", max_command_line_bytes);
    if (!command_line)
        return command_line.error().kind == core::ErrorKind::TooLarge;
    std::string const argument = std::string(1, '\0') + "--user-data-dir=" + profile.native() + '\0';
    return (std::string(1, '\0') + *command_line).find(argument) != std::string::npos;
}

} // namespace

bool profile_held_by_browser(fs::path const& profile)
{
    auto const owner = read_lock(profile);
    if (!owner)
        return false;
    if (owner->host != this_host())
        return true;
    return core::is_process_alive(owner->pid) && is_browser_of(owner->pid, profile);
}

void remove_ended_browser_lock(fs::path const& profile, std::int64_t pid)
{
    auto const owner = read_lock(profile);
    if (!owner || owner->pid != pid || owner->host != this_host() || core::is_process_alive(pid))
        return;
    std::error_code ignored;
    fs::remove(profile / browser_lock_name, ignored); // the link itself, never what it names
}

} // namespace vk::engine
