// Our side of archive_bench as a process of its own, linked with the engine only, so its time and
// memory are what packing or unpacking a profile costs a program.
//
// Usage: archive_driver --driver-pack <profile folder> <archive file>
//        archive_driver --driver-unpack <archive file> <destination folder>

#include <vk/core/files.hpp>
#include <vk/engine/profile_sync/profile_archive.hpp>

#include <cstdio>
#include <fstream>
#include <span>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 4)
        return 2;
    std::string const mode = argv[1];
    if (mode == "--driver-pack") {
        auto archive = vk::engine::pack_profile_archive(argv[2]);
        if (!archive) {
            std::fprintf(stderr, "archive_driver: pack: %s\n", archive.error().c_str());
            return 1;
        }
        std::ofstream(argv[3], std::ios::binary)
            .write(reinterpret_cast<char const*>(archive->data()), static_cast<std::streamsize>(archive->size()));
        return 0;
    }
    if (mode == "--driver-unpack") {
        // Mapped, not copied: the archive is read in place, as bytes already in memory would be.
        auto mapped = vk::core::MappedFile::open(argv[2]);
        if (!mapped)
            return 1;
        auto const bytes = mapped->bytes();
        auto unpacked = vk::engine::unpack_profile_archive(
            std::span(reinterpret_cast<std::uint8_t const*>(bytes.data()), bytes.size()), argv[3]);
        if (!unpacked) {
            std::fprintf(stderr, "archive_driver: unpack: %s\n", unpacked.error().c_str());
            return 1;
        }
        return 0;
    }
    return 2;
}
