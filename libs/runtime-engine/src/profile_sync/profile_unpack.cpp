// The unpacker: verifies every entry of an archive and writes it below the destination folder.

#include "gzip.hpp"

#include <vk/engine/profile_sync/profile_archive.hpp>
#include <vk/engine/profile_sync/tar.hpp>

#include <vk/core/result.hpp>

#include <vk/core/files.hpp>
#include <vk/core/utf8.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vk::engine {

namespace {

using core::UniqueFd;

std::string text(std::string_view message)
{
    return std::string(message);
}
std::unexpected<std::string> system_failure(int error)
{
    return std::unexpected(core::io_error_text(error));
}

// Creates folders (0700) and files (0600, always new) below the destination. Folders are entered
// by descriptor without following links, so nothing is ever written outside the destination even
// if a link appears inside it. The last parent folder stays open: entries come in path order, so
// neighbours mostly share it.
class TreeWriter {
public:
    explicit TreeWriter(std::filesystem::path root)
        : m_root(std::move(root))
    {
    }

    MessageResult<UniqueFd> create_file(std::string_view path)
    {
        auto const slash = path.rfind('/');
        auto const parent = slash == std::string_view::npos ? std::string_view {} : path.substr(0, slash);
        auto const name = std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
        auto folder = open_parent(parent);
        if (!folder)
            return std::unexpected(folder.error());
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
        if (fd < 0 && errno == ENOENT) {
            std::filesystem::path partial;
            for (auto const& component : m_root) {
                partial /= component;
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

    MessageResult<int> open_parent(std::string_view parent)
    {
        if (auto opened = open_root(); !opened)
            return std::unexpected(opened.error());
        if (parent.empty())
            return m_root_fd.get();
        if (m_parent_fd.valid() && parent == m_parent)
            return m_parent_fd.get();
        m_parent_fd.reset();
        UniqueFd current;
        std::size_t start = 0;
        while (start <= parent.size()) {
            auto end = parent.find('/', start);
            if (end == std::string_view::npos)
                end = parent.size();
            std::string const component(parent.substr(start, end - start));
            int const at = current.valid() ? current.get() : m_root_fd.get();
            if (::mkdirat(at, component.c_str(), 0700) != 0 && errno != EEXIST)
                return system_failure(errno);
            int const fd = ::openat(at, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0)
                return system_failure(errno);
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

MessageResult<> write_all(int fd, std::span<std::uint8_t const> bytes)
{
    if (int const error
        = core::write_fully(fd, std::string_view(reinterpret_cast<char const*>(bytes.data()), bytes.size()));
        error != 0)
        return system_failure(error);
    return {};
}

// Creates and fills the files on a thread of its own, in the order handed over, so that inflating
// the next entries overlaps the system calls of the last ones. At most a bounded amount of content
// waits for it. After a failure it does nothing more; drain() reports that failure, which always
// belongs to an entry before the one the reader is at.
class FileWriterThread {
public:
    static constexpr std::size_t chunk_bytes = 64 * 1024;

    explicit FileWriterThread(TreeWriter& tree)
        : m_tree(tree)
        , m_thread([this] { run(); })
    {
    }
    FileWriterThread(FileWriterThread const&) = delete;
    FileWriterThread& operator=(FileWriterThread const&) = delete;
    ~FileWriterThread()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }

    // A buffer of chunk_bytes to fill, reused from written chunks where possible.
    std::vector<std::uint8_t> take_buffer()
    {
        std::lock_guard lock(m_mutex);
        if (m_spare.empty())
            return std::vector<std::uint8_t>(chunk_bytes);
        auto buffer = std::move(m_spare.back());
        m_spare.pop_back();
        buffer.resize(chunk_bytes);
        return buffer;
    }

    void open(std::string path) { add({ Kind::Open, std::move(path), {} }); }
    void write(std::vector<std::uint8_t> bytes) { add({ Kind::Data, {}, std::move(bytes) }); }
    void close() { add({ Kind::Close, {}, {} }); }

    MessageResult<> drain()
    {
        publish();
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_queue.empty() && !m_busy; });
        if (m_error)
            return std::unexpected(*m_error);
        return {};
    }

private:
    enum class Kind : std::uint8_t { Open, Data, Close };
    struct Command {
        Kind kind;
        std::string path;
        std::vector<std::uint8_t> bytes;
    };
    // Commands go over in batches, so small files do not cost a hand-over each.
    static constexpr std::size_t batch_bytes = 512 * 1024;
    static constexpr std::size_t batch_commands = 96;
    static constexpr std::size_t max_waiting_bytes = 4 * 1024 * 1024;

    void add(Command command)
    {
        m_batch_bytes += command.bytes.capacity();
        m_batch.push_back(std::move(command));
        if (m_batch_bytes >= batch_bytes || m_batch.size() >= batch_commands)
            publish();
    }

    void publish()
    {
        if (m_batch.empty())
            return;
        {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [&] { return m_waiting_bytes < max_waiting_bytes; });
            m_waiting_bytes += m_batch_bytes;
            for (auto& command : m_batch)
                m_queue.push_back(std::move(command));
        }
        m_changed.notify_all();
        m_batch.clear();
        m_batch_bytes = 0;
    }

    void run()
    {
        UniqueFd file;
        std::deque<Command> work;
        for (;;) {
            {
                std::unique_lock lock(m_mutex);
                // Give back what the last batch held.
                for (auto& command : work) {
                    m_waiting_bytes -= command.bytes.capacity();
                    if (command.kind == Kind::Data && m_spare.size() < 16)
                        m_spare.push_back(std::move(command.bytes));
                }
                work.clear();
                m_busy = false;
                m_changed.notify_all();
                m_changed.wait(lock, [&] { return m_stopping || !m_queue.empty(); });
                if (m_queue.empty())
                    return;
                work.swap(m_queue);
                m_busy = true;
            }
            for (auto const& command : work) {
                if (m_failed)
                    break;
                if (auto done = apply(command, file); !done) {
                    std::lock_guard lock(m_mutex);
                    m_error = done.error();
                    m_failed = true;
                }
            }
        }
    }

    MessageResult<> apply(Command const& command, UniqueFd& file)
    {
        switch (command.kind) {
        case Kind::Open: {
            auto created = m_tree.create_file(command.path);
            if (!created)
                return std::unexpected(created.error());
            file = std::move(*created);
            return {};
        }
        case Kind::Data:
            return write_all(file.get(), command.bytes);
        case Kind::Close:
            if (file.close() != 0)
                return system_failure(errno);
            return {};
        }
        return {};
    }

    TreeWriter& m_tree;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Command> m_queue;
    std::vector<std::vector<std::uint8_t>> m_spare;
    std::size_t m_waiting_bytes = 0;
    bool m_busy = false;
    bool m_failed = false; // the writer thread's own
    std::vector<Command> m_batch; // the reader's, not yet handed over
    std::size_t m_batch_bytes = 0;
    bool m_stopping = false;
    std::optional<std::string> m_error; // written by the thread under the mutex; read after drain()
    std::thread m_thread;
};

// The reader's own failure, unless the writer failed first on an earlier entry.
std::unexpected<std::string> failure(FileWriterThread& writer, std::string error)
{
    if (auto drained = writer.drain(); !drained)
        return std::unexpected(drained.error());
    return std::unexpected(std::move(error));
}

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
    TreeWriter tree(destination);
    FileWriterThread writer(tree);
    auto buffer = writer.take_buffer();

    std::size_t count = 0;
    std::string previous;
    std::uint64_t total = 0;
    for (;;) {
        auto next = reader.next();
        if (!next)
            return failure(writer, next.error());
        if (!*next)
            break;
        auto const& entry = **next;
        if (!core::is_valid_utf8(entry.path))
            return failure(writer, text(archive_messages::path_not_text));
        bool const regular = entry.type == '0' || entry.type == '\0';
        if (count >= limits.max_files || !regular || !is_valid_archive_path(entry.path))
            return failure(writer, text(archive_messages::entry_invalid));
        // Strictly ascending names: no path can repeat or be overwritten later in the archive.
        if (!(entry.path > previous))
            return failure(writer, text(archive_messages::entry_invalid));
        if (entry.size > limits.max_content_bytes || total > limits.max_content_bytes - entry.size)
            return failure(writer, text(archive_messages::content_too_large));
        total += entry.size;
        if ((destination / entry.path).parent_path().empty())
            return failure(writer, text(archive_messages::path_invalid));

        writer.open(entry.path);
        std::uint64_t copied = 0;
        for (;;) {
            auto n = reader.read_content(buffer);
            if (!n)
                return failure(writer, n.error());
            if (*n == 0)
                break;
            if (*n < FileWriterThread::chunk_bytes / 2) {
                // A small piece travels in a buffer of its own size; the large one is kept.
                writer.write(
                    std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n)));
            } else {
                buffer.resize(*n);
                writer.write(std::move(buffer));
                buffer = writer.take_buffer();
            }
            copied += *n;
        }
        writer.close();
        if (copied != entry.size)
            return failure(writer, text(archive_messages::size_mismatch));
        previous = entry.path;
        ++count;
    }
    if (auto drained = writer.drain(); !drained)
        return drained;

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
