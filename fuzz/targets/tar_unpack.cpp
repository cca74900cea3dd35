// The profile unpack (gzip, tar reader, path rule, file creation) into a private temporary folder:
// nothing may be written outside it and nothing but plain folders and files inside it.
// Input layout: a first byte of 0 takes the rest as the gzip archive itself; anything else takes
// the rest as tar bytes and compresses them first, so the fuzzer reaches the tar reader directly.

#include "../fuzz_target.hpp"

#include <vk/core/files.hpp>
#include <vk/engine/profile_sync/profile_archive.hpp>


#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace vk;
namespace fs = std::filesystem;

namespace {

fs::path const& scratch()
{
    static fuzz::ScratchFolder const folder("vk-fuzz-unpack");
    return folder.path();
}

void check_tree(fs::path const& folder)
{
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        struct stat info { };
        VK_FUZZ_CHECK(::lstat(it->path().c_str(), &info) == 0);
        VK_FUZZ_CHECK(S_ISREG(info.st_mode) || S_ISDIR(info.st_mode));
        VK_FUZZ_CHECK((info.st_mode & 077) == 0);
    }
}

} // namespace

VK_FUZZ_TARGET(tar_unpack)
{
    if (size == 0)
        return 0;
    auto const rest = fuzz::as_text(data + 1, size - 1);
    std::vector<std::uint8_t> archive
        = data[0] == 0 ? std::vector<std::uint8_t>(rest.begin(), rest.end()) : fuzz::gzip_bytes(rest);

    auto const destination = scratch() / "out";
    // Small limits keep each run quick; the limit checks themselves are part of what is tried.
    engine::ArchiveLimits const limits { .max_files = 64,
                                         .max_content_bytes = 1 << 20,
                                         .max_stream_bytes = 4 << 20,
                                         .max_archive_bytes = 1 << 20 };
    (void)engine::unpack_profile_archive(archive, destination, limits);
    check_tree(scratch());
    // Only the destination may have been created inside the scratch folder.
    for (auto const& entry : fs::directory_iterator(scratch()))
        VK_FUZZ_CHECK(entry.path() == destination);
    VK_FUZZ_CHECK(core::remove_tree(destination));
    return 0;
}
