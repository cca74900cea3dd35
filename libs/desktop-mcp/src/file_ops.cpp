/*
 * Small POSIX helpers that create private folders, read a file up to a size limit and write a
 * whole buffer to a descriptor. They report failures as core results built from errno. Reads and
 * writes loop because one system call may be interrupted or move fewer bytes than asked.
 */
#include "file_ops.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vk::mcp::detail {

core::Result<void> create_private_dirs(std::filesystem::path const& folder)
{
    std::filesystem::path partial;
    for (auto const& part : folder) {
        // For "/a/b" the path grows from "/" to "/a" to "/a/b"; the root is skipped because it
        // need not be created.
        partial /= part;
        if (partial == partial.root_path())
            continue;
        // EEXIST is also what mkdir gives for a plain file of that name, so the stat below has to
        // confirm that the final path is a folder.
        if (::mkdir(partial.c_str(), 0700) == 0 || errno == EEXIST)
            continue;
        return std::unexpected(core::from_errno("cannot create folder " + partial.string(), errno));
    }
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0)
        return std::unexpected(core::from_errno("cannot create folder " + folder.string(), errno));
    if (!S_ISDIR(info.st_mode))
        return core::fail(core::ErrorKind::Io, "cannot create folder " + folder.string() + ": not a folder");
    return {};
}

core::Result<std::string> read_small_file(std::filesystem::path const& path, std::size_t max_bytes)
{
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        // Saved at once, since building the message could change errno.
        int const error = errno;
        if (error == ENOENT || error == ENOTDIR)
            return core::fail(core::ErrorKind::NotFound, "cannot read " + path.string() + ": " + core::io_error_text(error));
        return std::unexpected(core::from_errno("cannot read " + path.string(), error));
    }
    std::string text;
    struct stat info {};
    // The lambda lets each early return inside it still reach the single close() below.
    auto result = [&]() -> core::Result<void> {
        // Checks the opened descriptor rather than the path, so the file tested is the one being
        // read.
        if (::fstat(fd, &info) != 0)
            return std::unexpected(core::from_errno("cannot read " + path.string(), errno));
        if (!S_ISREG(info.st_mode))
            return core::fail(core::ErrorKind::Unsafe, "cannot read " + path.string() + ": not a regular file");
        char buffer[8192];
        for (;;) {
            ssize_t const n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return std::unexpected(core::from_errno("cannot read " + path.string(), errno));
            if (n == 0)
                return {};
            // Tested before appending, so text does not grow past max_bytes. A file of exactly
            // max_bytes passes, and one that grows during the read is still stopped.
            if (text.size() + static_cast<std::size_t>(n) > max_bytes)
                return core::fail(core::ErrorKind::TooLarge,
                                  path.string() + " is larger than " + std::to_string(max_bytes) + " bytes");
            text.append(buffer, static_cast<std::size_t>(n));
        }
    }();
    ::close(fd);
    if (!result)
        return std::unexpected(result.error());
    return text;
}

core::Result<void> write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t const n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::unexpected(core::from_errno("write", errno));
        if (n == 0)
            return core::fail(core::ErrorKind::Io, "failed to write whole buffer");
        // After 4 of 10 bytes are written, the next round offers the remaining 6.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

} // namespace vk::mcp::detail
