#include "gtk/shell.hpp"
#include "startup/run.hpp"

#include <cstdio>
#include <exception>

namespace {

// Runs before every library's initialiser and before any thread exists: the program's libraries
// take a good part of a second to start, and a termination signal meanwhile would otherwise end it
// with its default action. Only an executable's .preinit_array runs that early.
void hold_termination_signals(int, char**, char**)
{
    vk::desktop::Shell::hold_termination_signals();
}
[[gnu::used, gnu::section(".preinit_array")]] void (*hold_at_start)(int, char**, char**) = &hold_termination_signals;

} // namespace

int main(int argc, char** argv)
{
    try {
        return vk::desktop::run(argc, argv);
    } catch (std::exception const& e) {
        std::fprintf(stderr, "vellumkite-desktop: %s\n", e.what());
    }
    return 101;
}
