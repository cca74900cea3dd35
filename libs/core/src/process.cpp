#include <vk/core/process.hpp>

#include <boost/asio.hpp>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>

namespace vk::core {

namespace {

namespace limits {
// One read pass over a pipe stops after this much, so a writer that never pauses cannot hold
// run_program in a loop after its child has ended.
constexpr std::size_t drain_pass_bytes = 1024 * 1024;
} // namespace limits

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

bool has_nul(std::string_view text)
{
    return text.find('\0') != std::string_view::npos;
}

ExitStatus to_exit_status(siginfo_t const& info)
{
    if (info.si_code == CLD_EXITED)
        return { ExitStatus::Kind::Exited, info.si_status };
    return { ExitStatus::Kind::Signalled, info.si_status };
}

// Waits for (and reaps) one child of ours. WNOHANG in `flags` makes it a poll: si_pid stays 0
// while the child runs.
Result<siginfo_t> wait_for(pid_t pid, int flags)
{
    siginfo_t info {};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | flags) != 0) {
        if (errno != EINTR)
            return std::unexpected(from_errno("cannot wait for process " + std::to_string(pid), errno));
    }
    return info;
}

// Keeps a pipe end out of 0..2 so that the dup2 onto a standard stream in the child always makes a
// new descriptor, which is the step that clears close-on-exec.
Result<UniqueFd> above_standard_streams(UniqueFd fd)
{
    if (fd.get() > 2)
        return fd;
    UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
    if (!moved)
        return std::unexpected(from_errno("cannot move a pipe descriptor", errno));
    return moved;
}

struct FileActions {
    posix_spawn_file_actions_t value;
    FileActions() { ::posix_spawn_file_actions_init(&value); }
    FileActions(FileActions const&) = delete;
    FileActions& operator=(FileActions const&) = delete;
    ~FileActions() { ::posix_spawn_file_actions_destroy(&value); }
};

struct SpawnAttributes {
    posix_spawnattr_t value;
    SpawnAttributes() { ::posix_spawnattr_init(&value); }
    SpawnAttributes(SpawnAttributes const&) = delete;
    SpawnAttributes& operator=(SpawnAttributes const&) = delete;
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&value); }
};

// Everything a child needs, prepared before it starts: after a fork only system calls are made.
struct LaunchPlan {
    char const* program = nullptr;
    std::vector<char*> argv; // ended by a null pointer
    std::vector<char*> envp; // ended by a null pointer
    std::array<StdioMode, 3> modes {};
    std::array<int, 3> child_ends { -1, -1, -1 }; // for StdioMode::Pipe, above 2
    std::vector<int> passed; // become 3, 4, ...; each above the last of those numbers
    char const* working_directory = nullptr;
};

Result<void> spawn_setup(int rc, char const* what)
{
    if (rc != 0)
        return std::unexpected(from_errno(std::string("cannot prepare a child process (") + what + ")", rc));
    return {};
}

std::unexpected<Error> start_failure(char const* program, int error)
{
    if (error == ENOENT)
        return fail(ErrorKind::NotFound, std::string("cannot start ") + program + ": no such file or folder");
    return std::unexpected(from_errno(std::string("cannot start ") + program, error));
}

Result<pid_t> posix_spawn_plan(LaunchPlan const& plan)
{
    FileActions actions;
    for (int stream = 0; stream < 3; ++stream) {
        switch (plan.modes[stream]) {
        case StdioMode::Inherit:
            break;
        case StdioMode::Null:
            VK_TRY(spawn_setup(::posix_spawn_file_actions_addopen(
                                   &actions.value, stream, "/dev/null", stream == 0 ? O_RDONLY : O_WRONLY, 0),
                "open /dev/null"));
            break;
        case StdioMode::Pipe:
            VK_TRY(spawn_setup(
                ::posix_spawn_file_actions_adddup2(&actions.value, plan.child_ends[stream], stream), "dup2"));
            break;
        }
    }
    for (std::size_t i = 0; i < plan.passed.size(); ++i)
        VK_TRY(spawn_setup(
            ::posix_spawn_file_actions_adddup2(&actions.value, plan.passed[i], 3 + static_cast<int>(i)), "dup2"));
    if (plan.working_directory)
        VK_TRY(spawn_setup(::posix_spawn_file_actions_addchdir_np(&actions.value, plan.working_directory), "chdir"));
    // Every other descriptor of ours stays behind, including ones opened without O_CLOEXEC by
    // libraries or by other threads while this runs.
    VK_TRY(spawn_setup(
        ::posix_spawn_file_actions_addclosefrom_np(&actions.value, 3 + static_cast<int>(plan.passed.size())),
        "closefrom"));

    SpawnAttributes attributes;
    sigset_t all_signals;
    sigset_t no_signals;
    ::sigfillset(&all_signals);
    ::sigemptyset(&no_signals);
    // Default dispositions (we may ignore SIGPIPE, for one), an empty mask (our threads may block
    // signals), and a group of its own so kill_group reaches everything the child starts.
    VK_TRY(spawn_setup(::posix_spawnattr_setflags(
                           &attributes.value, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP),
        "flags"));
    VK_TRY(spawn_setup(::posix_spawnattr_setsigdefault(&attributes.value, &all_signals), "signal defaults"));
    VK_TRY(spawn_setup(::posix_spawnattr_setsigmask(&attributes.value, &no_signals), "signal mask"));
    VK_TRY(spawn_setup(::posix_spawnattr_setpgroup(&attributes.value, 0), "process group"));

    pid_t pid = -1;
    int const rc
        = ::posix_spawn(&pid, plan.program, &actions.value, &attributes.value, plan.argv.data(), plan.envp.data());
    if (rc != 0)
        return start_failure(plan.program, rc);
    return pid;
}

// The forked child's part: the same clean state as posix_spawn_plan gives, plus the parent-death
// signal. Only system calls from here on; a failure is reported to the parent through `report`.
[[noreturn]] void become_child(LaunchPlan const& plan, pid_t parent, int report)
{
    auto const fail_with = [report](int error) {
        (void)!::write(report, &error, sizeof error);
        ::_exit(127);
    };
    if (::setpgid(0, 0) != 0)
        fail_with(errno);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        fail_with(errno);
    // The parent may have ended before the signal was asked for: then it never comes.
    if (::getppid() != parent)
        ::_exit(127);
    struct sigaction defaults { };
    defaults.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal)
        (void)::sigaction(signal, &defaults, nullptr);
    for (int stream = 0; stream < 3; ++stream) {
        if (plan.modes[stream] == StdioMode::Pipe) {
            if (::dup2(plan.child_ends[stream], stream) < 0)
                fail_with(errno);
        } else if (plan.modes[stream] == StdioMode::Null) {
            int const fd = ::open("/dev/null", stream == 0 ? O_RDONLY : O_WRONLY);
            if (fd < 0)
                fail_with(errno);
            if (fd != stream) {
                if (::dup2(fd, stream) < 0)
                    fail_with(errno);
                ::close(fd);
            }
        }
    }
    for (std::size_t i = 0; i < plan.passed.size(); ++i) {
        if (::dup2(plan.passed[i], 3 + static_cast<int>(i)) < 0)
            fail_with(errno);
    }
    if (plan.working_directory && ::chdir(plan.working_directory) != 0)
        fail_with(errno);
    // Marked rather than closed, so the report pipe lasts until the exec succeeds.
    if (::close_range(3 + static_cast<unsigned>(plan.passed.size()), ~0U, CLOSE_RANGE_CLOEXEC) != 0)
        fail_with(errno);
    sigset_t no_signals;
    ::sigemptyset(&no_signals);
    ::sigprocmask(SIG_SETMASK, &no_signals, nullptr);
    ::execve(plan.program, plan.argv.data(), plan.envp.data());
    fail_with(errno);
    ::_exit(127);
}

Result<pid_t> fork_exec(LaunchPlan const& plan)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::unexpected(from_errno("cannot create a pipe", errno));
    UniqueFd report_read(fds[0]);
    UniqueFd report_low(fds[1]);
    // Out of the way of the numbers the passed descriptors take.
    UniqueFd report_write(::fcntl(report_low.get(), F_DUPFD_CLOEXEC, 3 + static_cast<int>(plan.passed.size())));
    if (!report_write)
        return std::unexpected(from_errno("cannot create a pipe", errno));
    report_low.reset();

    pid_t const parent = ::getpid();
    pid_t const pid = ::fork();
    if (pid < 0)
        return std::unexpected(from_errno(std::string("cannot start ") + plan.program, errno));
    if (pid == 0)
        become_child(plan, parent, report_write.get());
    report_write.reset();
    int error = 0;
    std::size_t got = 0;
    while (got < sizeof error) {
        ssize_t const n = ::read(report_read.get(), reinterpret_cast<char*>(&error) + got, sizeof error - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    if (got == 0)
        return pid; // the exec closed the pipe
    (void)wait_for(pid, 0);
    return start_failure(plan.program, got == sizeof error ? error : EIO);
}

// Runs jobs on a thread that lasts as long as the program. A child's parent-death signal is tied
// to the thread that forked it, not to the process, so children that must end with the program
// are forked here rather than on a pool thread that may end before it.
class LastingThread {
public:
    static LastingThread& instance()
    {
        // Never destroyed: the thread waits for jobs until the program ends.
        static LastingThread* const thread = new LastingThread;
        return *thread;
    }

    Result<pid_t> run(std::function<Result<pid_t>()> job)
    {
        if (!m_started)
            return fail(ErrorKind::Io, "cannot start a child process: no thread to start it from");
        std::packaged_task<Result<pid_t>()> task(std::move(job));
        auto result = task.get_future();
        {
            std::lock_guard lock(m_mutex);
            m_jobs.push_back(std::move(task));
        }
        m_wake.notify_one();
        return result.get();
    }

private:
    LastingThread()
    {
        // The thread takes no signals: they are for the threads that handle them.
        sigset_t all_signals;
        sigset_t previous;
        ::sigfillset(&all_signals);
        ::pthread_sigmask(SIG_SETMASK, &all_signals, &previous);
        try {
            std::thread([this] { serve(); }).detach();
            m_started = true;
        } catch (std::system_error const&) {
        }
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }

    [[noreturn]] void serve()
    {
        for (;;) {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return !m_jobs.empty(); });
            auto job = std::move(m_jobs.front());
            m_jobs.pop_front();
            lock.unlock();
            job();
        }
    }

    bool m_started = false;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::packaged_task<Result<pid_t>()>> m_jobs;
};

Result<std::vector<std::string>> build_environment(ProcessOptions const& options)
{
    auto const& additions = options.environment_additions;
    for (auto const& [name, value] : additions) {
        if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value))
            return fail(ErrorKind::InvalidInput, "an environment variable name or value has an invalid form");
    }
    auto const added_later = [&](std::string_view name, std::size_t after) {
        for (std::size_t i = after; i < additions.size(); ++i) {
            if (additions[i].first == name)
                return true;
        }
        return false;
    };
    std::vector<std::string> entries;
    if (options.environment == EnvironmentBase::Inherit) {
        for (char** entry = environ; *entry; ++entry) {
            std::string_view const text = *entry;
            if (!added_later(text.substr(0, text.find('=')), 0))
                entries.emplace_back(text);
        }
    }
    // With a name given twice, the last addition wins.
    for (std::size_t i = 0; i < additions.size(); ++i) {
        if (!added_later(additions[i].first, i + 1))
            entries.push_back(additions[i].first + "=" + additions[i].second);
    }
    return entries;
}

} // namespace

std::string exit_status_text(ExitStatus status)
{
    if (status.kind == ExitStatus::Kind::Exited)
        return "exit status " + std::to_string(status.value);
    std::string text = "signal " + std::to_string(status.value);
    if (char const* name = ::sigabbrev_np(status.value))
        text += std::string(" (SIG") + name + ")";
    return text;
}

std::string exit_code_text(ExitStatus status)
{
    if (status.kind == ExitStatus::Kind::Exited)
        return "exit code: " + std::to_string(status.value);
    std::string text = "signal: " + std::to_string(status.value);
    if (char const* name = ::sigabbrev_np(status.value))
        text += std::string(" (SIG") + name + ")";
    return text;
}

Child::Child(Child&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1))
    , m_pidfd(std::move(other.m_pidfd))
    , m_status(std::exchange(other.m_status, std::nullopt))
    , m_stdin(std::move(other.m_stdin))
    , m_stdout(std::move(other.m_stdout))
    , m_stderr(std::move(other.m_stderr))
{
}

Child& Child::operator=(Child&& other) noexcept
{
    if (this != &other) {
        finish();
        m_pid = std::exchange(other.m_pid, -1);
        m_pidfd = std::move(other.m_pidfd);
        m_status = std::exchange(other.m_status, std::nullopt);
        m_stdin = std::move(other.m_stdin);
        m_stdout = std::move(other.m_stdout);
        m_stderr = std::move(other.m_stderr);
    }
    return *this;
}

Child::~Child()
{
    finish();
}

void Child::finish()
{
    if (m_pid <= 0 || m_status)
        return;
    auto const status = try_wait();
    if (status && *status)
        return;
    // Still running: end the whole group, then reap so no zombie is left behind. SIGKILL cannot be
    // caught, so the blocking wait ends promptly.
    ::killpg(m_pid, SIGKILL);
    if (auto info = wait_for(m_pid, 0))
        m_status = to_exit_status(*info);
    m_pidfd.reset();
}

Result<std::optional<ExitStatus>> Child::try_wait()
{
    if (m_status)
        return m_status;
    if (m_pid <= 0)
        return fail(ErrorKind::InvalidInput, "no child process to wait for");
    auto const info = VK_TRY(wait_for(m_pid, WNOHANG));
    if (info.si_pid == 0)
        return std::nullopt;
    m_status = to_exit_status(info);
    m_pidfd.reset();
    return m_status;
}

asio::awaitable<Result<ExitStatus>> Child::wait(asio::any_io_executor executor)
{
    for (;;) {
        auto waiting = wait_exited(executor);
        if (auto exited = co_await std::move(waiting); !exited)
            co_return std::unexpected(exited.error());
        auto status = try_wait();
        if (!status)
            co_return std::unexpected(status.error());
        if (*status)
            co_return **status;
    }
}

asio::awaitable<Result<void>> Child::wait_exited(asio::any_io_executor executor)
{
    std::optional<asio::posix::stream_descriptor> pidfd;
    for (;;) {
        auto exited = has_exited();
        if (!exited)
            co_return std::unexpected(exited.error());
        if (*exited)
            co_return Result<void> {};
        if (!pidfd) {
            // A duplicate, because the stream descriptor closes what it owns and the Child keeps
            // its own pidfd for later waits.
            int const fd = ::fcntl(m_pidfd.get(), F_DUPFD_CLOEXEC, 0);
            if (fd < 0)
                co_return std::unexpected(from_errno("cannot wait for process " + std::to_string(m_pid), errno));
            pidfd.emplace(executor, fd);
        }
        // Readable once the process has ended, whether or not it has been reaped.
        auto [ec] = co_await pidfd->async_wait(asio::posix::stream_descriptor::wait_read, use_tuple);
        if (ec == asio::error::operation_aborted)
            co_return fail(ErrorKind::Cancelled, "the wait for process " + std::to_string(m_pid) + " was cancelled");
        if (ec)
            co_return std::unexpected(from_error_code("cannot wait for process " + std::to_string(m_pid), ec));
    }
}

Result<bool> Child::has_exited()
{
    if (m_status)
        return true;
    if (m_pid <= 0)
        return fail(ErrorKind::InvalidInput, "no child process to wait for");
    auto const info = VK_TRY(wait_for(m_pid, WNOHANG | WNOWAIT));
    return info.si_pid != 0;
}

Result<void> Child::kill_group(int signal)
{
    if (m_pid <= 0)
        return fail(ErrorKind::InvalidInput, "no child process to signal");
    // A reaped leader's id is free: once its group has emptied, a newer process (another
    // browser, in a group of its own) can carry it.
    if (m_status)
        return {};
    if (::killpg(m_pid, signal) == 0 || errno == ESRCH)
        return {};
    return std::unexpected(from_errno("cannot signal process group " + std::to_string(m_pid), errno));
}

Result<void> Child::signal(int signal)
{
    if (m_pid <= 0)
        return fail(ErrorKind::InvalidInput, "no child process to signal");
    if (m_status)
        return {};
    if (::kill(m_pid, signal) == 0 || errno == ESRCH)
        return {};
    return std::unexpected(from_errno("cannot signal process " + std::to_string(m_pid), errno));
}

Result<Child> spawn(ProcessOptions const& options)
{
    std::string const& program = options.program.native();
    if (program.empty() || has_nul(program))
        return fail(ErrorKind::InvalidInput, "cannot start a program without a valid path");
    // Argument texts stay out of error messages: they may carry secrets.
    for (auto const& argument : options.arguments) {
        if (has_nul(argument))
            return fail(ErrorKind::InvalidInput, "cannot start " + program + ": an argument contains a NUL byte");
    }
    if (options.working_directory && has_nul(options.working_directory->native()))
        return fail(ErrorKind::InvalidInput, "cannot start " + program + ": invalid working folder");

    LaunchPlan plan;
    plan.program = program.c_str();
    plan.argv.push_back(const_cast<char*>(program.c_str()));
    for (auto const& argument : options.arguments)
        plan.argv.push_back(const_cast<char*>(argument.c_str()));
    plan.argv.push_back(nullptr);

    auto environment = VK_TRY(build_environment(options));
    for (auto& entry : environment)
        plan.envp.push_back(entry.data());
    plan.envp.push_back(nullptr);

    // Passed descriptors are copied above the numbers they will take, so that placing one never
    // overwrites another still to be placed, and every placement is a dup2 onto a new number,
    // which is the step that clears close-on-exec.
    int const first_free = 3 + static_cast<int>(options.passed_descriptors.size());
    std::vector<UniqueFd> passed;
    for (int const fd : options.passed_descriptors) {
        UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, first_free));
        if (!copy)
            return std::unexpected(from_errno("cannot start " + program + ": cannot pass a descriptor", errno));
        plan.passed.push_back(copy.get());
        passed.push_back(std::move(copy));
    }

    std::array<UniqueFd, 3> child_ends;
    std::array<UniqueFd, 3> our_ends;
    plan.modes = { options.standard_input, options.standard_output, options.standard_error };
    for (int stream = 0; stream < 3; ++stream) {
        if (plan.modes[stream] != StdioMode::Pipe)
            continue;
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return std::unexpected(from_errno("cannot create a pipe", errno));
        UniqueFd read_end(fds[0]);
        UniqueFd write_end(fds[1]);
        child_ends[stream] = VK_TRY(above_standard_streams(stream == 0 ? std::move(read_end) : std::move(write_end)));
        our_ends[stream] = stream == 0 ? std::move(write_end) : std::move(read_end);
        plan.child_ends[stream] = child_ends[stream].get();
    }
    if (options.working_directory)
        plan.working_directory = options.working_directory->c_str();

    auto const started = options.ends_with_program ? LastingThread::instance().run([&plan] { return fork_exec(plan); })
                                                   : posix_spawn_plan(plan);
    if (!started)
        return std::unexpected(started.error());
    pid_t const pid = *started;

    // The child is ours and not yet reaped, so its id cannot have been reused: the pidfd is sound.
    // Through syscall(): glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd) {
        int const error = errno;
        ::killpg(pid, SIGKILL);
        (void)wait_for(pid, 0);
        return std::unexpected(from_errno("cannot watch process " + std::to_string(pid), error));
    }
    Child child(pid, std::move(pidfd));
    child.m_stdin = std::move(our_ends[0]);
    child.m_stdout = std::move(our_ends[1]);
    child.m_stderr = std::move(our_ends[2]);
    return child;
}

bool is_process_alive(std::int64_t pid)
{
    if (pid <= 0 || pid > INT32_MAX)
        return false;
    if (::kill(static_cast<pid_t>(pid), 0) == 0)
        return true;
    return errno == EPERM; // exists, but belongs to someone we may not signal
}

Result<ProgramOutput> run_program(
    ProcessOptions options, std::size_t max_output_bytes, std::chrono::milliseconds timeout)
{
    options.standard_output = StdioMode::Pipe;
    options.standard_error = StdioMode::Pipe;
    auto child = VK_TRY(spawn(options));
    auto const deadline = std::chrono::steady_clock::now() + timeout;

    ProgramOutput output;
    UniqueFd pipes[2] = { child.take_stdout(), child.take_stderr() };
    std::string* sinks[2] = { &output.standard_output, &output.standard_error };
    for (auto& pipe : pipes) {
        if (::fcntl(pipe.get(), F_SETFL, O_NONBLOCK) != 0)
            return std::unexpected(from_errno("cannot set up a pipe", errno));
    }

    // Reads what a pipe holds now, keeping up to the cap and dropping the rest so the writer never
    // blocks on a full pipe. End of file closes our end.
    auto const drain = [&](int index) -> Result<void> {
        char chunk[16384];
        for (std::size_t passed = 0; passed < limits::drain_pass_bytes;) {
            ssize_t const n = ::read(pipes[index].get(), chunk, sizeof chunk);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                if (errno == EAGAIN)
                    return {};
                return std::unexpected(from_errno("cannot read the output of " + options.program.native(), errno));
            }
            if (n == 0) {
                pipes[index].reset();
                return {};
            }
            auto const size = static_cast<std::size_t>(n);
            std::string& sink = *sinks[index];
            std::size_t const kept = std::min(size, max_output_bytes - sink.size());
            sink.append(chunk, kept);
            if (kept < size)
                output.truncated = true;
            passed += size;
        }
        return {};
    };

    for (;;) {
        auto const left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            (void)child.kill_group(SIGKILL);
            return fail(ErrorKind::Timeout,
                options.program.native() + " did not finish within " + std::to_string(timeout.count()) + " ms");
        }
        pollfd fds[3]
            = { { child.m_pidfd.get(), POLLIN, 0 }, { pipes[0].get(), POLLIN, 0 }, { pipes[1].get(), POLLIN, 0 } };
        // poll ignores negative descriptors, which is what a closed pipe end is.
        int const ready = ::poll(fds, 3, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)));
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(from_errno("cannot wait for " + options.program.native(), errno));
        }
        for (int index = 0; index < 2; ++index) {
            if (fds[index + 1].revents != 0)
                VK_TRY(drain(index));
        }
        if (fds[0].revents != 0) {
            auto status = VK_TRY(child.try_wait());
            if (status) {
                // Whatever the child wrote before it ended is in the pipes already.
                for (int index = 0; index < 2; ++index) {
                    if (pipes[index])
                        VK_TRY(drain(index));
                }
                output.status = *status;
                return output;
            }
        }
    }
}

} // namespace vk::core
