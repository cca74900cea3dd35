/*
 * Looks at the test process from outside, through child processes. One check spawns a probe
 * without closing any descriptors for it and returns the lines it prints; the other sends bytes to
 * a loopback port under a different user id and returns the answer. Switching users needs root, so
 * can_act_as_other_user() should be asked before exchange_as_other_user().
 */
#include <vk/test/outsiders.hpp>

#include <vk/core/process.hpp>
#include <vk/test/paths.hpp>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

extern char** environ;

namespace vk::test {

namespace {

// Everything the child writes to `fd` until it closes it or the time is up.
std::string read_until_closed(int fd, std::chrono::seconds limit)
{
    // One deadline for the whole read: each poll gets only the time left, so a child that trickles
    // output cannot extend it.
    auto const end = std::chrono::steady_clock::now() + limit;
    std::string output;
    for (;;) {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return output;
        pollfd ready { fd, POLLIN, 0 };
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
            return output;
        char buffer[4096];
        ssize_t const n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return output;
        output.append(buffer, static_cast<std::size_t>(n));
    }
}

} // namespace

// Setup failures come back as a line of text in the list, not as an exception.
std::vector<std::string> sockets_a_plain_child_inherits()
{
    int pipe_fds[2];
    // Close-on-exec keeps the pipe's own descriptors out of the child. The copy that dup2 puts on
    // its standard output lacks the flag and survives.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return { "cannot make a pipe" };
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    std::string const program = test_program("process_probe").string();
    char* argv[] = { const_cast<char*>(program.c_str()), const_cast<char*>("sockets"), nullptr };
    pid_t pid = 0;
    int const spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        return { "cannot start " + program };
    }
    // The parent's write end had to be closed first, otherwise the pipe would never report end of
    // file.
    auto const output = read_until_closed(pipe_fds[0], std::chrono::seconds(30));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < output.size()) {
        auto const end = output.find('\n', start);
        // Without a final newline the count is huge and substr clamps it to the rest. "a\nb" and
        // "a\nb\n" both give two lines.
        lines.push_back(output.substr(start, end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return lines;
}

bool can_act_as_other_user()
{
    return ::geteuid() == 0;
}

// The script reads until the server closes or a 10-second socket timeout strikes, and keeps what
// came before. The text travels as a command-line argument, so it cannot contain a NUL.
std::optional<std::string> exchange_as_other_user(std::uint16_t port, std::string const& bytes)
{
    core::ProcessOptions options;
    options.program = "/usr/bin/setpriv";
    options.arguments = { "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
        "import socket, sys\n"
        "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=10)\n"
        "s.sendall(sys.argv[2].encode())\n"
        "got = b''\n"
        "try:\n"
        "    while True:\n"
        "        chunk = s.recv(65536)\n"
        "        if not chunk: break\n"
        "        got += chunk\n"
        "except OSError:\n"
        "    pass\n"
        "sys.stdout.write('got:' + got.decode(errors='replace'))\n",
        std::to_string(port), bytes };
    auto finished = core::run_program(options, 1 << 20, std::chrono::seconds(30));
    // The "got:" mark tells an empty answer from a failure: if connecting or sending fails, the
    // script ends before printing it.
    if (!finished || !finished->standard_output.starts_with("got:"))
        return std::nullopt;
    return finished->standard_output.substr(4);
}

} // namespace vk::test
