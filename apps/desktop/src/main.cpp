#include "app_config.hpp"

#include <cstdio>

int main()
{
    std::printf("vellumkite-desktop %.*s\n", static_cast<int>(vk::desktop::config::version.size()),
                vk::desktop::config::version.data());
    return 0;
}
