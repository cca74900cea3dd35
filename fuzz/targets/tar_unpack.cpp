// The profile unpack (gzip, tar reader, path rule, file creation) into a private temporary folder:
// nothing may be written outside it and nothing but plain folders and files inside it.
// An archive it accepts was read to its end: its tar stream holds, at the block boundary after its
// last entry's content and padding, the two zero blocks that end it, so nothing was cut off.
// Input layout: a first byte of 0 takes the rest as the gzip archive itself; anything else takes
// the rest as tar bytes and compresses them first, so the fuzzer reaches the tar reader directly.

#include "../fuzz_target.hpp"

#include "profile_sync/gzip.hpp"

#include <vk/core/files.hpp>
#include <vk/engine/profile_sync/profile_archive.hpp>
#include <vk/engine/profile_sync/tar.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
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

// Bytes in memory, with how far they have been read.
class TextSource final : public engine::tar::Source {
public:
    explicit TextSource(std::string_view text) : m_text(text) { }
    [[nodiscard]] engine::MessageResult<std::size_t> read(std::span<std::uint8_t> buffer) override
    {
        auto const n = std::min(buffer.size(), m_text.size() - m_position);
        std::memcpy(buffer.data(), m_text.data() + m_position, n);
        m_position += n;
        return n;
    }
    [[nodiscard]] std::size_t position() const { return m_position; }

private:
    std::string_view m_text;
    std::size_t m_position = 0;
};

// The tar stream, as `gzip -d` gives it.
std::string inflate(std::vector<std::uint8_t> const& archive, std::uint64_t max_stream_bytes)
{
    engine::detail::GzipSource gzip(archive);
    std::string stream;
    std::array<std::uint8_t, 65536> buffer;
    for (;;) {
        auto n = gzip.read(buffer);
        VK_FUZZ_CHECK(n);
        if (*n == 0)
            return stream;
        stream.append(reinterpret_cast<char const*>(buffer.data()), *n);
        VK_FUZZ_CHECK(stream.size() <= max_stream_bytes);
    }
}

// Each entry's header ends where the reader stands when it hands the entry over; its content and
// padding follow; after the last, two zero blocks.
void check_end_blocks(std::string_view stream)
{
    constexpr std::size_t block = engine::tar::block_size;
    TextSource source(stream);
    engine::tar::Reader reader(source);
    std::uint64_t entries_end = 0;
    for (;;) {
        auto next = reader.next();
        VK_FUZZ_CHECK(next);
        if (!*next)
            break;
        entries_end = source.position() + ((*next)->size + block - 1) / block * block;
    }
    VK_FUZZ_CHECK(stream.size() >= entries_end + 2 * block);
    auto const end_blocks = stream.substr(static_cast<std::size_t>(entries_end), 2 * block);
    VK_FUZZ_CHECK(std::all_of(end_blocks.begin(), end_blocks.end(), [](char c) { return c == 0; }));
    VK_FUZZ_CHECK(source.position() == entries_end + 2 * block);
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
    if (engine::unpack_profile_archive(archive, destination, limits))
        check_end_blocks(inflate(archive, limits.max_stream_bytes));
    check_tree(scratch());
    // Only the destination may have been created inside the scratch folder.
    for (auto const& entry : fs::directory_iterator(scratch()))
        VK_FUZZ_CHECK(entry.path() == destination);
    VK_FUZZ_CHECK(core::remove_tree(destination));
    return 0;
}
