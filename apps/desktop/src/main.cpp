#include <cstdio>

int main()
{
    std::printf("vellumkite-desktop %s\n", VK_VERSION);
    return 0;
}
