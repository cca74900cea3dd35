#include <vk/core/files.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace vk::core {

namespace {

namespace limits {
// Each level of a tree being removed holds one open descriptor; this bound keeps a hostile or
// corrupt tree from exhausting them (or the stack).
constexpr int remove_tree_depth = 256;
constexpr int temp_name_attempts = 16;
// Keeps ".<name>.tmp-<16 hex>" within NAME_MAX (255).
constexpr std::size_t temp_name_stem = 200;
} // namespace limits

// Removes a file by name relative to a folder unless dismissed: the temporary file of a failed
// replacement must not stay behind.
class UnlinkGuard {
public:
    UnlinkGuard(int dir, std::string name)
        : m_dir(dir)
        , m_name(std::move(name))
    {
    }
    UnlinkGuard(UnlinkGuard const&) = delete;
    UnlinkGuard& operator=(UnlinkGuard const&) = delete;
    ~UnlinkGuard()
    {
        if (m_armed)
            ::unlinkat(m_dir, m_name.c_str(), 0);
    }
    void dismiss() { m_armed = false; }

private:
    int m_dir;
    std::string m_name;
    bool m_armed { true };
};

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// A replacement's temporary file is this prefix and random_suffix().
std::string temp_name_prefix(std::string const& name)
{
    // Not assign("."): g++ 12 at -O2 reports a false -Wstringop-overflow on it.
    std::string prefix(1, '.');
    return prefix.append(name, 0, limits::temp_name_stem).append(".tmp-");
}

Result<std::string> random_suffix()
{
    std::uint64_t value = 0;
    if (::getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value))
        return std::unexpected(from_errno("cannot read random bytes", errno));
    static constexpr char digits[] = "0123456789abcdef";
    std::string text(16, '0');
    for (auto& c : text) {
        c = digits[value & 0xf];
        value >>= 4;
    }
    return text;
}

std::string join(std::string const& folder, char const* name)
{
    if (folder.empty() || folder.back() == '/')
        return folder + name;
    return folder + "/" + name;
}

Result<void> remove_entry(int dir, char const* name, std::string const& shown, int depth);

// Empties an open folder. Entries are removed while the folder is being read, which POSIX leaves
// open whether readdir still returns every entry; passes repeat until one finds nothing.
Result<void> remove_children(UniqueFd folder, std::string const& shown, int depth)
{
    std::unique_ptr<DIR, DirCloser> stream { ::fdopendir(folder.get()) };
    if (!stream)
        return std::unexpected(from_errno("cannot read folder " + shown, errno));
    (void)folder.release(); // owned by the stream now
    int const fd = ::dirfd(stream.get());
    for (;;) {
        bool found = false;
        ::rewinddir(stream.get());
        for (;;) {
            errno = 0;
            dirent const* entry = ::readdir(stream.get());
            if (!entry) {
                if (errno != 0)
                    return std::unexpected(from_errno("cannot read folder " + shown, errno));
                break;
            }
            std::string_view const name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            found = true;
            std::string const child = join(shown, entry->d_name);
            if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) {
                if (::unlinkat(fd, entry->d_name, 0) == 0 || errno == ENOENT)
                    continue;
                // EISDIR: replaced by a folder since it was listed; take the careful path below.
                if (errno != EISDIR)
                    return std::unexpected(from_errno("cannot remove " + child, errno));
            }
            VK_TRY(remove_entry(fd, entry->d_name, child, depth + 1));
        }
        if (!found)
            return {};
    }
}

Result<void> remove_entry(int dir, char const* name, std::string const& shown, int depth)
{
    // O_NOFOLLOW with O_DIRECTORY opens only a real folder: a link, even one to a folder, fails
    // and is unlinked as a link. O_NONBLOCK keeps a FIFO from blocking the open.
    int const fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT)
            return {};
        if (errno != ENOTDIR && errno != ELOOP)
            return std::unexpected(from_errno("cannot open " + shown, errno));
        if (::unlinkat(dir, name, 0) == 0 || errno == ENOENT)
            return {};
        return std::unexpected(from_errno("cannot remove " + shown, errno));
    }
    if (depth >= limits::remove_tree_depth) {
        ::close(fd);
        return fail(ErrorKind::TooLarge,
            "cannot remove " + shown + ": more than " + std::to_string(limits::remove_tree_depth) + " nested folders");
    }
    VK_TRY(remove_children(UniqueFd(fd), shown, depth));
    if (::unlinkat(dir, name, AT_REMOVEDIR) == 0 || errno == ENOENT)
        return {};
    return std::unexpected(from_errno("cannot remove folder " + shown, errno));
}

Result<void> make_private_folder(std::string const& path)
{
    if (::mkdir(path.c_str(), 0700) == 0) {
        // The umask may have taken owner bits away; set the mode through a descriptor so a link
        // swapped in meanwhile is not followed.
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd || ::fchmod(fd.get(), 0700) != 0)
            return std::unexpected(from_errno("cannot set the mode of folder " + path, errno));
        return {};
    }
    int const error = errno;
    struct stat info { };
    if (error == EEXIST && ::stat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode))
            return {};
        return fail(ErrorKind::InvalidInput, "cannot create folder " + path + ": a file is in the way");
    }
    return std::unexpected(from_errno("cannot create folder " + path, error));
}

bool is_dot_component(std::string_view component)
{
    return component == "." || component == "..";
}

// A file's name and the folder it lies in, opened. `what` begins the refusal of a path that names
// no file ("cannot replace").
struct FileInFolder {
    std::string name;
    std::filesystem::path folder;
    UniqueFd fd;
};

Result<FileInFolder> open_folder_of(std::filesystem::path const& path, std::string_view what)
{
    FileInFolder file { path.filename().native(), path.parent_path(), {} };
    if (file.name.empty() || is_dot_component(file.name))
        return fail(ErrorKind::InvalidInput, std::string(what) + " " + path.native() + ": not a file path");
    if (file.folder.empty())
        file.folder = ".";
    file.fd.reset(::open(file.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!file.fd)
        return std::unexpected(from_errno("cannot open folder " + file.folder.native(), errno));
    return file;
}

} // namespace

Result<void> write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t const n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(ErrorKind::Io, io_error_text(errno));
        if (n == 0)
            return fail(ErrorKind::Io, "failed to write whole buffer");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<void> write_all(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline)
{
    while (!bytes.empty()) {
        ssize_t const n = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            return fail(ErrorKind::Io, n == 0 ? std::string("failed to write whole buffer") : io_error_text(errno));
        if (auto ready = wait_ready(fd, POLLOUT, deadline); !ready)
            return std::unexpected(ready.error().kind == ErrorKind::Timeout
                    ? Error { ErrorKind::Timeout, "write timed out" }
                    : ready.error());
    }
    return {};
}

Result<short> wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        auto const left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return fail(ErrorKind::Timeout, "wait timed out");
        pollfd ready { fd, events, 0 };
        int const polled = ::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)));
        if (polled > 0)
            return ready.revents;
        if (polled < 0 && errno != EINTR)
            return fail(ErrorKind::Io, io_error_text(errno));
    }
}

Result<MappedFile> MappedFile::map(int fd)
{
    struct stat status { };
    if (::fstat(fd, &status) != 0)
        return std::unexpected(from_errno("cannot read the file's size", errno));
    auto const size = static_cast<std::size_t>(status.st_size);
    if (size == 0)
        return MappedFile(); // mmap refuses an empty length; an empty file maps to no bytes
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (data == MAP_FAILED)
        return std::unexpected(from_errno("cannot map the file", errno));
    // The readers of a mapping go through it once from start to end.
    ::madvise(data, size, MADV_SEQUENTIAL);
    return MappedFile(data, size);
}

Result<MappedFile> MappedFile::open(std::filesystem::path const& path)
{
    // Failures read as read_file's do.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        if (errno == ENOENT)
            return fail(ErrorKind::NotFound, "cannot open " + path.string() + ": no such file");
        return std::unexpected(from_errno("cannot open " + path.string(), errno));
    }
    struct stat info { };
    if (::fstat(fd.get(), &info) == 0 && S_ISDIR(info.st_mode))
        return fail(ErrorKind::InvalidInput, "cannot read " + path.string() + ": it is a folder");
    return map(fd.get());
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr))
    , m_size(std::exchange(other.m_size, 0))
{
}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept
{
    if (this != &other) {
        if (m_data)
            ::munmap(m_data, m_size);
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
    }
    return *this;
}

MappedFile::~MappedFile()
{
    if (m_data)
        ::munmap(m_data, m_size);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept
{
    if (this != &other)
        reset(other.release());
    return *this;
}

int UniqueFd::release() noexcept
{
    return std::exchange(m_fd, -1);
}

int UniqueFd::close() noexcept
{
    int const fd = release();
    return fd >= 0 ? ::close(fd) : 0;
}

void UniqueFd::reset(int fd) noexcept
{
    // close() may fail with EINTR, but the descriptor is released anyway on Linux; never retry.
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

Result<void> replace_file_atomically(std::filesystem::path const& path, std::string_view bytes, unsigned mode,
                                     ReplaceFault const& fault)
{
    auto const injected = [&](ReplaceStep step) -> std::optional<int> { return fault ? fault(step) : std::nullopt; };
    std::string const shown = path.native();
    auto const [name, parent, dir] = VK_TRY(open_folder_of(path, "cannot replace"));

    // A fresh random name created with O_EXCL: an existing file or link at that name (planted or
    // left over) is never opened or written through.
    std::string temp_name;
    UniqueFd file;
    if (auto error = injected(ReplaceStep::Create))
        return std::unexpected(from_errno("cannot create a temporary file beside " + shown, *error));
    for (int attempt = 1;; ++attempt) {
        auto suffix = VK_TRY(random_suffix());
        temp_name = temp_name_prefix(name).append(suffix);
        file.reset(::openat(dir.get(), temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (file)
            break;
        if (errno != EEXIST || attempt == limits::temp_name_attempts)
            return std::unexpected(from_errno("cannot create a temporary file beside " + shown, errno));
    }
    UnlinkGuard guard(dir.get(), temp_name);
    std::string const temp_shown = join(parent.native(), temp_name.c_str());

    if (::fchmod(file.get(), static_cast<mode_t>(mode & 0777)) != 0)
        return std::unexpected(from_errno("cannot set the mode of " + temp_shown, errno));
    if (auto error = injected(ReplaceStep::Write))
        return std::unexpected(from_errno("cannot write " + temp_shown, *error));
    if (auto written = write_all(file.get(), bytes); !written)
        return fail(written.error().kind, "cannot write " + temp_shown + ": " + written.error().message);
    // Without the flush a crash soon after the rename can leave an empty file under the old name.
    if (auto error = injected(ReplaceStep::Flush))
        return std::unexpected(from_errno("cannot flush " + temp_shown, *error));
    if (::fsync(file.get()) != 0)
        return std::unexpected(from_errno("cannot flush " + temp_shown, errno));
    if (::close(file.release()) != 0)
        return std::unexpected(from_errno("cannot close " + temp_shown, errno));
    if (auto error = injected(ReplaceStep::Rename))
        return std::unexpected(from_errno("cannot replace " + shown, *error));
    if (::renameat(dir.get(), temp_name.c_str(), dir.get(), name.c_str()) != 0)
        return std::unexpected(from_errno("cannot replace " + shown, errno));
    guard.dismiss();
    // Makes the rename itself durable. Best effort: the new contents are already in place, and
    // some file systems refuse fsync on a folder.
    (void)::fsync(dir.get());
    return {};
}

Result<void> remove_replacement_leftovers(std::filesystem::path const& path)
{
    auto [name, parent, folder] = VK_TRY(open_folder_of(path, "cannot clean up beside"));
    std::unique_ptr<DIR, DirCloser> stream { ::fdopendir(folder.get()) };
    if (!stream)
        return std::unexpected(from_errno("cannot read folder " + parent.native(), errno));
    (void)folder.release(); // owned by the stream now
    std::string const prefix = temp_name_prefix(name);
    std::vector<std::string> leftovers;
    for (;;) {
        errno = 0;
        dirent const* entry = ::readdir(stream.get());
        if (!entry) {
            if (errno != 0)
                return std::unexpected(from_errno("cannot read folder " + parent.native(), errno));
            break;
        }
        std::string_view const entry_name = entry->d_name;
        if (entry_name.starts_with(prefix) && entry_name.size() == prefix.size() + 16)
            leftovers.emplace_back(entry_name);
    }
    // Collected first: removing entries while the folder is read may make readdir skip some.
    for (auto const& leftover : leftovers) {
        // Never a folder: a replacement only ever creates a file under such a name.
        if (::unlinkat(::dirfd(stream.get()), leftover.c_str(), 0) != 0 && errno != ENOENT && errno != EISDIR)
            return std::unexpected(from_errno("cannot remove " + join(parent.native(), leftover.c_str()), errno));
    }
    return {};
}

Result<void> write_private_file(std::filesystem::path const& path, std::string_view bytes, FileSync sync)
{
    std::string const& shown = path.native();
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    if (!file)
        return std::unexpected(from_errno("cannot write " + shown, errno));
    // An existing file keeps its old mode through O_CREAT; it may be open to others.
    if (::fchmod(file.get(), 0600) != 0)
        return std::unexpected(from_errno("cannot set the mode of " + shown, errno));
    if (auto written = write_all(file.get(), bytes); !written)
        return fail(written.error().kind, "cannot write " + shown + ": " + written.error().message);
    if (sync == FileSync::ToDisk && ::fsync(file.get()) != 0)
        return std::unexpected(from_errno("cannot flush " + shown, errno));
    if (file.close() != 0)
        return std::unexpected(from_errno("cannot close " + shown, errno));
    return {};
}

Result<void> create_private_dir(std::filesystem::path const& path)
{
    std::string const& text = path.native();
    if (text.empty())
        return fail(ErrorKind::InvalidInput, "cannot create a folder with an empty path");
    // Every prefix that ends a component, from the top: "/a/b" makes "/a" then "/a/b".
    for (std::size_t end = 1; end <= text.size(); ++end) {
        bool const ends_component = end == text.size() || text[end] == '/';
        if (!ends_component || text[end - 1] == '/')
            continue;
        VK_TRY(make_private_folder(text.substr(0, end)));
    }
    return {};
}

Result<void> remove_tree(std::filesystem::path const& path)
{
    std::string text = path.native();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    auto const slash = text.rfind('/');
    std::string const name = slash == std::string::npos ? text : text.substr(slash + 1);
    if (name.empty() || is_dot_component(name))
        return fail(ErrorKind::InvalidInput, "refusing to remove " + path.native());
    std::string const parent = slash == std::string::npos ? "." : slash == 0 ? "/" : text.substr(0, slash);

    // Links above the last component are the caller's choice of path and are followed; only the
    // last component and everything below it are opened without following links.
    UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        if (errno == ENOENT)
            return {};
        return std::unexpected(from_errno("cannot open folder " + parent, errno));
    }
    return remove_entry(dir.get(), name.c_str(), text, 0);
}

Result<std::string> read_file(std::filesystem::path const& path, std::size_t max_bytes, FinalLink final_link)
{
    std::string const& shown = path.native();
    bool const careful = final_link == FinalLink::Refuse;
    // O_NONBLOCK keeps a FIFO planted at the name from blocking the open; it changes nothing for
    // the regular file the careful reader insists on.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | (careful ? O_NOFOLLOW | O_NONBLOCK : 0)));
    if (!fd) {
        if (errno == ENOENT)
            return fail(ErrorKind::NotFound, "cannot open " + shown + ": no such file");
        if (careful && errno == ELOOP)
            return fail(ErrorKind::Unsafe, "cannot read " + shown + ": it is a symbolic link");
        return std::unexpected(from_errno("cannot open " + shown, errno));
    }
    struct stat info { };
    if (::fstat(fd.get(), &info) != 0)
        return std::unexpected(from_errno("cannot inspect " + shown, errno));
    if (S_ISDIR(info.st_mode))
        return fail(ErrorKind::InvalidInput, "cannot read " + shown + ": it is a folder");
    if (careful && !S_ISREG(info.st_mode))
        return fail(ErrorKind::Unsafe, "cannot read " + shown + ": not a regular file");
    if (careful && info.st_uid != ::geteuid())
        return fail(ErrorKind::Unsafe, "cannot read " + shown + ": not owned by the current user");
    auto const too_large = [&] {
        return fail(
            ErrorKind::TooLarge, "cannot read " + shown + ": larger than " + std::to_string(max_bytes) + " bytes");
    };
    auto const known_size = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
    if (known_size > max_bytes)
        return too_large();

    auto read_some = [&](char* buffer, std::size_t size) -> Result<std::size_t> {
        for (;;) {
            ssize_t const n = ::read(fd.get(), buffer, size);
            if (n >= 0)
                return static_cast<std::size_t>(n);
            if (errno != EINTR)
                return std::unexpected(from_errno("cannot read " + shown, errno));
        }
    };

    // The reported size is read in place; anything beyond it (a growing file, or /proc files that
    // report 0) is read in chunks, each checked against the limit before it is kept.
    std::string data(static_cast<std::size_t>(known_size), '\0');
    std::size_t used = 0;
    while (used < data.size()) {
        std::size_t const n = VK_TRY(read_some(data.data() + used, data.size() - used));
        if (n == 0) {
            data.resize(used);
            return data;
        }
        used += n;
    }
    char chunk[16384];
    for (;;) {
        std::size_t const n = VK_TRY(read_some(chunk, sizeof chunk));
        if (n == 0)
            return data;
        if (n > max_bytes - data.size())
            return too_large();
        data.append(chunk, n);
    }
}

bool is_normalised_absolute(std::string_view path)
{
    if (path == "/")
        return true;
    if (path.empty() || path.front() != '/' || path.back() == '/')
        return false;
    std::string_view rest = path.substr(1);
    for (;;) {
        auto const slash = rest.find('/');
        std::string_view const component = rest.substr(0, slash);
        if (component.empty() || is_dot_component(component) || component.find('\0') != std::string_view::npos)
            return false;
        if (slash == std::string_view::npos)
            return true;
        rest.remove_prefix(slash + 1);
    }
}

bool is_inside(std::string_view path, std::string_view folder)
{
    if (!is_normalised_absolute(path) || !is_normalised_absolute(folder))
        return false;
    if (folder == "/")
        return path != "/";
    return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

bool is_single_component(std::string_view id)
{
    return !id.empty() && !is_dot_component(id) && id.find('/') == std::string_view::npos
        && id.find('\0') == std::string_view::npos;
}

} // namespace vk::core
