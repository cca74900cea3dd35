#include "native_host.hpp"

#include <csignal>
#include <string>
#include <string_view>

#include <unistd.h>

int main(int argc, char** argv)
{
    // A closed pipe or socket must come back as a write error that is reported, not as a silent
    // death by signal.
    std::signal(SIGPIPE, SIG_IGN);

    std::string_view const origin = argc > 1 ? argv[1] : "";
    auto outcome = vk::native_host::run_native_host(origin, VK_AUTOMATION_EXTENSION_ID, STDIN_FILENO, STDOUT_FILENO);
    if (outcome)
        return 0;
    std::string line = "VellumKite automation native host: " + outcome.error().message + "\n";
    std::string_view rest = line;
    while (!rest.empty()) {
        ssize_t const n = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (n <= 0)
            break;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // The writer thread may still be blocked in a read; end the process without waiting for it.
    ::_exit(1);
}
