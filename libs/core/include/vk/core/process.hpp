#pragma once

// Child processes: started in a clean state (no inherited descriptors beyond 0-2 and those passed
// on purpose, default signal dispositions, an empty signal mask, their own process group), waited
// for through a pidfd, and always reaped.

#include <vk/core/files.hpp>
#include <vk/core/processors.hpp>
#include <vk/core/result.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vk::core {

namespace asio = boost::asio;

// What a child's standard stream is connected to.
enum class StdioMode : std::uint8_t {
    Null, // /dev/null
    Inherit, // our own descriptor of the same number
    Pipe, // a pipe whose other end the Child hands out
};

// Whether the child starts from our environment or from an empty one; additions apply on top.
enum class EnvironmentBase : std::uint8_t { Inherit, Empty };

struct ProcessOptions {
    // Executed as given (absolute, or relative to working_directory when set); PATH is not searched.
    // It is also the child's argv[0].
    std::filesystem::path program;
    std::vector<std::string> arguments; // argv[1..]
    EnvironmentBase environment = EnvironmentBase::Inherit;
    // NAME, value; replaces an inherited variable of the same name.
    std::vector<std::pair<std::string, std::string>> environment_additions;
    std::optional<std::filesystem::path> working_directory;
    StdioMode standard_input = StdioMode::Null;
    StdioMode standard_output = StdioMode::Null;
    StdioMode standard_error = StdioMode::Null;
    // Descriptors of ours the child gets as its 3, 4, ... in this order; they stay open (and ours)
    // here. Every other descriptor beyond 2 stays behind.
    std::vector<int> passed_descriptors;
    // The child is killed with SIGKILL when this program ends, however it ends (a crash or SIGKILL
    // included). This covers the child itself; what it starts must follow its own parent.
    bool ends_with_program = false;
};

struct ExitStatus {
    enum class Kind : std::uint8_t { Exited, Signalled };
    Kind kind = Kind::Exited;
    int value = 0; // the exit code, or the signal number

    [[nodiscard]] bool success() const { return kind == Kind::Exited && value == 0; }
    friend bool operator==(ExitStatus const&, ExitStatus const&) = default;
};

// "exit status 3", "signal 9 (SIGKILL)".
[[nodiscard]] std::string exit_status_text(ExitStatus status);
// "exit code: 3", "signal: 9 (SIGKILL)": how a browser's end is reported to the UI.
[[nodiscard]] std::string exit_code_text(ExitStatus status);

struct ProgramOutput;

// A started child process. Destroying a Child whose process still runs kills its process group
// and reaps it, so no child outlives its owner unnoticed and no zombie remains. Not thread-safe:
// use one Child from one strand or thread at a time.
class Child {
public:
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(Child const&) = delete;
    Child& operator=(Child const&) = delete;
    ~Child();

    // Also the id of the child's process group.
    [[nodiscard]] pid_t pid() const { return m_pid; }

    // The exit status if the process has ended (reaping it), nothing while it still runs.
    [[nodiscard]] Result<std::optional<ExitStatus>> try_wait();

    // Completes when the process has ended, and reaps it. The Child must outlive the wait.
    // Cancellation (e.g. a time-out racing this wait) yields ErrorKind::Cancelled and leaves the
    // process running.
    [[nodiscard]] asio::awaitable<Result<ExitStatus>> wait(asio::any_io_executor executor);

    // Whether the process has ended, without reaping it: while it stays unreaped its id (and so
    // its process group's id) cannot be given to another process.
    [[nodiscard]] Result<bool> has_exited();

    // Completes when the process has ended, without reaping it, so its process group can still be
    // signalled afterwards. The Child must outlive the wait; cancellation as with wait().
    [[nodiscard]] asio::awaitable<Result<void>> wait_exited(asio::any_io_executor executor);

    // Sends `signal` to the child's whole process group, grandchildren included, while the child
    // is unreaped (also after it ended, to end what it left behind). Once the child has been
    // reaped its id may belong to an unrelated process group, so nothing is sent: success.
    [[nodiscard]] Result<void> kill_group(int signal = SIGKILL);

    // Sends `signal` to the child process alone, not to the rest of its group: a program that
    // ends cleanly on a signal still needs its helpers while it does. Nothing is sent once the
    // child has been reaped (its id may be another process's by then): success.
    [[nodiscard]] Result<void> signal(int signal);

    // Our ends of the pipes asked for with StdioMode::Pipe; an empty UniqueFd otherwise or when
    // already taken. Reads and writes on them are blocking unless the caller changes that.
    [[nodiscard]] UniqueFd take_stdin() { return std::move(m_stdin); }
    [[nodiscard]] UniqueFd take_stdout() { return std::move(m_stdout); }
    [[nodiscard]] UniqueFd take_stderr() { return std::move(m_stderr); }

private:
    friend Result<Child> spawn(ProcessOptions const& options);
    friend Result<ProgramOutput> run_program(
        ProcessOptions options, std::size_t max_output_bytes, std::chrono::milliseconds timeout);
    Child(pid_t pid, UniqueFd pidfd)
        : m_pid(pid)
        , m_pidfd(std::move(pidfd))
    {
    }
    void finish();

    pid_t m_pid { -1 };
    UniqueFd m_pidfd;
    std::optional<ExitStatus> m_status; // set once reaped
    UniqueFd m_stdin;
    UniqueFd m_stdout;
    UniqueFd m_stderr;
};

// Starts a child process. A program that cannot be executed is reported here (NotFound for a
// missing file), not as a child that exits with 127.
[[nodiscard]] Result<Child> spawn(ProcessOptions const& options);

// Whether a process with this id exists (a zombie counts as existing). Ids outside 1..INT32_MAX
// are never passed to kill(): 0 and -1 would address groups, not one process.
[[nodiscard]] bool is_process_alive(std::int64_t pid);

struct ProgramOutput {
    ExitStatus status;
    std::string standard_output;
    std::string standard_error;
    bool truncated = false; // output beyond max_output_bytes (per stream) was read and dropped
};

// Runs a program to its end, capturing standard output and error (options' stdout/stderr modes are
// replaced by pipes), keeping at most `max_output_bytes` of each. Blocks the calling thread: use it
// on the blocking pool. The run ends when the child exits, even if something it started keeps the
// pipes open. Past `timeout` the child's process group is killed and Timeout is returned.
[[nodiscard]] Result<ProgramOutput> run_program(
    ProcessOptions options, std::size_t max_output_bytes, std::chrono::milliseconds timeout);

} // namespace vk::core
