#include <vk/engine/launch/profile_holder.hpp>

#include <vk/core/files.hpp>
#include <vk/core/process.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <optional>
#include <string>
#include <system_error>

namespace vk::engine {

namespace {

namespace fs = std::filesystem;

// A command line far longer than any browser's; one that is longer still cannot be judged.
constexpr std::size_t max_command_line_bytes = 4u << 20;
// A host name as the refusal texts show it: longer ones are cut.
constexpr std::size_t max_shown_host_bytes = HOST_NAME_MAX;

struct FolderIdentity {
    dev_t device;
    ino_t inode;
    friend bool operator==(FolderIdentity const&, FolderIdentity const&) = default;
};

// The folder `path` leads to, symbolic links followed; the errno when there is none.
std::expected<FolderIdentity, int> identity_of(char const* path)
{
    struct stat info { };
    if (::stat(path, &info) != 0)
        return std::unexpected(errno);
    return FolderIdentity { info.st_dev, info.st_ino };
}

// The value of a "--user-data-dir" switch as Chromium parses one argument: "--" or "-" before the
// name, the value after "=". Nothing for any other argument.
std::optional<std::string_view> user_data_dir_value(std::string_view argument)
{
    if (argument.starts_with("--"))
        argument.remove_prefix(2);
    else if (argument.starts_with('-'))
        argument.remove_prefix(1);
    else
        return std::nullopt;
    constexpr std::string_view name = "user-data-dir=";
    if (!argument.starts_with(name) || argument.size() == name.size())
        return std::nullopt;
    return argument.substr(name.size());
}

// Whether the live process `pid` is a browser of the folder `profile` names, by its command line:
// the arguments, each ended by a NUL (a zombie's is empty: it has ended). A "--user-data-dir"
// value names the folder it reaches from the browser's working folder, so it is compared by the
// folder's identity, not by its spelling. What cannot be judged (a command line too long to
// read, a relative value when the browser's working folder cannot be seen) counts as that browser.
bool is_browser_of(std::int64_t pid, FolderIdentity const& profile)
{
    auto const process = fs::path("/proc") / std::to_string(pid);
    auto command_line = core::read_file(process / "cmdline", max_command_line_bytes);
    if (!command_line)
        return command_line.error().kind == core::ErrorKind::TooLarge;
    std::string_view rest = *command_line;
    while (!rest.empty()) {
        auto const end = rest.find('\0');
        auto const argument = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        auto const value = user_data_dir_value(argument);
        if (!value)
            continue;
        bool const relative = !value->starts_with('/');
        auto const named = relative ? (process / "cwd" / *value).string() : std::string(*value);
        auto const folder = identity_of(named.c_str());
        if (folder ? *folder == profile : relative && (folder.error() == EACCES || folder.error() == EPERM))
            return true;
    }
    return false;
}

// The parent of process `pid`, from its status line "pid (name) state ppid ...": the name may hold
// blanks and parentheses, so the fields are read after its last ")". Nothing once it has gone.
std::optional<std::int64_t> parent_of(std::int64_t pid)
{
    auto const stat = core::read_file(fs::path("/proc") / std::to_string(pid) / "stat", 4096);
    if (!stat)
        return std::nullopt;
    auto const close = stat->rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    char state = 0;
    long long parent = 0;
    if (std::sscanf(stat->c_str() + close + 1, " %c %lld", &state, &parent) != 2)
        return std::nullopt;
    return parent;
}

// Whether this program started `pid`, directly or through a launcher that started it in turn.
// The chain ends at the first process this program did not start: an orphan's new parent is the
// system's (or a session's) reaper, never this program.
bool started_here(std::int64_t pid)
{
    constexpr int max_depth = 16; // a launcher chain is a link or two; a loop of ids cannot hold us
    std::int64_t const self = ::getpid();
    for (int depth = 0; depth < max_depth && pid > 1; ++depth) {
        auto const parent = parent_of(pid);
        if (!parent)
            return false;
        if (*parent == self)
            return true;
        pid = *parent;
    }
    return false;
}

// The host name for a text the user reads: visible ASCII, anything else as "?", cut when longer
// than a host name can be.
std::string shown_host(std::string_view host)
{
    std::string shown;
    for (char c : host.substr(0, max_shown_host_bytes))
        shown += c > ' ' && c < 0x7f ? c : '?';
    if (host.size() > max_shown_host_bytes)
        shown += "...";
    return shown;
}

// Beside its lock Chromium keeps two more links in the profile: "SingletonSocket" names the socket
// in a folder of its own in the temporary folder, "SingletonCookie" a random number (a copy of
// which lies in that folder too). The folder is named by mkdtemp: the prefix and six letters or
// digits. Chromium removes all of it only when it exits normally.
constexpr std::string_view socket_link_name = "SingletonSocket";
constexpr std::string_view cookie_link_name = "SingletonCookie";
constexpr std::string_view socket_folder_prefix = "org.chromium.Chromium.";
constexpr std::size_t socket_folder_suffix_length = 6;

bool is_socket_folder_name(std::string_view name)
{
    if (!name.starts_with(socket_folder_prefix)
        || name.size() != socket_folder_prefix.size() + socket_folder_suffix_length)
        return false;
    for (char const c : name.substr(socket_folder_prefix.size())) {
        bool const letter_or_digit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letter_or_digit)
            return false;
    }
    return true;
}

// The folder the browser took for its temporary files: it inherits our environment, and reads it
// as Chromium does.
fs::path temporary_folder()
{
    char const* const folder = std::getenv("TMPDIR");
    return folder && *folder ? fs::path(folder) : fs::path("/tmp");
}

// Removes the socket folder the profile's "SingletonSocket" link names, when that folder is one
// Chromium made for a browser of ours: directly in the temporary folder (compared by identity, so
// however either is spelled), named as Chromium names it, a real folder and not a link, owned by
// this user. Only the two entries Chromium puts there are removed, each as itself, never followed,
// and the folder only once it is empty, all relative to the opened temporary folder: a link that
// names anything else, or a path swapped meanwhile, costs nothing outside it.
void remove_socket_folder(fs::path const& profile)
{
    char target[PATH_MAX];
    auto const link = profile / socket_link_name;
    auto const length = ::readlink(link.c_str(), target, sizeof target);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target)
        return;
    fs::path const socket(std::string(target, static_cast<std::size_t>(length)));
    if (!socket.is_absolute() || socket.filename() != socket_link_name)
        return;
    auto const folder = socket.parent_path();
    auto const name = folder.filename().native();
    if (!is_socket_folder_name(name))
        return;
    core::UniqueFd temporary(::open(temporary_folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!temporary)
        return;
    struct stat temporary_info { };
    struct stat parent_info { };
    if (::fstat(temporary.get(), &temporary_info) != 0 || ::stat(folder.parent_path().c_str(), &parent_info) != 0
        || temporary_info.st_dev != parent_info.st_dev || temporary_info.st_ino != parent_info.st_ino)
        return;
    core::UniqueFd inside(::openat(temporary.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info { };
    if (!inside || ::fstat(inside.get(), &info) != 0 || info.st_uid != ::geteuid())
        return;
    for (auto const entry : { socket_link_name, cookie_link_name })
        (void)::unlinkat(inside.get(), std::string(entry).c_str(), 0);
    (void)::unlinkat(temporary.get(), name.c_str(), AT_REMOVEDIR);
}

// Removes `path` when it is a symbolic link, never what it names.
void remove_link(fs::path const& path)
{
    struct stat info { };
    if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
        (void)::unlink(path.c_str());
}

} // namespace

std::string this_host()
{
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

std::optional<BrowserLock> read_browser_lock(fs::path const& profile)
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
    return BrowserLock { std::string(text.substr(0, dash)), pid };
}

std::optional<ProfileHolder> browser_holding_profile(fs::path const& profile)
{
    auto lock = read_browser_lock(profile);
    if (!lock)
        return std::nullopt;
    if (lock->host != this_host())
        return ProfileHolder { std::move(*lock), true };
    if (!core::is_process_alive(lock->pid))
        return std::nullopt;
    // The folder vanished or cannot be looked at since its lock was read: cannot be judged.
    auto const folder = identity_of(profile.c_str());
    if (folder && !is_browser_of(lock->pid, *folder))
        return std::nullopt;
    return ProfileHolder { std::move(*lock), false };
}

std::vector<std::string> accounts_held_outside(fs::path const& accounts_folder)
{
    std::vector<std::string> held;
    std::error_code error;
    fs::directory_iterator folders(accounts_folder, error);
    if (error)
        return held;
    // Stepped with an error code: the folder may change while it is read, and a step that fails
    // ends the list instead of throwing.
    for (; !error && folders != fs::directory_iterator(); folders.increment(error)) {
        auto const& entry = *folders;
        // An account's folder is a plain folder; a link there is nobody's profile.
        std::error_code ignored;
        if (entry.is_symlink(ignored) || !entry.is_directory(ignored))
            continue;
        auto const holder = browser_holding_profile(entry.path() / "user-data");
        if (holder && !holder->other_host && !started_here(holder->lock.pid))
            held.push_back(entry.path().filename().string());
    }
    std::ranges::sort(held);
    return held;
}

std::string held_elsewhere_detail(BrowserLock const& lock, fs::path const& profile)
{
    return "the profile is locked by a browser on host \"" + shown_host(lock.host) + "\" (process "
        + std::to_string(lock.pid) + "): close that browser, or, if that host no longer uses this folder (as when "
        + "this computer's name has changed), remove " + (profile / browser_lock_name).string();
}

std::string held_elsewhere_message(BrowserLock const& lock, fs::path const& profile)
{
    return "浏览器数据被主机“" + shown_host(lock.host) + "”上的浏览器（进程 " + std::to_string(lock.pid)
        + "）锁定：请关闭该浏览器；若该主机已不再使用此文件夹（例如本机已改名），请删除 "
        + (profile / browser_lock_name).string();
}

void remove_ended_browser_lock(fs::path const& profile, std::int64_t pid)
{
    auto const owner = read_browser_lock(profile);
    if (!owner || owner->pid != pid || owner->host != this_host() || core::is_process_alive(pid))
        return;
    // The lock last: until it goes, the next clean-up of this browser still finds the rest.
    remove_socket_folder(profile);
    remove_link(profile / socket_link_name);
    remove_link(profile / cookie_link_name);
    remove_link(profile / browser_lock_name);
}

} // namespace vk::engine
