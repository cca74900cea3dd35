// Start-up time and memory of vellumkite-desktop against a bare GTK + WebKit window (bare_window,
// a small program beside this one), both on a private Xvfb display.
//
// Usage: startup_bench [--rounds N] [--seconds S] [--settle-ms M]
// Each round starts, one after another in an order that turns every round, our program, the bare
// window with the hardware-acceleration policy our program chooses (by the same test of the display:
// NEVER on Xvfb, which draws GL in software only), which is the like window the goal compares with,
// and the bare window with WebKit's default policy.
// Start-up is the time from starting the process to the load marker: bare_window creates it when
// its page has finished loading, a benchmark build of our program when the app page has. After M ms
// more the private memory (Private_Clean + Private_Dirty of /proc/<pid>/smaps, so library pages
// that another process maps too are not counted; for our program also without any library file)
// of the program and of its WebKit web process is read, and the process group is killed. Figures are medians of the
// per-round ratios. Rounds end after N or once S seconds have passed, whichever comes first (at least 3 rounds).

#include "paired.hpp"

#include <vk/core/process.hpp>
#include <vk/test/virtual_display.hpp>

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
    int rounds = 12;
    double seconds = 150;
    int settle_ms = 1000;
};

struct Sample {
    double seconds = 0; // process start to load marker
    double private_mib = 0; // the program's own process
    double unshared_mib = 0; // the same without shared-library files
    double web_mib = 0; // its WebKit web process(es)
};

[[noreturn]] void die(std::string const& text)
{
    std::fprintf(stderr, "startup_bench: %s\n", text.c_str());
    std::exit(1);
}

struct PrivateMemory {
    double all_mib = 0; // Private_Clean + Private_Dirty of every mapping (smaps_rollup's figure)
    double without_libraries_mib = 0; // the same without mappings of shared-library files
};

// A shared library's pages count as private while no other process maps that library, which
// depends on what else runs on the machine; the second figure leaves them out.
PrivateMemory private_memory(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    PrivateMemory memory;
    std::string line;
    bool library = false;
    while (std::getline(in, line)) {
        if (line.empty())
            continue;
        // A mapping's header line starts with its address range ("7f00-7f10 r-xp ..."); its fields
        // start with a name ("Private_Clean:").
        auto const space = line.find(' ');
        bool const header
            = std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < space && line.find(':') > space;
        if (header) {
            library = line.find(".so") != std::string::npos && line.find('/') != std::string::npos;
            continue;
        }
        if (line.starts_with("Private_Clean:") || line.starts_with("Private_Dirty:")) {
            double const mib = std::atof(line.c_str() + 14) / 1024;
            memory.all_mib += mib;
            if (!library)
                memory.without_libraries_mib += mib;
        }
    }
    return memory;
}

struct ProcInfo {
    pid_t pid;
    pid_t parent;
    std::string name;
};

std::vector<ProcInfo> all_processes()
{
    std::vector<ProcInfo> out;
    std::error_code ec;
    for (auto const& entry : fs::directory_iterator("/proc", ec)) {
        std::string const name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        if (!std::getline(in, stat))
            continue;
        // pid (comm) state ppid ...: comm may hold spaces and parentheses, so split at the last ')'.
        auto const open = stat.find('(');
        auto const close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size())
            continue;
        pid_t const parent = static_cast<pid_t>(std::atoi(stat.c_str() + close + 4));
        out.push_back({ static_cast<pid_t>(std::stoi(name)), parent, stat.substr(open + 1, close - open - 1) });
    }
    return out;
}

std::vector<ProcInfo> descendants(pid_t root)
{
    auto const processes = all_processes();
    std::vector<ProcInfo> found;
    std::vector<pid_t> frontier { root };
    while (!frontier.empty()) {
        pid_t const parent = frontier.back();
        frontier.pop_back();
        for (auto const& p : processes)
            if (p.parent == parent) {
                found.push_back(p);
                frontier.push_back(p.pid);
            }
    }
    return found;
}

class Bench {
public:
    explicit Bench(Options options)
        : m_options(options)
    {
        char pattern[] = "/tmp/vk-startup-bench-XXXXXX";
        if (!::mkdtemp(pattern))
            die("cannot create a temporary folder");
        m_dir = pattern;
        fs::create_directories(m_dir / "home");
        fs::create_directories(m_dir / "marks");
        // A small page of the kind the app shows first: some text, a style sheet, a script.
        std::ofstream(m_dir / "page.html") << "<!doctype html><html><head><meta charset=utf-8><title>bare</title>"
                                              "<style>body{font:14px sans-serif;margin:2em}</style></head>"
                                              "<body><h1>Hello</h1><p>A bare page.</p>"
                                              "<script>document.body.dataset.ready='1'</script></body></html>";
        if (m_display.name().empty())
            die("Xvfb did not start or reported no display");
        m_inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (m_inotify < 0 || ::inotify_add_watch(m_inotify, (m_dir / "marks").c_str(), IN_CLOSE_WRITE) < 0)
            die("cannot watch the marker folder");
    }

    ~Bench()
    {
        if (m_inotify >= 0)
            ::close(m_inotify);
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    Bench(Bench const&) = delete;
    [[nodiscard]] fs::path page() const { return m_dir / "page.html"; }
    Bench& operator=(Bench const&) = delete;

    // Starts `program`, waits for its load marker, reads its memory, and ends it with everything it
    // started.
    Sample run(std::string const& program, std::vector<std::string> arguments)
    {
        ++m_runs;
        std::string const marker_name = "loaded-" + std::to_string(m_runs);
        fs::path const runtime = m_dir / ("run-" + std::to_string(m_runs));
        fs::create_directory(runtime);
        fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
        fs::path const home = m_dir / "home";

        vk::core::ProcessOptions options;
        options.program = program;
        options.arguments = std::move(arguments);
        options.environment_additions = {
            { "DISPLAY", m_display.name() },
            { "HOME", home.string() },
            { "XDG_DATA_HOME", (home / ".local/share").string() },
            { "XDG_CACHE_HOME", (home / ".cache").string() },
            { "XDG_CONFIG_HOME", (home / ".config").string() },
            { "XDG_RUNTIME_DIR", runtime.string() },
            { "VK_BENCH_LOADED", (m_dir / "marks" / marker_name).string() },
            // WebKit's sandbox cannot start as root in a container; both sides run without it.
            { "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1" },
            { "NO_AT_BRIDGE", "1" },
            { "VELLUMKITE_BROWSER_PATH", "/nonexistent/chromium" },
        };
        options.standard_error
            = std::getenv("VK_BENCH_VERBOSE") ? vk::core::StdioMode::Inherit : vk::core::StdioMode::Null;

        auto const start = Clock::now();
        auto child = vk::core::spawn(options);
        if (!child)
            die("cannot start " + program + ": " + child.error().message);
        Sample sample;
        sample.seconds = wait_for_marker(*child, marker_name, start);
        std::this_thread::sleep_for(std::chrono::milliseconds(m_options.settle_ms));

        auto const own = private_memory(child->pid());
        sample.private_mib = own.all_mib;
        sample.unshared_mib = own.without_libraries_mib;
        auto const children = descendants(child->pid());
        for (auto const& p : children)
            if (p.name.starts_with("WebKitWebProces"))
                sample.web_mib += private_memory(p.pid).all_mib;

        (void)child->kill_group(SIGKILL);
        for (auto const& p : children)
            ::kill(p.pid, SIGKILL); // started by our child: ended with it even if it left the group
        auto const end = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < end) {
            auto status = child->try_wait();
            bool const gone = !status || status->has_value();
            bool any_left = false;
            for (auto const& p : children)
                any_left = any_left || ::kill(p.pid, 0) == 0;
            if (gone && !any_left)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::error_code ec;
        fs::remove_all(runtime, ec);
        return sample;
    }

private:
    double wait_for_marker(vk::core::Child& child, std::string const& name, Clock::time_point start)
    {
        auto const end = start + std::chrono::seconds(60);
        while (Clock::now() < end) {
            pollfd p { m_inotify, POLLIN, 0 };
            if (::poll(&p, 1, 100) > 0) {
                alignas(inotify_event) std::array<char, 4096> buffer {};
                ssize_t const n = ::read(m_inotify, buffer.data(), buffer.size());
                auto const now = Clock::now();
                for (ssize_t at = 0; at < n;) {
                    auto const* event = reinterpret_cast<inotify_event const*>(buffer.data() + at);
                    if (event->len > 0 && name == event->name)
                        return std::chrono::duration<double>(now - start).count();
                    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                }
            }
            if (auto status = child.try_wait(); status && status->has_value())
                die("the program ended before its page loaded (" + vk::core::exit_status_text(**status)
                    + "); VK_BENCH_VERBOSE=1 shows its errors");
        }
        (void)child.kill_group(SIGKILL);
        die("no load marker within 60 s");
    }

    Options m_options;
    fs::path m_dir;
    vk::test::VirtualDisplay m_display { "1920x1080x24" };
    int m_inotify = -1;
    int m_runs = 0;
};

Options parse(int argc, char** argv)
{
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string const flag = argv[i];
        if (flag == "--rounds")
            options.rounds = std::max(3, std::atoi(argv[i + 1]));
        else if (flag == "--seconds")
            options.seconds = std::atof(argv[i + 1]);
        else if (flag == "--settle-ms")
            options.settle_ms = std::atoi(argv[i + 1]);
        else
            die("usage: startup_bench [--rounds N] [--seconds S] [--settle-ms M]");
    }
    return options;
}

} // namespace

int main(int argc, char** argv)
{
    Options const options = parse(argc, argv);
    Bench bench(options);

    enum Side : std::uint8_t { Ours, BareLike, BareDefault };
    auto run_side = [&](int side) {
        if (side == Ours)
            return bench.run(VK_DESKTOP_PROGRAM, {});
        std::vector<std::string> arguments { bench.page().string() };
        if (side == BareLike)
            arguments.emplace_back("program");
        return bench.run(VK_BARE_WINDOW, std::move(arguments));
    };
    // One unmeasured run of each side first: the profile folders, the font and shader caches and
    // the page cache are then as warm for the first round as for the last.
    for (int side : { Ours, BareLike, BareDefault })
        (void)run_side(side);

    vk::bench::PairedRatio startup_like, startup_default, private_like, unshared_like, web_like, web_default;
    vk::bench::PairedRatio policy_startup, policy_web, policy_private;
    auto const begin = Clock::now();
    for (int round = 0; round < options.rounds; ++round) {
        if (round >= 3 && std::chrono::duration<double>(Clock::now() - begin).count() > options.seconds)
            break;
        // Every side goes first, second and last equally often.
        std::array<Sample, 3> s;
        for (int i = 0; i < 3; ++i) {
            int const step = (round / 3) % 2 == 0 ? i : 2 - i;
            int const side = (round + step) % 3;
            s[static_cast<std::size_t>(side)] = run_side(side);
        }
        auto const& ours = s[Ours];
        auto const& like = s[BareLike];
        auto const& bare = s[BareDefault];
        startup_like.add(ours.seconds, like.seconds);
        startup_default.add(ours.seconds, bare.seconds);
        private_like.add(ours.private_mib, like.private_mib);
        unshared_like.add(ours.unshared_mib, like.unshared_mib);
        web_like.add(ours.web_mib, like.web_mib);
        web_default.add(ours.web_mib, bare.web_mib);
        policy_startup.add(like.seconds, bare.seconds);
        policy_web.add(like.web_mib, bare.web_mib);
        policy_private.add(like.private_mib, bare.private_mib);
        std::fprintf(stderr,
            "  round %d: ours %.3f s %.1f/%.1f MiB | bare, our policy %.3f s %.1f/%.1f MiB | bare, default %.3f s "
            "%.1f/%.1f MiB\n",
            round, ours.seconds, ours.private_mib, ours.web_mib, like.seconds, like.private_mib, like.web_mib,
            bare.seconds, bare.private_mib, bare.web_mib);
    }

    std::printf("vellumkite-desktop vs a bare GTK + WebKit window with the same hardware-acceleration policy (Xvfb; "
                "private = Private_Clean + Private_Dirty)\n");
    startup_like.print("start-up", "s");
    private_like.print("own private memory", "MiB");
    unshared_like.print("  without library files", "MiB");
    web_like.print("web process", "MiB");
    std::printf("vellumkite-desktop vs the bare window with WebKit's default policy\n");
    startup_default.print("start-up", "s");
    web_default.print("web process", "MiB");
    std::printf("our policy vs WebKit's default, bare window\n");
    policy_startup.print("start-up", "s");
    policy_web.print("web process private memory", "MiB");
    policy_private.print("window process private mem", "MiB");
    std::printf("goals: start-up <= 1.10x the bare window with the same policy, own private memory <= 40 MiB (median "
                "%.1f MiB, %.1f MiB without library files)\n",
        private_like.ours(), unshared_like.ours());
    return 0;
}
