// The unpacker: verifies every entry of an archive and writes it below the destination folder.

#include "gzip.hpp"

#include <vk/engine/profile_archive.hpp>
#include <vk/engine/tar.hpp>

#include <vk/core/result.hpp>

#include <vk/core/files.hpp>
#include <vk/core/utf8.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace vk::engine {

namespace {

using core::UniqueFd;

std::string text(std::string_view message) { return std::string(message); }
// Takes the error number as an argument: pass errno straight after the failed call, before another
// call can change it.
std::unexpected<std::string> system_failure(int error) { return std::unexpected(core::io_error_text(error)); }

// Creates folders (0700) and files (0600, always new) below the destination. Folders are entered
// by descriptor without following links, so nothing is ever written outside the destination even
// if a link appears inside it. The last parent folder stays open: entries come in path order, so
// neighbours mostly share it.
class TreeWriter {
public:
    // Touches nothing on disk. The root is opened or created by the first create_file, so an
    // archive without entries creates no destination folder.
    explicit TreeWriter(std::filesystem::path root) : m_root(std::move(root)) { }

    MessageResult<UniqueFd> create_file(std::string_view path)
    {
        // Splits at the last slash: "a/b/c.txt" gives parent "a/b" and name "c.txt". Without a
        // slash the parent is empty and the file goes directly into the root.
        auto const slash = path.rfind('/');
        auto const parent = slash == std::string_view::npos ? std::string_view {} : path.substr(0, slash);
        auto const name = std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
        auto folder = open_parent(parent);
        if (!folder)
            return std::unexpected(folder.error());
        // O_EXCL makes an existing file or link an error, so unpacking over an earlier result
        // fails instead of replacing files.
        int const fd = ::openat(*folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            return system_failure(errno);
        return UniqueFd(fd);
    }

private:
    MessageResult<> open_root()
    {
        if (m_root_fd.valid())
            return {};
        int fd = ::open(m_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // Only a missing folder leads to creation; other errors, such as denied access, are
        // returned as they are.
        if (fd < 0 && errno == ENOENT) {
            std::filesystem::path partial;
            for (auto const& component : m_root) {
                partial /= component;
                // Creates one level at a time: for "/x/y" it tries "/", "/x" and "/x/y". EEXIST is
                // the normal answer for levels already there, and the open below fails if the last
                // one is not a folder.
                if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
                    return system_failure(errno);
            }
            fd = ::open(m_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        }
        if (fd < 0)
            return system_failure(errno);
        m_root_fd.reset(fd);
        return {};
    }

    // The returned descriptor stays owned by this object and may be closed by the next call with
    // another parent, so callers must not close or keep it.
    MessageResult<int> open_parent(std::string_view parent)
    {
        if (auto opened = open_root(); !opened)
            return std::unexpected(opened.error());
        if (parent.empty())
            return m_root_fd.get();
        if (m_parent_fd.valid() && parent == m_parent)
            return m_parent_fd.get();
        // Dropped before the walk. If the walk fails, m_parent still holds the old name, but the
        // cache test above sees no valid descriptor and walks again.
        m_parent_fd.reset();
        UniqueFd current;
        std::size_t start = 0;
        // For "a/b" start is 0, then 2, then 4, which is past the size of 3 and ends the loop.
        while (start <= parent.size()) {
            auto end = parent.find('/', start);
            if (end == std::string_view::npos)
                end = parent.size();
            std::string const component(parent.substr(start, end - start));
            int const at = current.valid() ? current.get() : m_root_fd.get();
            if (::mkdirat(at, component.c_str(), 0700) != 0 && errno != EEXIST)
                return system_failure(errno);
            // mkdirat also reports EEXIST for a file or a link. This open is what decides: it
            // fails unless the component is a real folder.
            int const fd = ::openat(at, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0)
                return system_failure(errno);
            // Done only now, because `at` may be the descriptor that current held until this
            // point.
            current.reset(fd);
            start = end + 1;
        }
        m_parent = std::string(parent);
        m_parent_fd = std::move(current);
        return m_parent_fd.get();
    }

    std::filesystem::path m_root;
    UniqueFd m_root_fd;
    std::string m_parent;
    UniqueFd m_parent_fd;
};

} // namespace

// Writes entries while it is still checking the archive and removes nothing on failure. After an
// error the destination can hold complete files and a partial one, so the caller must not treat it
// as a finished profile.
MessageResult<> unpack_profile_archive(
    std::span<std::uint8_t const> archive, std::filesystem::path const& destination, ArchiveLimits const& limits)
{
    if (archive.empty() || archive.size() > limits.max_archive_bytes)
        return std::unexpected(text(archive_messages::archive_size_invalid));

    detail::GzipSource gzip(archive);
    // One byte past the bound tells a stream that reaches it from one that passes it.
    detail::LimitSource limited(gzip, limits.max_stream_bytes + 1);
    tar::Reader reader(limited);
    TreeWriter tree(destination);
    std::vector<std::uint8_t> buffer(128 * 1024);

    std::size_t count = 0;
    // Starts empty, so the ordering test below also refuses an empty name.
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
        // Only plain files are taken; tar marks them with '0' or, in old archives, a zero byte.
        // Folder entries are refused too, as TreeWriter makes the folders from the paths. With
        // max_files at 2, the third entry arrives with count 2 and fails.
        if (count >= limits.max_files || !regular || !is_valid_archive_path(entry.path))
            return std::unexpected(text(archive_messages::entry_invalid));
        // Strictly ascending names: no path can repeat or be overwritten later in the archive.
        if (!(entry.path > previous))
            return std::unexpected(text(archive_messages::entry_invalid));
        // Written as a subtraction so that the sum cannot overflow, and the first test keeps the
        // subtraction from wrapping. With a limit of 100 and 70 used, a size of 40 fails because
        // 70 is more than 60.
        if (entry.size > limits.max_content_bytes || total > limits.max_content_bytes - entry.size)
            return std::unexpected(text(archive_messages::content_too_large));
        total += entry.size;
        // The parent is empty when, for example, the destination is an empty path and the name has
        // no slash.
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
            std::string_view const content(reinterpret_cast<char const*>(buffer.data()), *n);
            if (auto written = core::write_all(file->get(), content); !written)
                return std::unexpected(written.error().message);
            copied += *n;
        }
        // Closed by hand and not left to the destructor, because a write error may only show up at
        // close.
        if (file->close() != 0)
            return system_failure(errno);
        if (copied != entry.size)
            return std::unexpected(text(archive_messages::size_mismatch));
        // A copy, since the entry belongs to this round's result and is gone in the next.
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
    // The bound has one spare byte. With max_stream_bytes at 10 the source allows 11: a stream of
    // 10 leaves one over, and one of 11 uses it up and is refused.
    if (limited.used_up())
        return std::unexpected(text(archive_messages::decompressed_too_large));
    return {};
}

} // namespace vk::engine
