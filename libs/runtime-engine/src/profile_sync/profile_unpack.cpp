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

// Creates and fills the files on a thread of its own, in the order handed over, so that inflating
// the next entries overlaps the system calls of the last ones. At most a bounded amount of content
// waits for it. After a failure it does nothing more; drain() reports that failure, which always
// belongs to an entry before the one the reader is at.
class FileWriterThread {
public:
    static constexpr std::size_t chunk_bytes = 64 * 1024;

    explicit FileWriterThread(detail::TreeWriter& tree)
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
            return detail::write_all(file.get(), command.bytes);
        case Kind::Close:
            if (file.close() != 0)
                return system_failure(errno);
            return {};
        }
        return {};
    }

    detail::TreeWriter& m_tree;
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
    detail::TreeWriter tree(destination);
    FileWriterThread writer(tree);
    auto buffer = writer.take_buffer();

    std::size_t count = 0;
    std::string previous;
    std::uint64_t total = 0;
    for (;;) {
        auto next = reader.next();
        if (!next && reader.refused_entry_size())
            return failure(writer, text(archive_messages::content_too_large));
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
