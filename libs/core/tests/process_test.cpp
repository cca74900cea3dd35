/*
 * Tests how child processes are started, watched, stopped and collected by running a real helper
 * program, process_probe, in modes such as "fds", "sleep" or "grandchild". Tests build options
 * with probe(), start the child with spawn() or run_program(), and judge it by what it prints, by
 * its status, or by what /proc and waitid say about its pid. The waits are coroutines, so run()
 * drives them from the synchronous test bodies and turns a hang into an exception. Signal
 * settings, environment and the subreaper flag belong to the whole test process, so the tests that
 * change them put them back.
 */
#include <vk/core/process.hpp>

#include <vk/test/paths.hpp>
#include <vk/test/temp_dir.hpp>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using namespace vk::core;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace {

// An awaited operation given this token returns its error code inside a tuple instead of throwing
// it.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Leaves streams, environment and working folder at their defaults; a test then changes just the
// option it is about.
ProcessOptions probe(std::vector<std::string> arguments, bool ends_with_program = false)
{
    ProcessOptions options;
    options.program = vk::test::test_program("process_probe");
    options.arguments = std::move(arguments);
    options.ends_with_program = ends_with_program;
    return options;
}

// Children that end with the program are started another way; both must give the same state.
constexpr bool both_ways[] = { false, true };

// Whether `pid` runs: it exists and is not a zombie.
bool running(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    // A process that does not exist has no stat file, so the read fails and counts as not running.
    if (!std::getline(in, stat))
        return false;
    // The command name sits in parentheses and may itself contain spaces or ')', so the search is
    // for the last one. In "12 (a) b) S 1" it finds index 8, and the state letter S is at index
    // 10.
    auto const name_end = stat.rfind(')');
    return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] != 'Z';
}

// Tells what a descriptor refers to from its /proc link, which reads like "pipe:[4711]" for a
// pipe. The text names the kernel object, so it can be compared between two processes whose
// descriptor numbers differ.
std::string descriptor_target(pid_t pid, int fd)
{
    std::error_code ec;
    auto const target = fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec);
    return ec ? "(none)" : target.string();
}

// Runs one coroutine to completion under a generous deadline. It runs on Asio's system context
// rather than a local io_context: with -Wnull-dereference, g++ 12 rejects any translation unit that
// turns an io_context executor into an any_io_executor (a false positive inside Asio's executor
// comparison), and the system executor's comparison does not trip it.
template <typename T> T run(asio::awaitable<T> task)
{
    auto promise = std::make_shared<std::promise<T>>(); // outlives a run that timed out
    auto result = promise->get_future();
    // This handler runs on a thread of the system context. An exception from the task is stored in
    // the promise, and result.get() rethrows it in the test's own thread.
    asio::co_spawn(asio::system_executor(), std::move(task), [promise](std::exception_ptr error, T value) {
        if (error)
            promise->set_exception(error);
        else
            promise->set_value(std::move(value));
    });
    // A coroutine that hangs fails its test here after 60 seconds instead of blocking the whole
    // test program.
    if (result.wait_for(60s) != std::future_status::ready)
        throw std::runtime_error("the coroutine did not finish in time");
    return result.get();
}

Result<ExitStatus> wait_for_exit(Child& child)
{
    // The child is a parameter rather than a capture: a coroutine keeps its parameters in its
    // frame, but captures stay in the lambda object, which is a temporary here.
    return run([](Child& c) -> asio::awaitable<Result<ExitStatus>> {
        co_return co_await c.wait(co_await asio::this_coro::executor);
    }(child));
}

// Turns a failed run into an exception, so the result can be used inside an expression. The exit
// status is not looked at; a test that cares checks output.status.
ProgramOutput run_ok(ProcessOptions options)
{
    auto output = run_program(std::move(options), 1024 * 1024, 60s);
    if (!output)
        throw std::runtime_error(output.error().message);
    return std::move(*output);
}

// "key=value" lines of the probe's output.
std::map<std::string, std::string> fields(std::string const& text)
{
    std::map<std::string, std::string> result;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // Splits at the first '=', so a value may contain more of them: "a=b=c" gives "a" the
        // value "b=c". Lines without one are skipped, and a repeated key keeps its last value.
        auto const equals = line.find('=');
        if (equals != std::string::npos)
            result[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return result;
}

std::string read_line(int fd)
{
    std::string line;
    char c = 0;
    // Reads byte by byte so that nothing after the newline is taken from the pipe. It also stops
    // at end of input or an error, so an empty result can mean an empty line or no line at all.
    while (::read(fd, &c, 1) == 1 && c != '\n')
        line += c;
    return line;
}

// True once `pid` is no longer a child of ours that could still be reaped.
bool reaped(pid_t pid)
{
    siginfo_t info {};
    // With WNOHANG, waitid returns 0 for a child that still runs, so only ECHILD counts as reaped.
    // There is no WNOWAIT, so asking about a zombie collects it: that call returns false and a
    // later one true.
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) != 0 && errno == ECHILD;
}

// Makes this process the reaper of orphaned descendants for one test, so a grandchild's end can be
// observed (and its zombie collected) here instead of by whatever runs as pid 1.
class ScopedSubreaper {
public:
    ScopedSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    // A copy's destructor would clear the flag while the first object still relies on it.
    ScopedSubreaper(ScopedSubreaper const&) = delete;
    ScopedSubreaper& operator=(ScopedSubreaper const&) = delete;
    // Clears the flag rather than restoring an earlier value, so these objects must not be nested.
    ~ScopedSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }

    // Reaps a descendant that was killed, polling under a deadline; its exit status.
    static std::optional<int> reap(pid_t pid)
    {
        auto const deadline = std::chrono::steady_clock::now() + 60s;
        // An orphan becomes ours only once its own parent has died. Until then waitpid fails,
        // which the loop treats like "not ended yet" and tries again.
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid)
                return status;
            ::usleep(10000);
        }
        return std::nullopt;
    }
};

} // namespace

TEST(Spawn, ChildInheritsNoDescriptorsBeyondTheStandardStreams)
{
    // Opened without O_CLOEXEC, as careless code elsewhere in the process might.
    int const stray = ::open("/dev/null", O_RDONLY);
    // At 3 or above, the stray cannot be mistaken for one of the standard streams the child is
    // meant to have.
    ASSERT_GE(stray, 3);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);

    for (bool const ends_with_program : both_ways) {
        SCOPED_TRACE(ends_with_program ? "ends with the program" : "plain");
        // The stray and both pipe ends are inheritable at this point, so a plain exec would carry
        // them into the child.
        auto const output = run_ok(probe({ "fds" }, ends_with_program));
        EXPECT_EQ(output.standard_output, "fd 0\nfd 1\nfd 2\n");
        EXPECT_TRUE(output.status.success());
        auto options = probe({ "fds" }, ends_with_program);
        // The child sees these as 3 and 4 whatever their numbers are here. fds[1] is open too but
        // not passed, so no "fd 5" may appear.
        options.passed_descriptors = { fds[0], stray };
        EXPECT_EQ(run_ok(options).standard_output, "fd 0\nfd 1\nfd 2\nfd 3\nfd 4\n");
    }

    ::close(stray);
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(Spawn, PassedDescriptorsArriveAsThreeFourInTheirOrderAndStayOurs)
{
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    for (bool const ends_with_program : both_ways) {
        SCOPED_TRACE(ends_with_program ? "ends with the program" : "plain");
        auto options = probe({ "sleep" }, ends_with_program);
        // The same descriptor twice, then both ends in reverse order.
        options.passed_descriptors = { fds[1], fds[1], fds[0] };
        // The child has to stay alive while its /proc entries are read, hence the "sleep" mode;
        // its Child object ends it when the loop body is left.
        auto child = spawn(options);
        ASSERT_TRUE(child) << child.error().message;
        EXPECT_EQ(descriptor_target(child->pid(), 3), descriptor_target(::getpid(), fds[1]));
        EXPECT_EQ(descriptor_target(child->pid(), 4), descriptor_target(::getpid(), fds[1]));
        EXPECT_EQ(descriptor_target(child->pid(), 5), descriptor_target(::getpid(), fds[0]));
        // Still ours and still close-on-exec.
        EXPECT_EQ(::fcntl(fds[0], F_GETFD), FD_CLOEXEC);
        EXPECT_EQ(::fcntl(fds[1], F_GETFD), FD_CLOEXEC);
    }
    ::close(fds[0]);
    ::close(fds[1]);
    // Opened and closed at once to get a descriptor number that refers to nothing.
    int const closed = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(closed);
    auto options = probe({ "exit", "0" });
    options.passed_descriptors = { closed };
    // A passed descriptor that is not open makes the whole start fail, rather than giving the
    // child a gap in its numbering.
    auto const refused = spawn(options);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::Io);
}

TEST(Spawn, ChildStartsCleanInItsOwnGroupWithTheGivenEnvironment)
{
    // Ignored signals and the blocked mask survive exec, so the child would start with both of
    // these if spawn did not reset them.
    auto const old_handler = ::signal(SIGUSR1, SIG_IGN);
    sigset_t blocked;
    sigset_t old_mask;
    ::sigemptyset(&blocked);
    ::sigaddset(&blocked, SIGUSR2);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);
    ::setenv("VK_PROBE", "inherited", 1);

    auto options = probe({ "self", "VK_PROBE" });
    // The same name twice: the last value wins, and it also replaces the "inherited" one set
    // above.
    options.environment_additions = { { "VK_PROBE", "first" }, { "VK_PROBE", "added" } };
    options.working_directory = fs::temp_directory_path();
    // Signal n is bit n - 1 of the hexadecimal mask. Where SIGUSR1 is 10, the mask "200" shifted
    // right by 9 leaves 1, meaning the bit is set.
    auto const bit
        = [](std::string const& mask, int signal) { return (std::stoull(mask, nullptr, 16) >> (signal - 1)) & 1; };
    for (bool const ends_with_program : both_ways) {
        SCOPED_TRACE(ends_with_program ? "ends with the program" : "plain");
        options.ends_with_program = ends_with_program;
        auto const self = fields(run_ok(options).standard_output);
        EXPECT_EQ(bit(self.at("sigign"), SIGUSR1), 0u);
        EXPECT_EQ(bit(self.at("sigblk"), SIGUSR2), 0u);
        // The child leads a group of its own, so a signal sent to that group cannot reach this
        // test program.
        EXPECT_EQ(self.at("pgid"), self.at("pid"));
        EXPECT_EQ(self.at("cwd"), fs::temp_directory_path().native());
        EXPECT_EQ(self.at("env"), "added");
    }
    options.ends_with_program = false;

    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::signal(SIGUSR1, old_handler);

    // VK_PROBE is still "inherited" in this process, so from here on the chosen base alone decides
    // whether the child sees it.
    options.environment = EnvironmentBase::Empty;
    options.environment_additions.clear();
    EXPECT_EQ(fields(run_ok(options).standard_output).at("env"), "(unset)");
    options.environment = EnvironmentBase::Inherit;
    EXPECT_EQ(fields(run_ok(options).standard_output).at("env"), "inherited");
    ::unsetenv("VK_PROBE");
}

TEST(Spawn, ReportsWhatCannotStart)
{
    struct Case {
        char const* name;
        // Breaks exactly one thing in options that would otherwise start, so the error kind can be
        // put down to that one change.
        std::function<void(ProcessOptions&)> spoil;
        ErrorKind kind;
    };
    // Arguments and variables that get refused contain "secret", which the loop looks for in the
    // message. The explicit length 8 covers six letters, the NUL and the x; without it the string
    // would end before the NUL.
    Case const cases[] = {
        { "missing program", [](ProcessOptions& o) { o.program = "/nonexistent/program"; }, ErrorKind::NotFound },
        { "no program", [](ProcessOptions& o) { o.program.clear(); }, ErrorKind::InvalidInput },
        { "NUL in an argument", [](ProcessOptions& o) { o.arguments.push_back(std::string("secret\0x", 8)); },
            ErrorKind::InvalidInput },
        { "= in a variable name",
            [](ProcessOptions& o) {
                o.environment_additions = { { "A=B", "secret" } };
            },
            ErrorKind::InvalidInput },
        { "empty variable name",
            [](ProcessOptions& o) {
                o.environment_additions = { { "", "secret" } };
            },
            ErrorKind::InvalidInput },
        { "missing working folder", [](ProcessOptions& o) { o.working_directory = "/nonexistent/folder"; },
            ErrorKind::NotFound },
        { "not executable", [](ProcessOptions& o) { o.program = "/etc/passwd"; }, ErrorKind::Io },
    };
    for (bool const ends_with_program : both_ways) {
        for (auto const& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (ends_with_program ? ", ends with the program" : ""));
            // Built anew for each case, because spoil() edits the options in place.
            auto options = probe({ "exit", "0" }, ends_with_program);
            c.spoil(options);
            auto const child = spawn(options);
            ASSERT_FALSE(child);
            EXPECT_EQ(child.error().kind, c.kind);
            // Arguments and environment values can hold credentials, so the message must not
            // repeat them.
            EXPECT_THAT(child.error().message, ::testing::Not(HasSubstr("secret")));
        }
    }
}

// Run by the test below in a process of its own, which it then kills: starts one child of each
// kind from a thread that ends at once, reports their ids and waits to be killed.
TEST(EndsWithProgramDriver, StartsTwoChildrenAndWaits)
{
    // In an ordinary run the variable is unset and the test skips itself; otherwise it would wait
    // forever at its end.
    char const* report = std::getenv("VK_SPAWN_DRIVER_REPORT");
    if (!report)
        GTEST_SKIP() << "started by EndsWithProgram.* only";
    std::vector<Child> children;
    // On Linux a parent-death signal follows the thread that created the child, not the process,
    // so the starting thread has to end for this to be tested. The vector needs no lock because it
    // is read only after join().
    std::thread([&children] {
        for (bool const ends_with_program : both_ways) {
            auto child = spawn(probe({ "sleep" }, ends_with_program));
            if (child)
                children.push_back(std::move(*child));
        }
    }).join();
    // both_ways is { false, true }, so children[0] is the plain child and children[1] the one that
    // ends with the program. The test below reads the ids in that order.
    ASSERT_EQ(children.size(), 2u);
    // Written under another name and renamed when complete, so the polling test can never read
    // half a line. The inner block closes the file, and so flushes it, before the rename.
    std::string const partial = std::string(report) + ".partial";
    {
        std::ofstream out(partial);
        out << children[0].pid() << " " << children[1].pid() << "\n";
    }
    fs::rename(partial, report);
    // pause() returns after a handled signal, hence the loop. Never leaving it also keeps the
    // Child destructors from running, which would end the very children being watched.
    for (;;)
        ::pause();
}

TEST(EndsWithProgram, TheChildOutlivesItsThreadButNotAKilledProgram)
{
    ScopedSubreaper subreaper; // the driver's children become ours when it dies
    vk::test::TempDir folder;
    ProcessOptions options;
    // This same test binary is started again, with a filter that selects just the driver.
    options.program = fs::read_symlink("/proc/self/exe");
    options.arguments = { "--gtest_filter=EndsWithProgramDriver.*" };
    options.environment_additions = { { "VK_SPAWN_DRIVER_REPORT", (folder / "pids").string() } };
    auto driver = spawn(options);
    ASSERT_TRUE(driver) << driver.error().message;
    pid_t kept = 0;
    pid_t ended = 0;
    for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
        // Until the driver has renamed its report there is no file to open, the reads fail and
        // both ids stay 0.
        if (std::ifstream in(folder / "pids"); in >> kept >> ended)
            break;
        std::this_thread::sleep_for(20ms);
    }
    // `ended` is read last, so a positive value means that both ids have arrived.
    ASSERT_GT(ended, 0) << "the driver never reported";
    // The thread that started them has ended; both still run.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(running(ended));
    EXPECT_TRUE(running(kept));

    // SIGKILL gives the driver no chance to clean up. Its children lead their own groups and are
    // not hit by this signal, so whatever ends one of them is tied to the driver's death.
    ASSERT_TRUE(driver->kill_group(SIGKILL));
    EXPECT_EQ(*wait_for_exit(*driver), (ExitStatus { ExitStatus::Kind::Signalled, SIGKILL }));
    auto const status = ScopedSubreaper::reap(ended);
    ASSERT_TRUE(status) << "the child outlived the program";
    EXPECT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), SIGKILL);
    EXPECT_TRUE(running(kept));
    ::kill(kept, SIGKILL);
    // The plain child would otherwise sleep on after the test; with the driver gone, it is ours to
    // collect.
    EXPECT_TRUE(ScopedSubreaper::reap(kept));
}

TEST(Child, TryWaitBeforeAndAfterExitThenNoZombie)
{
    auto options = probe({ "cat" });
    options.standard_input = StdioMode::Pipe;
    options.standard_output = StdioMode::Pipe;
    auto child = spawn(options);
    ASSERT_TRUE(child) << child.error().message;
    auto input = child->take_stdin();
    auto output = child->take_stdout();
    EXPECT_FALSE(child->take_stdin()); // handed out once

    // The child is blocked reading its input, so it cannot have ended yet.
    auto const running = child->try_wait();
    // The outer result says whether the question could be asked; the optional inside it stays
    // empty until the child has ended.
    ASSERT_TRUE(running);
    EXPECT_FALSE(*running);
    ASSERT_EQ(::write(input.get(), "ping\n", 5), 5);
    EXPECT_EQ(read_line(output.get()), "ping");
    input.reset(); // end of input: the child exits 0

    auto const status = wait_for_exit(*child);
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(*status, (ExitStatus { ExitStatus::Kind::Exited, 0 }));
    // The kernel hands out an exit status once, so later calls of try_wait() and wait() must
    // repeat the one already collected.
    EXPECT_EQ(**child->try_wait(), *status);
    EXPECT_EQ(*wait_for_exit(*child), *status);
    EXPECT_TRUE(reaped(child->pid()));
}

TEST(Child, ExitStatusesAndTheirTexts)
{
    auto exited = spawn(probe({ "exit", "3" }));
    ASSERT_TRUE(exited);
    auto const three = wait_for_exit(*exited);
    EXPECT_EQ(*three, (ExitStatus { ExitStatus::Kind::Exited, 3 }));
    EXPECT_FALSE(three->success());

    auto sleeper = spawn(probe({ "sleep" }));
    ASSERT_TRUE(sleeper);
    ASSERT_TRUE(sleeper->kill_group(SIGTERM));
    EXPECT_EQ(*wait_for_exit(*sleeper), (ExitStatus { ExitStatus::Kind::Signalled, SIGTERM }));
    EXPECT_TRUE(reaped(sleeper->pid()));

    EXPECT_EQ(exit_status_text({ ExitStatus::Kind::Exited, 3 }), "exit status 3");
    EXPECT_EQ(exit_status_text({ ExitStatus::Kind::Signalled, 9 }), "signal 9 (SIGKILL)");
    // 200 is no signal on Linux, so there is no name to add and the number stands alone.
    EXPECT_EQ(exit_status_text({ ExitStatus::Kind::Signalled, 200 }), "signal 200");
}

TEST(Child, KillingTheGroupEndsTheGrandchild)
{
    ScopedSubreaper subreaper;
    auto options = probe({ "grandchild" });
    options.standard_output = StdioMode::Pipe;
    auto child = spawn(options);
    ASSERT_TRUE(child);
    auto output = child->take_stdout();
    // The probe prints the grandchild's pid. Waiting for that line makes sure the grandchild
    // exists before the group is killed.
    pid_t const grandchild = std::stoi(read_line(output.get()));
    ASSERT_TRUE(is_process_alive(grandchild));

    ASSERT_TRUE(child->kill_group());
    EXPECT_EQ(*wait_for_exit(*child), (ExitStatus { ExitStatus::Kind::Signalled, SIGKILL }));

    // Once the child is dead, its orphan passes to this process as the subreaper, so its status
    // can be read here.
    auto const grandchild_status = ScopedSubreaper::reap(grandchild);
    ASSERT_TRUE(grandchild_status) << "the grandchild survived";
    EXPECT_TRUE(WIFSIGNALED(*grandchild_status));
    EXPECT_EQ(WTERMSIG(*grandchild_status), SIGKILL);
    EXPECT_TRUE(child->kill_group()); // an empty group is not an error
}

TEST(Child, CancelledWaitLeavesTheChildRunning)
{
    using namespace boost::asio::experimental::awaitable_operators;
    auto child = spawn(probe({ "sleep" }));
    ASSERT_TRUE(child);
    auto const result = run([](Child& c) -> asio::awaitable<Result<ExitStatus>> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
        // The operator ends with the first side to finish and cancels the other. The child sleeps
        // well past 50 ms, so the timer wins and the index is 1.
        auto raced = co_await (c.wait(co_await asio::this_coro::executor) || timer.async_wait(use_tuple));
        if (raced.index() == 0)
            co_return std::get<0>(raced);
        co_return fail(ErrorKind::Timeout, "timer won");
    }(*child));

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::Timeout);
    // An empty optional shows that the cancelled wait neither ended the child nor collected it;
    // the wait below then works as usual.
    EXPECT_FALSE(*child->try_wait());
    ASSERT_TRUE(child->kill_group());
    EXPECT_EQ(*wait_for_exit(*child), (ExitStatus { ExitStatus::Kind::Signalled, SIGKILL }));
}

TEST(Child, WaitForTheEndLeavesTheChildUnreaped)
{
    auto child = spawn(probe({ "exit", "3" }));
    ASSERT_TRUE(child);
    auto const ended = run([](Child& c) -> asio::awaitable<Result<void>> {
        co_return co_await c.wait_exited(co_await asio::this_coro::executor);
    }(*child));
    ASSERT_TRUE(ended) << ended.error().message;
    // Still a zombie, so its group id is still its own; reaping it gives the status.
    EXPECT_TRUE(is_process_alive(child->pid()));
    // wait_exited() only saw the end; this try_wait() is what collects the child.
    EXPECT_EQ(**child->try_wait(), (ExitStatus { ExitStatus::Kind::Exited, 3 }));
    EXPECT_TRUE(reaped(child->pid()));
}

TEST(Child, DestroyingARunningChildKillsAndReapsIt)
{
    pid_t pid = 0;
    {
        auto child = spawn(probe({ "sleep" }));
        ASSERT_TRUE(child);
        pid = child->pid();
        ASSERT_TRUE(is_process_alive(pid));
        // The sleeper now belongs to `moved`, and `child` is left without a process to end.
        Child moved = std::move(*child);
        moved = *spawn(probe({ "exit", "0" })); // the sleeper is ended by the assignment
        EXPECT_TRUE(reaped(pid));
    }
    // Asked again because leaving the block has also destroyed the moved-from object.
    EXPECT_TRUE(reaped(pid));
    EXPECT_FALSE(is_process_alive(pid));
}

TEST(IsProcessAlive, Table)
{
    // Gives the table a pid that was valid a moment ago and has since been collected.
    auto child = spawn(probe({ "exit", "0" }));
    ASSERT_TRUE(child);
    ASSERT_TRUE(wait_for_exit(*child));

    struct Case {
        char const* name;
        // Wider than pid_t, so that a caller's out-of-range number can be tested. Cut to 32 bits,
        // 2^32 plus our pid would become our pid and look alive.
        std::int64_t pid;
        bool expected;
    };
    // For kill(), zero and negative numbers mean groups or every process, so a bare kill(pid, 0)
    // would find them "alive". For init it may fail with EPERM, which still means that the process
    // exists.
    Case const cases[] = {
        { "own pid", ::getpid(), true },
        { "init", 1, true },
        { "zero (our group)", 0, false },
        { "minus one (every process)", -1, false },
        { "negative (a group)", -static_cast<std::int64_t>(::getpgrp()), false },
        { "reaped child", child->pid(), false },
        { "above INT32_MAX", std::int64_t { INT32_MAX } + 1, false },
        { "wraps to our pid", (std::int64_t { 1 } << 32) + ::getpid(), false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(is_process_alive(c.pid), c.expected) << c.name;
}

TEST(RunProgram, CapsOutputAndKeepsTheRest)
{
    // 300000 bytes are more than a pipe holds by default, so the child can finish only if the
    // output beyond the 1000 kept bytes is still read and dropped. "done" and the success status
    // show that it got to its end.
    auto const output = run_program(probe({ "write", "300000" }), 1000, 60s);
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_EQ(output->standard_output, std::string(1000, 'x'));
    EXPECT_EQ(output->standard_error, "done");
    EXPECT_TRUE(output->truncated);
    EXPECT_TRUE(output->status.success());

    auto const small = run_ok(probe({ "write", "10" }));
    EXPECT_EQ(small.standard_output, std::string(10, 'x'));
    EXPECT_FALSE(small.truncated);
}

TEST(RunProgram, EndsWhenTheChildExitsEvenIfItsPipesStayOpen)
{
    ScopedSubreaper subreaper;
    // The grandchild keeps the pipes open after the child has exited, so end of input does not
    // come. Waiting for it would run into the 60 second limit and give an error.
    auto const output = run_program(probe({ "grandchild", "exit" }), 1000, 60s);
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_TRUE(output->status.success());
    // The pid was written before the child exited, so reading it here also shows that such output
    // is not lost.
    pid_t const grandchild = std::stoi(output->standard_output);
    EXPECT_TRUE(is_process_alive(grandchild));
    ::kill(grandchild, SIGKILL);
    EXPECT_TRUE(ScopedSubreaper::reap(grandchild));
}

TEST(RunProgram, KillsTheGroupAfterTheTimeout)
{
    auto const output = run_program(probe({ "sleep" }), 1000, 100ms);
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().kind, ErrorKind::Timeout);
    EXPECT_THAT(output.error().message, HasSubstr("process_probe"));
}

TEST(UsableCpuCount, FollowsTheAffinityMask)
{
    // The mask of the calling thread is what the count reads; a thread of its own keeps the
    // test's other threads as they were.
    std::thread([] {
        cpu_set_t all;
        ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
        EXPECT_EQ(usable_cpu_count(), static_cast<unsigned>(CPU_COUNT(&all)));
        int first = 0;
        // Finds the first CPU allowed to this thread, which need not be 0: with CPUs 2 and 3
        // allowed, it stops at 2. A running thread has at least one, so the loop ends.
        while (!CPU_ISSET(first, &all))
            ++first;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        // Pid 0 means the calling thread, so the narrowed mask goes away with it.
        ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
        EXPECT_EQ(usable_cpu_count(), 1U);
    }).join();
}
