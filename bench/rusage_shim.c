// Runs a program and reports its own peak resident memory and processor time, for benchmarks whose
// process is large. A child forked from a process takes a copy of its parent's resident pages, and
// the kernel counts that copy towards the child's peak even after it has started another program:
// /bin/true forked from a 200 MiB process reports a 200 MiB peak. This small program forks the
// measured one instead, so what its peak holds beyond the program's own is this program's few
// pages; run /bin/true through it to see them.
//
// Usage: rusage_shim <report fd> <program> [arguments...]
// Writes "<peak KiB> <user seconds> <system seconds>\n" to the report fd once the program ends,
// and exits with the program's status (127 when it could not be started, 128 + signal when a
// signal ended it).

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    int const report = atoi(argv[1]);
    // The measured program does not inherit the report.
    if (fcntl(report, F_SETFD, FD_CLOEXEC) != 0)
        return 2;
    pid_t const pid = fork();
    if (pid < 0)
        return 2;
    if (pid == 0) {
        execv(argv[2], argv + 2);
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    memset(&usage, 0, sizeof usage);
    if (wait4(pid, &status, 0, &usage) != pid)
        return 2;
    char line[128];
    int const length = snprintf(line, sizeof line, "%ld %ld.%06ld %ld.%06ld\n", usage.ru_maxrss,
        (long)usage.ru_utime.tv_sec, (long)usage.ru_utime.tv_usec, (long)usage.ru_stime.tv_sec,
        (long)usage.ru_stime.tv_usec);
    if (write(report, line, (size_t)length) != length)
        return 2;
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}
