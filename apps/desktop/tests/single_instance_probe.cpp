// A second start, as the single-instance tests run it: claims the instance of the data folder and
// the private folder given as the first two arguments and hands the remaining arguments over. Exit status 0 after a
// hand-over, 3 when it became the running instance itself, 1 on an error (printed).

#include "startup/single_instance.hpp"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    vk::desktop::HandOver mine;
    mine.arguments.emplace_back(argv[0]);
    for (int i = 3; i < argc; ++i)
        mine.arguments.emplace_back(argv[i]);
    mine.working_dir = "/probe/working/dir";
    auto claim = vk::desktop::claim_single_instance({ argv[1], argv[2] }, "com.vellumkite.desktop", mine);
    if (!claim) {
        std::fprintf(stderr, "%s\n", claim.error().message.c_str());
        return 1;
    }
    return claim->role == vk::desktop::InstanceRole::HandedOver ? 0 : 3;
}
