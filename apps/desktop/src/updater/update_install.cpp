#include "updater/update_install.hpp"

#include "updater/update_download.hpp"
#include "updater/update_package.hpp"
#include "dispatch/text_result.hpp"

#include <vk/core/crypto.hpp>
#include <vk/core/encoding.hpp>
#include <vk/core/files.hpp>
#include <vk/core/folders.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

// g++ 12 mistakes the sized operator delete of Asio's coroutine frames for a mismatch when a
// coroutine has many co_return paths (a false positive; the frame's new and delete are a pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vk::desktop {

namespace {

constexpr std::size_t max_command_line_bytes = 1024 * 1024;

// The new program waits until this process has ended (its end closes the pipe on the waiter's
// standard input). Started earlier, it would find this instance still listening, hand its
// arguments over to it and end.
constexpr std::string_view wait_then_run = "read -r _; exec \"$0\" \"$@\" </dev/null";

std::string errno_text(std::string_view context, int error)
{
    return core::from_errno(context, error).message;
}

bool is_executable_file(std::filesystem::path const& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & S_IXUSR) != 0;
}

// The unpacked installation: the archive's own top folder (as the packager writes it), or the
// unpacked folder itself when the program lies at its top.
std::optional<std::filesystem::path> find_new_installation(
    std::filesystem::path const& unpacked, std::string const& program_name)
{
    if (is_executable_file(unpacked / program_name))
        return unpacked;
    std::error_code ec;
    std::filesystem::directory_iterator it(unpacked, ec);
    if (ec || it == std::filesystem::directory_iterator {})
        return std::nullopt;
    auto const only = it->path();
    if (it.increment(ec); ec || it != std::filesystem::directory_iterator {})
        return std::nullopt;
    struct stat info {};
    if (::lstat(only.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || !is_executable_file(only / program_name))
        return std::nullopt;
    return only;
}

std::string unwritable_text(std::filesystem::path const& folder)
{
    return "the install folder " + folder.string()
        + " cannot be written by this user; update this installation with the system's package manager";
}

} // namespace

core::Result<InstallTarget> InstallTarget::of_this_program()
{
    auto program = core::executable_path();
    if (!program)
        return std::unexpected(program.error());
    auto command_line = core::read_file("/proc/self/cmdline", max_command_line_bytes);
    if (!command_line)
        return std::unexpected(command_line.error());
    InstallTarget target;
    target.install_dir = program->parent_path();
    target.program_name = program->filename().string();
    std::string_view rest(*command_line);
    bool first = true;
    while (!rest.empty()) {
        auto const end = rest.find('\0');
        if (!first)
            target.arguments.emplace_back(rest.substr(0, end));
        first = false;
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    return target;
}

TextResult<Replacement> replace_installation(std::string_view package, InstallTarget const& target)
{
    auto const install_dir = target.install_dir;
    auto const parent = install_dir.parent_path();
    if (install_dir.empty() || !install_dir.has_filename() || parent.empty() || parent == install_dir)
        return refuse(update_texts::no_extract_path);
    // Checked before anything is touched: a folder of the system's package manager (under /opt or
    // /usr, owned by root) is the package manager's to update.
    if (::access(parent.c_str(), W_OK | X_OK) != 0 || ::access(install_dir.c_str(), W_OK | X_OK) != 0)
        return std::unexpected(unwritable_text(install_dir));
    if (!is_gzip(package))
        return refuse(update_texts::invalid_package);
    struct stat install_info {};
    if (::stat(install_dir.c_str(), &install_info) != 0)
        return std::unexpected(errno_text("stat " + install_dir.string(), errno));

    std::string pattern = (parent / ("." + install_dir.filename().string() + ".update-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return std::unexpected(errno == EACCES || errno == EROFS || errno == EPERM
                ? unwritable_text(install_dir)
                : errno_text("create a folder beside " + install_dir.string(), errno));
    std::filesystem::path const staging(pattern);
    auto const discard = [&](std::string text) -> std::unexpected<std::string> {
        (void)core::remove_tree(staging);
        return std::unexpected(std::move(text));
    };

    auto const unpacked = staging / "unpacked";
    if (::mkdir(unpacked.c_str(), 0755) != 0)
        return discard(errno_text("create " + unpacked.string(), errno));
    if (auto done = unpack_update_package(package, unpacked); !done)
        return discard(done.error());
    auto const root = find_new_installation(unpacked, target.program_name);
    if (!root)
        return discard(std::string(update_texts::program_not_found));
    if (::chmod(root->c_str(), install_info.st_mode & 07777) != 0)
        return discard(errno_text("chmod " + root->string(), errno));

    auto const previous = staging / "previous";
    if (::rename(install_dir.c_str(), previous.c_str()) != 0)
        return discard(errno_text("move " + install_dir.string() + " aside", errno));
    if (::rename(root->c_str(), install_dir.c_str()) != 0) {
        auto const text = errno_text("move the new version to " + install_dir.string(), errno);
        if (::rename(previous.c_str(), install_dir.c_str()) != 0)
            return std::unexpected(text + "; the previous version stays at " + previous.string());
        return discard(text);
    }

    core::ProcessOptions options;
    options.program = target.launcher;
    options.arguments = { "-c", std::string(wait_then_run), (install_dir / target.program_name).string() };
    options.arguments.insert(options.arguments.end(), target.arguments.begin(), target.arguments.end());
    options.environment_additions = { { previous_installation_variable, staging.string() } };
    options.standard_input = core::StdioMode::Pipe;
    options.standard_output = core::StdioMode::Inherit;
    options.standard_error = core::StdioMode::Inherit;
    auto started = core::spawn(options);
    if (!started) {
        // Back to the previous version: the new one goes back where it was unpacked.
        auto const text = "could not start the new version: " + started.error().message;
        if (::rename(install_dir.c_str(), root->c_str()) != 0 || ::rename(previous.c_str(), install_dir.c_str()) != 0)
            return std::unexpected(text + "; the previous version stays at " + previous.string());
        return discard(text);
    }
    return Replacement { std::move(*started), staging };
}

bool remove_previous_installation(std::filesystem::path const& install_dir, std::string_view noted)
{
    if (noted.empty() || install_dir.empty() || !install_dir.has_filename())
        return false;
    std::filesystem::path const kept(noted);
    std::string const prefix = "." + install_dir.filename().string() + ".update-";
    auto const name = kept.filename().string();
    if (kept.parent_path() != install_dir.parent_path() || !name.starts_with(prefix) || name.size() != prefix.size() + 6)
        return false;
    struct stat info {};
    if (::lstat(kept.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        return false;
    return core::remove_tree(kept).has_value();
}

asio::awaitable<TextResult<>> install_update(
    InstallContext context, UpdateState& state, RuntimeAccess runtime_access, std::string release_id)
{
    auto guard = state.try_lock();
    if (!guard)
        co_return refuse(update_texts::busy);
    auto const& pending = state.pending(*guard);
    if (!pending)
        co_return refuse(update_texts::nothing_downloaded);
    if (pending->release_id != release_id)
        co_return refuse(update_texts::other_release);

    // Declared after the update lock, so every failure below releases the gate first.
    auto gate = co_await runtime_access.hold_gate_exclusively();
    if (co_await runtime_access.account_browser_active())
        co_return refuse(update_texts::browsers_running);

    auto& runtime = *context.runtime;
    auto fresh = co_await check_release(runtime, context.settings, release_id);
    if (!fresh)
        co_return std::unexpected(fresh.error());
    auto const& kept = pending->release;
    if (fresh->version != kept.version || fresh->signature != kept.signature
        || fresh->download_url != kept.download_url)
        co_return refuse(update_texts::release_changed);

    // Read in place, not into memory: the digest is taken over the mapped file, and the same
    // mapping is what gets unpacked.
    auto const path = pending->path;
    auto package = co_await runtime.run_blocking([&path] { return core::MappedFile::open(path); });
    if (!package)
        co_return std::unexpected(package.error().message);
    auto digest = co_await runtime.run_blocking([&package] { return core::sha256(package->bytes()); });
    if (!digest)
        co_return std::unexpected(digest.error().message);
    if (core::hex_encode(*digest) != pending->sha256)
        co_return refuse(update_texts::digest_mismatch);

    auto const& target = context.target;
    auto replaced = co_await runtime.run_blocking([&] { return replace_installation(package->bytes(), target); });
    if (!replaced)
        co_return std::unexpected(replaced.error());
    // Disposable sessions would outlive us as orphans; their browsers go before we do. The previous
    // installation stays until the new version has started and removes it.
    co_await runtime_access.end_disposable_sessions();
    if (target.leave)
        target.leave(std::move(replaced->program));
    co_return TextResult<> {};
}

} // namespace vk::desktop
