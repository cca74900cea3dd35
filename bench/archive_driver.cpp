// Our side of archive_bench as a process of its own, linked with the engine only, so its time and
// memory are what packing or unpacking a profile costs a program.
//
// Usage: archive_driver --driver-pack <profile folder> <archive file>
//        archive_driver --driver-unpack <archive file> <destination folder>
//        archive_driver --driver-deflate <tar file> <archive file>
// The last is the pack's floor: the pack's own tar stream, already in memory, through the pack's
// deflate alone, so the same archive bytes with no walk, no file reads and no tar headers to make.

#include "profile_sync/gzip.hpp"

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
    if (mode == "--driver-deflate") {
        auto mapped = vk::core::MappedFile::open(argv[2]);
        if (!mapped)
            return 1;
        auto const bytes = mapped->bytes();
        vk::engine::detail::VectorSink output;
        output.reserve(bytes.size());
        vk::engine::detail::GzipSink gzip(output, vk::engine::archive_limits::gzip_level);
        if (!gzip.write(std::span(reinterpret_cast<std::uint8_t const*>(bytes.data()), bytes.size())) || !gzip.finish())
            return 1;
        std::ofstream(argv[3], std::ios::binary)
            .write(reinterpret_cast<char const*>(output.bytes().data()), static_cast<std::streamsize>(output.bytes().size()));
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
