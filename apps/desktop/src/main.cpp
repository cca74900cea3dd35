#include "startup/run.hpp"

#include <cstdio>
#include <exception>

int main(int argc, char** argv)
{
    try {
        return vk::desktop::run(argc, argv);
    } catch (std::exception const& e) {
        std::fprintf(stderr, "vellumkite-desktop: %s\n", e.what());
    }
    return 101;
}
