// The unpacker: verifies every entry of an archive and writes it below the destination folder.

#include "gzip.hpp"
#include "tree_writer.hpp"

#include <vk/engine/profile_sync/profile_archive.hpp>
#include <vk/engine/profile_sync/tar.hpp>

#include <vk/core/result.hpp>

#include <vk/core/files.hpp>
#include <vk/core/utf8.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace vk::engine {

namespace {


std::string text(std::string_view message) { return std::string(message); }
std::unexpected<std::string> system_failure(int error) { return std::unexpected(core::io_error_text(error)); }

} // namespace

MessageResult<> unpack_profile_archive(
    std::span<std::uint8_t const> archive, std::filesystem::path const& destination, ArchiveLimits const& limits)
{
    if (archive.empty() || archive.size() > limits.max_archive_bytes)
        return std::unexpected(text(archive_messages::archive_size_invalid));

    detail::GzipSource gzip(archive);
    // One byte past the bound tells a stream that reaches it from one that passes it.
    detail::LimitSource limited(gzip, limits.max_stream_bytes + 1);
    tar::Reader reader(limited);
    detail::TreeWriter tree(destination);
    std::vector<std::uint8_t> buffer(128 * 1024);

    std::size_t count = 0;
    std::string previous;
    std::uint64_t total = 0;
    for (;;) {
        auto next = reader.next();
        if (!next)
            return std::unexpected(next.error());
        if (!*next)
            break;
        auto const& entry = **next;
        if (!core::is_valid_utf8(entry.path))
            return std::unexpected(text(archive_messages::path_not_text));
        bool const regular = entry.type == '0' || entry.type == '\0';
        if (count >= limits.max_files || !regular || !is_valid_archive_path(entry.path))
            return std::unexpected(text(archive_messages::entry_invalid));
        // Strictly ascending names: no path can repeat or be overwritten later in the archive.
        if (!(entry.path > previous))
            return std::unexpected(text(archive_messages::entry_invalid));
        if (entry.size > limits.max_content_bytes || total > limits.max_content_bytes - entry.size)
            return std::unexpected(text(archive_messages::content_too_large));
        total += entry.size;
        if ((destination / entry.path).parent_path().empty())
            return std::unexpected(text(archive_messages::path_invalid));

        auto file = tree.create_file(entry.path);
        if (!file)
            return std::unexpected(file.error());
        std::uint64_t copied = 0;
        for (;;) {
            auto n = reader.read_content(buffer);
            if (!n)
                return std::unexpected(n.error());
            if (*n == 0)
                break;
            if (auto written = detail::write_all(file->get(), std::span(buffer).first(*n)); !written)
                return written;
            copied += *n;
        }
        if (file->close() != 0)
            return system_failure(errno);
        if (copied != entry.size)
            return std::unexpected(text(archive_messages::size_mismatch));
        previous = entry.path;
        ++count;
    }

    // The rest of the stream is read so that a stream passing the bound is noticed even after
    // the end blocks.
    for (;;) {
        auto n = limited.read(buffer);
        if (!n)
            return std::unexpected(n.error());
        if (*n == 0)
            break;
    }
    if (limited.used_up())
        return std::unexpected(text(archive_messages::decompressed_too_large));
    return {};
}

} // namespace vk::engine
