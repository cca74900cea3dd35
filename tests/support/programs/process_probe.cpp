// A child for the process tests: reports on the state it was started in, or behaves in one
// scripted way, chosen by the first argument.
//   fds               one "fd N" line per open descriptor
//   sockets           one "fd N socket:[inode]" line per socket it inherited beyond the standard
//                     streams
//   self [NAME]       pid, process group, blocked and ignored signal masks, working folder,
//                     and the value of environment variable NAME
//   grandchild [exit] starts a grandchild that sleeps holding our standard streams, prints its
//                     pid, then sleeps too (or, with "exit", exits 0)
//   exit N            exits with status N
//   write N           writes N bytes to standard output and "done" to standard error
//   sleep             sleeps until killed
//   cat               copies standard input to standard output

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

[[noreturn]] void sleep_forever()
{
    for (;;)
        ::pause();
}

int list_descriptors()
{
    DIR* folder = ::opendir("/proc/self/fd");
    if (!folder)
        return 2;
    int const own = ::dirfd(folder);
    while (dirent const* entry = ::readdir(folder)) {
        if (entry->d_name[0] == '.')
            continue;
        int const fd = std::atoi(entry->d_name);
        if (fd != own)
            std::printf("fd %d\n", fd);
    }
    ::closedir(folder);
    return 0;
}

int list_inherited_sockets()
{
    DIR* folder = ::opendir("/proc/self/fd");
    if (!folder)
        return 2;
    int const own = ::dirfd(folder);
    while (dirent const* entry = ::readdir(folder)) {
        if (entry->d_name[0] == '.')
            continue;
        int const fd = std::atoi(entry->d_name);
        char target[256] = {};
        std::string const link = std::string("/proc/self/fd/") + entry->d_name;
        if (fd > 2 && fd != own && ::readlink(link.c_str(), target, sizeof target - 1) > 0
            && std::strncmp(target, "socket:", 7) == 0)
            std::printf("fd %d %s\n", fd, target);
    }
    ::closedir(folder);
    return 0;
}

int describe_self(char const* variable)
{
    std::printf("pid=%d\npgid=%d\n", static_cast<int>(::getpid()), static_cast<int>(::getpgrp()));
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("SigBlk:") || line.starts_with("SigIgn:")) {
            auto const value = line.substr(line.find_first_not_of(" \t", 7));
            std::printf("%s=%s\n", line.starts_with("SigBlk:") ? "sigblk" : "sigign", value.c_str());
        }
    }
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd))
        std::printf("cwd=%s\n", cwd);
    if (variable) {
        char const* value = std::getenv(variable);
        std::printf("env=%s\n", value ? value : "(unset)");
    }
    return 0;
}

int start_grandchild(bool then_exit)
{
    pid_t const pid = ::fork();
    if (pid < 0)
        return 2;
    if (pid == 0)
        sleep_forever();
    std::printf("%d\n", static_cast<int>(pid));
    std::fflush(stdout);
    if (then_exit)
        return 0;
    sleep_forever();
}

int write_bytes(long count)
{
    std::string const block(65536, 'x');
    while (count > 0) {
        auto const n = static_cast<std::size_t>(count < 65536 ? count : 65536);
        if (std::fwrite(block.data(), 1, n, stdout) != n)
            return 2;
        count -= static_cast<long>(n);
    }
    std::fflush(stdout);
    std::fputs("done", stderr);
    return 0;
}

int copy_input()
{
    char buffer[4096];
    for (;;) {
        ssize_t const n = ::read(0, buffer, sizeof buffer);
        if (n <= 0)
            return n == 0 ? 0 : 2;
        if (::write(1, buffer, static_cast<std::size_t>(n)) != n)
            return 2;
    }
}

} // namespace

int main(int argc, char** argv)
{
    std::string const mode = argc > 1 ? argv[1] : "";
    if (mode == "fds")
        return list_descriptors();
    if (mode == "sockets")
        return list_inherited_sockets();
    if (mode == "self")
        return describe_self(argc > 2 ? argv[2] : nullptr);
    if (mode == "grandchild")
        return start_grandchild(argc > 2 && std::strcmp(argv[2], "exit") == 0);
    if (mode == "exit" && argc > 2)
        return std::atoi(argv[2]);
    if (mode == "write" && argc > 2)
        return write_bytes(std::atol(argv[2]));
    if (mode == "sleep")
        sleep_forever();
    if (mode == "cat")
        return copy_input();
    std::fputs("usage: process_probe fds|sockets|self [NAME]|grandchild [exit]|exit N|write N|sleep|cat\n", stderr);
    return 64;
}
