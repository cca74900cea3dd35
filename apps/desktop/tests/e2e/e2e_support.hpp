#pragma once

// Shared pieces of the real-window tests: polling with a deadline, reading the files the program
// under test writes into its VELLUMKITE_E2E_DIR, and the suites' set-up around one program.

#include <vk/core/files.hpp>
#include <vk/core/process.hpp>
#include <vk/test/temp_home.hpp>
#include <vk/test/virtual_display.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace vk::desktop::e2e {

inline bool eventually(std::function<bool()> const& condition, std::chrono::seconds deadline)
{
    auto const end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return condition();
}

inline std::string read_text(std::filesystem::path const& path)
{
    auto text = core::read_file(path, 1 << 20);
    return text ? *text : std::string();
}

// The times (the program's monotonic clock, in milliseconds) of the lines of its shell.log that
// hold `needle`, in order.
inline std::vector<long long> logged_times(std::filesystem::path const& log, std::string_view needle)
{
    std::vector<long long> times;
    std::string const text = read_text(log);
    for (std::size_t at = 0; at < text.size();) {
        std::size_t const end = std::min(text.find('\n', at), text.size());
        std::string_view const line(text.data() + at, end - at);
        if (line.find(needle) != std::string_view::npos)
            times.push_back(std::atoll(std::string(line.substr(0, line.find(' '))).c_str()));
        at = end + 1;
    }
    return times;
}

// The children of `parent` whose name starts with `name_prefix`.
inline std::vector<pid_t> child_processes(pid_t parent, std::string_view name_prefix = {})
{
    std::vector<pid_t> found;
    for (auto const& entry : std::filesystem::directory_iterator("/proc")) {
        std::string const name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // "pid (comm) state ppid ...": comm may hold blanks, so read from its closing parenthesis.
        std::string const stat = read_text(entry.path() / "stat");
        auto const open = stat.find('(');
        auto const close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        std::string const comm = stat.substr(open + 1, close - open - 1);
        char state = 0;
        int ppid = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent
            && comm.starts_with(name_prefix))
            found.push_back(std::stoi(name));
    }
    return found;
}

// The program's WebKit web processes (the page's renderer).
inline std::vector<pid_t> web_processes(pid_t parent)
{
    return child_processes(parent, "WebKitWebProces");
}

// The suites' common ground, one set per suite (Suite is the suite's own class): a temporary home
// holding the folder the program writes its e2e files into, a private display, and the program
// under test on it. TearDownTestSuite ends everything started here.
template <class Suite> class WindowSuite : public ::testing::Test {
protected:
    // For the program to show its page; sized for a loaded 2-core machine.
    static constexpr std::chrono::seconds startup_deadline { 120 };

    // False when the display did not come up.
    [[nodiscard]] static bool open_session()
    {
        home = std::make_unique<test::TempHome>();
        e2e_dir = home->root() / "e2e";
        std::filesystem::create_directories(e2e_dir);
        // Room for the program's 1440 x 900 window.
        virtual_display = std::make_unique<test::VirtualDisplay>("1920x1080x24");
        display = virtual_display->name();
        return !display.empty();
    }

    // Closing a window and switching full screen are requests that a window manager carries.
    [[nodiscard]] static bool start_window_manager()
    {
        core::ProcessOptions manager;
        manager.program = "/usr/bin/openbox";
        manager.environment_additions = { { "DISPLAY", display } };
        return start(manager, window_manager);
    }

    // The suite's one program on the display, kept in `desktop`; `browser` is the accounts' browser,
    // which inherits `more_environment` with the rest of the program's.
    [[nodiscard]] static bool start_desktop(std::string browser = "/nonexistent/chromium",
        std::vector<std::pair<std::string, std::string>> const& more_environment = {})
    {
        core::ProcessOptions options;
        options.program = VK_DESKTOP_PROGRAM;
        options.environment_additions = {
            { "DISPLAY", display },
            { "VELLUMKITE_E2E_DIR", e2e_dir.string() },
            // WebKit's sandbox cannot start as root in a container; tests only.
            { "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1" },
            { "VELLUMKITE_BROWSER_PATH", std::move(browser) },
            { "NO_AT_BRIDGE", "1" },
        };
        options.environment_additions.insert(
            options.environment_additions.end(), more_environment.begin(), more_environment.end());
        options.standard_error = core::StdioMode::Inherit;
        return start(options, desktop);
    }

    // Another start of the program on the suite's display, run to its end.
    static core::Result<core::ProgramOutput> run_another_start(
        std::string argument, std::vector<std::pair<std::string, std::string>> more_environment = {})
    {
        core::ProcessOptions options;
        options.program = VK_DESKTOP_PROGRAM;
        options.arguments = { std::move(argument) };
        options.environment_additions = { { "DISPLAY", display }, { "VELLUMKITE_E2E_DIR", e2e_dir.string() } };
        options.environment_additions.insert(
            options.environment_additions.end(), more_environment.begin(), more_environment.end());
        return core::run_program(options, 64 * 1024, std::chrono::seconds(60));
    }

    static core::Result<core::ProgramOutput> run_x_tool(std::filesystem::path tool, std::vector<std::string> arguments)
    {
        core::ProcessOptions options;
        options.program = std::move(tool);
        options.arguments = std::move(arguments);
        options.environment_additions = { { "DISPLAY", display } };
        return core::run_program(options, 64 * 1024, std::chrono::seconds(60));
    }

    static void TearDownTestSuite()
    {
        desktop.reset(); // kills the program's group
        window_manager.reset();
        virtual_display.reset();
        home.reset();
    }

    static bool start(core::ProcessOptions const& options, std::unique_ptr<core::Child>& into)
    {
        auto started = core::spawn(options);
        if (!started) {
            ADD_FAILURE() << started.error().message;
            return false;
        }
        into = std::make_unique<core::Child>(std::move(*started));
        return true;
    }

    static inline std::unique_ptr<test::TempHome> home;
    static inline std::filesystem::path e2e_dir;
    static inline std::unique_ptr<test::VirtualDisplay> virtual_display;
    static inline std::string display;
    static inline std::unique_ptr<core::Child> window_manager;
    static inline std::unique_ptr<core::Child> desktop;
    static inline bool loaded = false;
};

} // namespace vk::desktop::e2e
