#include <vk/core/process.hpp>

#include <boost/asio.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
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

Result<void> spawn_setup(int rc, char const* what)
{
    if (rc != 0)
        return std::unexpected(from_errno(std::string("cannot prepare a child process (") + what + ")", rc));
    return {};
}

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

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (auto const& argument : options.arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    auto environment = VK_TRY(build_environment(options));
    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    FileActions actions;
    std::array<UniqueFd, 3> child_ends;
    std::array<UniqueFd, 3> our_ends;
    StdioMode const modes[3] = { options.standard_input, options.standard_output, options.standard_error };
    for (int stream = 0; stream < 3; ++stream) {
        switch (modes[stream]) {
        case StdioMode::Inherit:
            break;
        case StdioMode::Null:
            VK_TRY(spawn_setup(::posix_spawn_file_actions_addopen(
                                   &actions.value, stream, "/dev/null", stream == 0 ? O_RDONLY : O_WRONLY, 0),
                "open /dev/null"));
            break;
        case StdioMode::Pipe: {
            int fds[2];
            if (::pipe2(fds, O_CLOEXEC) != 0)
                return std::unexpected(from_errno("cannot create a pipe", errno));
            UniqueFd read_end(fds[0]);
            UniqueFd write_end(fds[1]);
            child_ends[stream]
                = VK_TRY(above_standard_streams(stream == 0 ? std::move(read_end) : std::move(write_end)));
            our_ends[stream] = stream == 0 ? std::move(write_end) : std::move(read_end);
            VK_TRY(spawn_setup(
                ::posix_spawn_file_actions_adddup2(&actions.value, child_ends[stream].get(), stream), "dup2"));
            break;
        }
        }
    }
    if (options.working_directory)
        VK_TRY(spawn_setup(
            ::posix_spawn_file_actions_addchdir_np(&actions.value, options.working_directory->c_str()), "chdir"));
    // Every other descriptor of ours stays behind, including ones opened without O_CLOEXEC by
    // libraries or by other threads while this runs.
    VK_TRY(spawn_setup(::posix_spawn_file_actions_addclosefrom_np(&actions.value, 3), "closefrom"));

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
    int const rc = ::posix_spawn(&pid, program.c_str(), &actions.value, &attributes.value, argv.data(), envp.data());
    if (rc == ENOENT)
        return fail(ErrorKind::NotFound, "cannot start " + program + ": no such file or folder");
    if (rc != 0)
        return std::unexpected(from_errno("cannot start " + program, rc));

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

unsigned usable_cpu_count()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    return std::max(1U, std::thread::hardware_concurrency());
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
