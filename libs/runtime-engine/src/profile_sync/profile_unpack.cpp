// The unpacker: verifies every entry of an archive and writes it below the destination folder.

#include "gzip.hpp"
#include "tree_writer.hpp"

#include <vk/engine/profile_sync/profile_archive.hpp>
#include <vk/engine/profile_sync/tar.hpp>

#include <vk/core/result.hpp>

#include <vk/core/files.hpp>
#include <vk/core/processors.hpp>
#include <vk/core/utf8.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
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

// Bytes whose growth leaves the new part as it is: a buffer about to be filled is not cleared first.
template <typename T> struct UnclearedAllocator : std::allocator<T> {
    template <typename U> struct rebind {
        using other = UnclearedAllocator<U>;
    };
    template <typename U> void construct(U* at) noexcept { ::new (static_cast<void*>(at)) U; }
    template <typename U, typename... Args> void construct(U* at, Args&&... args)
    {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
};
using Bytes = std::vector<std::uint8_t, UnclearedAllocator<std::uint8_t>>;

// A failure of a writer thread, and the number of the entry it belongs to.
struct EntryFailure {
    std::size_t entry = 0;
    std::string message;
};

// Creates and fills files on a thread of its own, in the order handed over, so that inflating
// the next entries overlaps the system calls of the last ones. At most a bounded amount of content
// waits for it. After a failure it does nothing more; drain() reports that failure, which always
// belongs to an entry before the one the reader is at.
class FileWriterThread {
public:
    static constexpr std::size_t chunk_bytes = 64 * 1024;

    explicit FileWriterThread(std::filesystem::path const& destination)
        : m_tree(destination)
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
    Bytes take_buffer()
    {
        std::lock_guard lock(m_mutex);
        if (m_spare.empty())
            return Bytes(chunk_bytes);
        auto buffer = std::move(m_spare.back());
        m_spare.pop_back();
        buffer.resize(chunk_bytes);
        return buffer;
    }

    void open(std::size_t entry, std::string path) { add({ Kind::Open, std::move(path), {}, entry }); }
    void write(Bytes bytes) { add({ Kind::Data, {}, std::move(bytes) }); }
    void close() { add({ Kind::Close, {}, {} }); }

    // Hands over what is batched without waiting for it.
    void flush() { publish(); }

    std::optional<EntryFailure> drain()
    {
        publish();
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_queue.empty() && !m_busy; });
        return m_error;
    }

private:
    enum class Kind : std::uint8_t { Open, Data, Close };
    struct Command {
        Kind kind;
        std::string path;
        Bytes bytes;
        std::size_t entry = 0; // of an Open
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
        std::size_t entry = 0;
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
                if (command.kind == Kind::Open)
                    entry = command.entry;
                if (auto done = apply(command, file); !done) {
                    std::lock_guard lock(m_mutex);
                    m_error = EntryFailure { entry, done.error() };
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
            return detail::write_all(file.get(), command.bytes);
        case Kind::Close:
            if (file.close() != 0)
                return system_failure(errno);
            return {};
        }
        return {};
    }

    detail::TreeWriter m_tree; // the writer thread's own
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Command> m_queue;
    std::vector<Bytes> m_spare;
    std::size_t m_waiting_bytes = 0;
    bool m_busy = false;
    bool m_failed = false; // the writer thread's own
    std::vector<Command> m_batch; // the reader's, not yet handed over
    std::size_t m_batch_bytes = 0;
    bool m_stopping = false;
    std::optional<EntryFailure> m_error; // written by the thread under the mutex; read after drain()
    std::thread m_thread;
};

// Writer threads, each owning the folders it is handed: files of one folder are created by one
// thread in archive order, while creates in other folders, which the file system does not
// serialise against them, run beside it.
class FileWriters {
public:
    explicit FileWriters(std::filesystem::path const& destination)
    {
        auto const count = std::clamp(core::usable_cpu_count(), 2U, 4U);
        for (unsigned i = 0; i < count; ++i)
            m_threads.push_back(std::make_unique<FileWriterThread>(destination));
        m_last_open.resize(count);
    }

    // Hands entry number `entry` to the writer of its folder, which then takes its content.
    FileWriterThread& open(std::size_t entry, std::string path)
    {
        auto const slash = std::string_view(path).rfind('/');
        auto const parent = slash == std::string_view::npos ? std::string_view {} : std::string_view(path).substr(0, slash);
        auto const chosen = std::hash<std::string_view> {}(parent) % m_threads.size();
        m_threads[chosen]->open(entry, std::move(path));
        m_last_open[chosen] = entry;
        // A writer not chosen for a while hands over what it batched, so it does not sit idle.
        for (std::size_t i = 0; i < m_threads.size(); ++i)
            if (entry - m_last_open[i] == idle_entries)
                m_threads[i]->flush();
        return *m_threads[chosen];
    }
    FileWriterThread& any() { return *m_threads.front(); }

    // The failure of the earliest entry any writer failed on.
    MessageResult<> drain()
    {
        std::optional<EntryFailure> first;
        for (auto& thread : m_threads)
            if (auto failed = thread->drain(); failed && (!first || failed->entry < first->entry))
                first = std::move(failed);
        if (first)
            return std::unexpected(std::move(first->message));
        return {};
    }

private:
    static constexpr std::size_t idle_entries = 16;

    std::vector<std::unique_ptr<FileWriterThread>> m_threads;
    std::vector<std::size_t> m_last_open; // the last entry each writer was handed
};

// The reader's own failure, unless a writer failed first on an earlier entry.
std::unexpected<std::string> failure(FileWriters& writers, std::string error)
{
    if (auto drained = writers.drain(); !drained)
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
    detail::ReadAheadSource inflated(gzip);
    // One byte past the bound tells a stream that reaches it from one that passes it.
    detail::LimitSource limited(inflated, limits.max_stream_bytes + 1);
    tar::Reader reader(limited);
    FileWriters writers(destination);
    auto buffer = writers.any().take_buffer();

    std::size_t count = 0;
    std::string previous;
    std::uint64_t total = 0;
    for (;;) {
        auto next = reader.next();
        if (!next && reader.refused_entry_size())
            return failure(writers, text(archive_messages::content_too_large));
        // A stream cut at the bound lacks its end: the bound is what it ran into.
        if (!next && limited.used_up())
            return failure(writers, text(archive_messages::decompressed_too_large));
        if (!next)
            return failure(writers, next.error());
        if (!*next)
            break;
        auto const& entry = **next;
        if (!core::is_valid_utf8(entry.path))
            return failure(writers, text(archive_messages::path_not_text));
        bool const regular = entry.type == '0' || entry.type == '\0';
        if (count >= limits.max_files || !regular || !is_valid_archive_path(entry.path))
            return failure(writers, text(archive_messages::entry_invalid));
        // Strictly ascending names: no path can repeat or be overwritten later in the archive.
        if (!(entry.path > previous))
            return failure(writers, text(archive_messages::entry_invalid));
        if (entry.size > limits.max_content_bytes || total > limits.max_content_bytes - entry.size)
            return failure(writers, text(archive_messages::content_too_large));
        total += entry.size;
        if ((destination / entry.path).parent_path().empty())
            return failure(writers, text(archive_messages::path_invalid));

        auto& writer = writers.open(count, entry.path);
        std::uint64_t copied = 0;
        for (;;) {
            auto n = reader.read_content(buffer);
            if (!n)
                return failure(writers, n.error());
            if (*n == 0)
                break;
            if (*n < FileWriterThread::chunk_bytes / 2) {
                // A small piece travels in a buffer of its own size; the large one is kept.
                writer.write(
                    Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n)));
            } else {
                buffer.resize(*n);
                writer.write(std::move(buffer));
                buffer = writer.take_buffer();
            }
            copied += *n;
        }
        writer.close();
        if (copied != entry.size)
            return failure(writers, text(archive_messages::size_mismatch));
        previous = entry.path;
        ++count;
    }
    if (auto drained = writers.drain(); !drained)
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
