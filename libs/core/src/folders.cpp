#include <vk/core/crypto.hpp>
#include <vk/core/encoding.hpp>
#include <vk/core/files.hpp>
#include <vk/core/folders.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vk::core {

namespace {

namespace defaults {
constexpr char const* runtime_folder = "runtime";
} // namespace defaults

std::mutex settled_mutex;
std::optional<std::filesystem::path> settled_data_dir;

// An environment variable's value when it is set to an absolute path; relative values are invalid
// for these variables and are ignored, as if unset.
std::string absolute_env(char const* name)
{
    char const* value = std::getenv(name);
    if (!value || value[0] != '/')
        return {};
    return value;
}

// A real folder (lstat: not a link) owned by our effective user with no group or other bits.
bool is_private_folder(struct stat const& info)
{
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

} // namespace

std::filesystem::path resolved_path(std::filesystem::path const& path)
{
    // Up to the deepest part that exists; below it nothing exists, so its text is all there is.
    std::filesystem::path existing = path;
    std::filesystem::path rest;
    std::string text;
    for (;;) {
        std::unique_ptr<char, decltype(&std::free)> real(::realpath(existing.c_str(), nullptr), &std::free);
        if (real) {
            text = (std::filesystem::path(real.get()) / rest).lexically_normal().native();
            break;
        }
        if (!existing.has_relative_path()) {
            text = path.lexically_normal().native();
            break;
        }
        rest = existing.filename() / rest;
        existing = existing.parent_path();
    }
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

Result<std::filesystem::path> app_data_dir()
{
    {
        std::lock_guard lock(settled_mutex);
        if (settled_data_dir)
            return *settled_data_dir;
    }
    std::string base = absolute_env("XDG_DATA_HOME");
    if (base.empty()) {
        std::string const home = absolute_env("HOME");
        if (home.empty())
            return fail(ErrorKind::NotFound, "cannot find the application-data folder: HOME is not an absolute path");
        base = home + "/.local/share";
    }
    return resolved_path(std::filesystem::path(base) / app_identifier);
}

Result<std::filesystem::path> settle_app_data_dir()
{
    auto path = VK_TRY(app_data_dir());
    std::lock_guard lock(settled_mutex);
    if (!settled_data_dir)
        settled_data_dir = std::move(path);
    return *settled_data_dir;
}

Result<std::string> instance_key(std::filesystem::path const& data_folder, std::string_view identifier)
{
    auto digest = VK_TRY(sha256(resolved_path(data_folder).native() + '\0' + std::string(identifier)));
    return hex_encode(digest).substr(0, 32);
}

Result<std::filesystem::path> ensure_app_data_dir()
{
    auto path = VK_TRY(app_data_dir());
    VK_TRY(create_private_dir(path));
    return path;
}

Result<std::filesystem::path> local_app_data_dir()
{
    return app_data_dir();
}

Result<std::filesystem::path> ensure_local_app_data_dir()
{
    return ensure_app_data_dir();
}

Result<std::filesystem::path> private_runtime_dir()
{
    struct stat info { };
    std::string const runtime = absolute_env("XDG_RUNTIME_DIR");
    if (!runtime.empty() && ::lstat(runtime.c_str(), &info) == 0 && is_private_folder(info))
        return std::filesystem::path(runtime);

    // Never a name in the shared temporary folder: another user could create it first and keep
    // the program from starting, or read what it holds.
    auto const path = VK_TRY(fallback_runtime_dir());
    VK_TRY(create_private_dir(path));
    std::string const& shown = path.native();
    // Checked whether or not we made it: a link or a folder with a wider mode may have been left there.
    if (::lstat(shown.c_str(), &info) != 0)
        return std::unexpected(from_errno("cannot inspect the private folder " + shown, errno));
    if (S_ISLNK(info.st_mode))
        return fail(ErrorKind::Unsafe, "the private folder " + shown + " is a symbolic link");
    if (!S_ISDIR(info.st_mode))
        return fail(ErrorKind::Unsafe, "the private folder " + shown + " is not a folder");
    if (info.st_uid != ::geteuid())
        return fail(ErrorKind::Unsafe, "the private folder " + shown + " belongs to another user");
    if ((info.st_mode & 077) != 0)
        return fail(ErrorKind::Unsafe, "the private folder " + shown + " is open to other users");
    return path;
}

Result<std::filesystem::path> fallback_runtime_dir()
{
    auto data = VK_TRY(app_data_dir());
    return data / defaults::runtime_folder;
}

Result<std::filesystem::path> executable_path()
{
    std::string buffer(256, '\0');
    for (;;) {
        ssize_t const n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0)
            return std::unexpected(from_errno("cannot find the running program", errno));
        // A full buffer may mean a truncated path: grow and read again.
        if (static_cast<std::size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(n));
            return std::filesystem::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}

Result<std::filesystem::path> executable_dir()
{
    auto path = VK_TRY(executable_path());
    return path.parent_path();
}

} // namespace vk::core
