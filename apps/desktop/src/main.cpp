#include "gtk/shell.hpp"
#include "startup/run.hpp"

#include <cstdio>
#include <exception>

namespace {

// Runs once the dynamic loader has mapped and relocated the libraries, before any of their
// initialisers and before any thread exists: a termination signal while they start would otherwise
// end the program with its default action. Only an executable's .preinit_array runs that early; a
// signal while the loader still maps the libraries comes before any code of ours can run.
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
