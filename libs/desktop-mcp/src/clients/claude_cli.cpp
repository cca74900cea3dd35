/*
 * Locates the "claude" command-line program and runs it with a time limit. The search and the
 * child process both take PATH and HOME from the ClientEnvironment passed in. A run ends as one of
 * four outcomes, without the exit code or an error text.
 */
#include "clients/claude_cli.hpp"

#include <vk/core/async_timeout.hpp>
#include <vk/core/process.hpp>

#include <boost/asio/this_coro.hpp>

#include <sys/stat.h>
#include <unistd.h>

namespace vk::mcp {

namespace texts {
inline constexpr std::string_view claude_no_user_folder = "无法确定用户配置目录";
inline constexpr std::string_view claude_not_found
    = "未找到 Claude Code，请先安装 Claude Code 后重试（不是 Claude Desktop）";
} // namespace texts

// Searches the PATH folders in their order, then the fixed install folders, so a copy on PATH wins
// over one under the home folder. A missing or empty home is an error even when PATH holds the
// program.
std::expected<std::filesystem::path, std::string> find_claude_executable(ClientEnvironment const& environment)
{
    std::vector<std::filesystem::path> folders;
    if (environment.path) {
        std::string_view rest = *environment.path;
        for (;;) {
            // With "/a::b:/c" the entries are "/a", "", "b" and "/c", and only "/a" and "/c" are
            // kept. On the last entry colon is npos, so substr takes the remainder.
            auto const colon = rest.find(':');
            auto const entry = rest.substr(0, colon);
            // A relative entry would make the result depend on the working folder.
            if (entry.starts_with('/'))
                folders.emplace_back(entry);
            if (colon == std::string_view::npos)
                break;
            rest.remove_prefix(colon + 1);
        }
    }
    if (!environment.home || environment.home->empty())
        return std::unexpected(std::string(texts::claude_no_user_folder));
    std::filesystem::path const home = *environment.home;
    folders.push_back(home / ".local/bin");
    folders.push_back(home / ".claude/local");
    folders.emplace_back("/opt/homebrew/bin");
    folders.emplace_back("/usr/local/bin");
    for (auto const& folder : folders) {
        auto const candidate = folder / "claude";
        struct stat info { };
        // stat follows symbolic links, so a link to a regular file counts. The regular-file test
        // is needed because a directory can pass X_OK too.
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::unexpected(std::string(texts::claude_not_found));
}

namespace detail {

asio::awaitable<RunEnd> run_claude(std::filesystem::path program, std::vector<std::string> arguments,
    std::chrono::milliseconds limit, ClientEnvironment environment)
{
    core::ProcessOptions options;
    options.program = std::move(program);
    options.arguments = std::move(arguments);
    if (environment.home)
        options.environment_additions.emplace_back("HOME", *environment.home);
    if (environment.path)
        options.environment_additions.emplace_back("PATH", *environment.path);
    // NotRun covers a failed start here and a failed wait below; Failed means the program ran but
    // did not report success.
    auto child = core::spawn(options);
    if (!child)
        co_return RunEnd::NotRun;
    auto executor = co_await asio::this_coro::executor;
    // The limit covers only the wait, since the child has already started.
    auto status = co_await core::with_timeout(child->wait(executor), limit);
    if (!status) {
        // The time-out cancels the wait, which then ends as Cancelled.
        auto const kind = status.error().kind;
        if (kind != core::ErrorKind::Timeout && kind != core::ErrorKind::Cancelled)
            co_return RunEnd::NotRun;
        // The group, so helpers it started go too; the Child reaps the process when it goes.
        (void)child->kill_group(SIGKILL);
        co_return RunEnd::TimedOut;
    }
    co_return status->success() ? RunEnd::Succeeded : RunEnd::Failed;
}

} // namespace detail

} // namespace vk::mcp
