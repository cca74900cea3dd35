#include "updater/update_download.hpp"

#include "dispatch/text_result.hpp"
#include "updater/minisign.hpp"

#include <vk/core/crypto.hpp>
#include <vk/core/encoding.hpp>
#include <vk/core/files.hpp>
#include <vk/core/http_client.hpp>
#include <vk/core/process.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// g++ 12 mistakes the sized operator delete of Asio's coroutine frames for a mismatch when a
// coroutine has many co_return paths (a false positive; the frame's new and delete are a pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vk::desktop {

namespace {

std::string errno_text(std::string_view context, int error)
{
    return core::from_errno(context, error).message;
}

namespace fs = std::filesystem;

// How the package's two digests are computed, by the processors the process may use. On one the
// receiving thread computes both: a thread would only add hand-overs. On two, the BLAKE2b prehash
// (the slower digest) runs on a thread of its own beside the transfer; from three on, each digest
// has its own.
enum class Hashing : std::uint8_t { Inline, PrehashThread, BothThreads };

Hashing hashing_for(unsigned usable_cpus)
{
    return usable_cpus <= 1 ? Hashing::Inline : usable_cpus == 2 ? Hashing::PrehashThread : Hashing::BothThreads;
}

// The received bytes are gathered into blocks and written a block at a time (libcurl hands them
// over 16 KiB at a time). Hash threads read the same blocks, so a ring of them lets the transfer run
// ahead of the hashing by a few blocks; received bytes are copied once, into the block. Writes of
// 1 MiB took more processor time than writes of 16 KiB here: the kernel fills fresh large
// page-cache folios for them; 256 KiB writes cost less than either.
constexpr std::size_t block_bytes = std::size_t { 256 } << 10;
constexpr std::size_t ring_blocks = 8;

// Where the package is received. Normally "pending-update.tmp" in the updates folder. When that
// folder or file cannot be had, an unnamed file in the system temporary folder stands in, so that
// the transfer and the signature are still checked and their failures come first, as they would
// for a package received in memory; the folder's own error is reported after them.
struct PackageFile {
    fs::path folder;
    fs::path temporary; // empty: the unnamed stand-in
    core::UniqueFd fd;
    std::optional<std::string> deferred_error;
    bool created_folder = false;

    // Nothing of a failed download stays: the partial file goes, and the folder if this download
    // made it (rmdir leaves a folder that holds anything else).
    void discard()
    {
        fd.reset();
        if (!temporary.empty())
            ::unlink(temporary.c_str());
        if (created_folder)
            ::rmdir(folder.c_str());
    }
};

TextResult<PackageFile> open_package_file(fs::path const& folder)
{
    PackageFile file;
    file.folder = folder;
    if (folder.empty()) {
        file.deferred_error = "unknown path";
    } else {
        std::error_code error;
        bool const existed = fs::is_directory(folder, error);
        if (auto made = core::create_private_dir(folder); !made) {
            file.deferred_error = made.error().message;
        } else {
            file.created_folder = !existed;
            auto const temporary = folder / pending_temporary_name;
            file.fd.reset(::open(temporary.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (file.fd)
                file.temporary = temporary;
            else
                file.deferred_error = errno_text("create " + temporary.string(), errno);
        }
    }
    if (!file.fd) {
        std::error_code error;
        auto const system_temporary = fs::temp_directory_path(error);
        if (!error)
            file.fd.reset(::open(system_temporary.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        if (!file.fd) {
            file.discard();
            return std::unexpected(*file.deferred_error);
        }
    }
    return file;
}

struct PackageDigests {
    core::Sha256Digest sha256 {};
    std::optional<minisign::Prehash> prehash;
};

// Writes the package to its file and computes its digests from the bytes as libcurl hands them
// over (never read back from the file). The bytes are gathered into blocks and written a block at a
// time; digests computed on threads of their own read the same blocks behind the transfer.
class PackageWriter {
public:
    PackageWriter(int fd, std::string shown_path, bool prehash, Hashing hashing)
        : m_fd(fd)
        , m_shown_path(std::move(shown_path))
    {
        auto sha256 = core::Sha256::create();
        if (!sha256) {
            m_error = sha256.error().message;
            return;
        }
        m_sha256.emplace(std::move(*sha256));
        if (prehash) {
            auto prehasher = minisign::Prehasher::create();
            if (!prehasher) {
                m_error = prehasher.error();
                return;
            }
            m_prehasher.emplace(std::move(*prehasher));
        }
        m_sha256_inline = hashing != Hashing::BothThreads;
        m_prehash_inline = hashing == Hashing::Inline;
        bool const threaded = !m_sha256_inline || (m_prehasher && !m_prehash_inline);
        m_ring.resize(threaded ? ring_blocks : 1);
        // Not zero-filled: every byte is written before it is read.
        for (auto& block : m_ring)
            block.bytes = std::make_unique_for_overwrite<char[]>(block_bytes);
        if (!m_sha256_inline)
            m_threads.emplace_back([this] { follow([this](std::string_view bytes) { m_sha256->update(bytes); }); });
        if (m_prehasher && !m_prehash_inline)
            m_threads.emplace_back([this] { follow([this](std::string_view bytes) { m_prehasher->update(bytes); }); });
    }
    PackageWriter(PackageWriter const&) = delete;
    PackageWriter& operator=(PackageWriter const&) = delete;
    ~PackageWriter() { stop(true); }

    // The next bytes of the package, in order; from the receiving thread only.
    core::Result<void> add(std::string_view bytes)
    {
        if (m_error)
            return core::fail(core::ErrorKind::Io, *m_error);
        if (m_sha256_inline)
            m_sha256->update(bytes);
        if (m_prehasher && m_prehash_inline)
            m_prehasher->update(bytes);
        while (!bytes.empty()) {
            auto& block = current();
            auto const n = std::min(bytes.size(), block_bytes - block.size);
            std::memcpy(block.bytes.get() + block.size, bytes.data(), n);
            block.size += n;
            bytes.remove_prefix(n);
            if (block.size < block_bytes)
                continue;
            if (auto written = flush(); !written)
                return written;
            next_block();
        }
        return {};
    }

    // Writes what was received so far to the file.
    core::Result<void> flush()
    {
        auto& block = current();
        auto written
            = core::write_all(m_fd, std::string_view(block.bytes.get() + block.written, block.size - block.written));
        if (!written)
            return core::fail(core::ErrorKind::Io, "write " + m_shown_path + ": " + written.error().message);
        block.written = block.size;
        return {};
    }

    // Every byte was added: the package is written, and its digests.
    TextResult<PackageDigests> finish()
    {
        if (m_error)
            return std::unexpected(*m_error);
        if (auto written = flush(); !written)
            return std::unexpected(written.error().message);
        if (!m_threads.empty() && current().size > 0)
            next_block();
        stop(false);
        PackageDigests digests;
        auto sha256 = m_sha256->finish();
        if (!sha256)
            return std::unexpected(sha256.error().message);
        digests.sha256 = *sha256;
        if (m_prehasher) {
            auto prehash = m_prehasher->finish();
            if (!prehash)
                return std::unexpected(prehash.error());
            digests.prehash = *prehash;
        }
        return digests;
    }

private:
    struct Block {
        std::unique_ptr<char[]> bytes;
        std::size_t size = 0;
        std::size_t written = 0; // to the file
        std::size_t readers = 0; // hash threads still to read it
    };

    Block& current() { return m_ring[m_filled % m_ring.size()]; }

    // Done with the current block: hands it to the hash threads and waits until the next one is
    // free (the threads stop only when this thread tells them to).
    void next_block()
    {
        if (!m_threads.empty()) {
            std::unique_lock lock(m_mutex);
            current().readers = m_threads.size();
            ++m_filled;
            m_changed.notify_all();
            m_changed.wait(lock, [&] { return current().readers == 0; });
        }
        current().size = current().written = 0;
    }

    template <typename Update> void follow(Update update)
    {
        for (std::size_t taken = 0;; ++taken) {
            Block* block = nullptr;
            {
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [&] { return m_abandoned || m_complete || m_filled > taken; });
                if (m_abandoned || m_filled == taken)
                    return;
                block = &m_ring[taken % m_ring.size()];
            }
            update(std::string_view(block->bytes.get(), block->size));
            std::lock_guard lock(m_mutex);
            --block->readers;
            m_changed.notify_all();
        }
    }

    void stop(bool abandon)
    {
        {
            std::lock_guard lock(m_mutex);
            (abandon ? m_abandoned : m_complete) = true;
            m_changed.notify_all();
        }
        for (auto& thread : m_threads)
            if (thread.joinable())
                thread.join();
        m_threads.clear();
    }

    int m_fd;
    std::string m_shown_path;
    std::optional<core::Sha256> m_sha256;
    std::optional<minisign::Prehasher> m_prehasher;
    bool m_sha256_inline = true;
    bool m_prehash_inline = true;
    std::optional<std::string> m_error;
    std::vector<Block> m_ring;
    std::size_t m_filled = 0; // blocks handed to the hash threads so far
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_complete = false;
    bool m_abandoned = false;
    std::vector<std::thread> m_threads;
};

bool equals_ignoring_case(std::string_view a, std::string_view b)
{
    auto const lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

std::string download_status_text(int status)
{
    auto const reason = core::http::reason_phrase(status);
    return "`Download request failed with status: " + std::to_string(status) + " "
        + (reason.empty() ? std::string("<unknown status code>") : std::string(reason)) + "`";
}

} // namespace

core::ordered_json to_json(UpdateProgress const& progress)
{
    return { { "downloaded", progress.downloaded },
        { "total", progress.total ? core::ordered_json(*progress.total) : core::ordered_json(nullptr) } };
}

std::optional<std::uint64_t> read_content_length(std::string_view value)
{
    for (char c : value) {
        auto const byte = static_cast<unsigned char>(c);
        if (!(byte == '\t' || (byte >= 0x20 && byte <= 0x7e)))
            return std::nullopt;
    }
    if (value.starts_with('+'))
        value.remove_prefix(1);
    return core::parse_decimal(value);
}

asio::awaitable<TextResult<std::string>> receive_update_package(core::Runtime& runtime, UpdateRelease release,
    std::string public_key, std::optional<std::string> extra_ca_pem, ProgressEmitter emit, std::filesystem::path folder)
{
    using Clock = std::chrono::steady_clock;
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> total;
    // The first interval starts before the request, so a slow connection counts towards it.
    auto last_event = Clock::now();

    auto opened = co_await runtime.run_blocking([&folder] { return open_package_file(folder); });
    if (!opened)
        co_return std::unexpected(opened.error());
    auto& file = *opened;
    std::string const shown_path = file.temporary.empty() ? std::string("the update package") : file.temporary.string();
    // The signature says whether its prehash is needed; an unreadable one fails verification anyway.
    auto writer = std::make_unique<PackageWriter>(
        file.fd.get(), shown_path, minisign::is_prehashed(release.signature), hashing_for(core::usable_cpu_count()));

    core::http::Request request;
    request.url = release.download_url;
    request.headers = { { "Accept", "application/octet-stream" }, { "User-Agent", updater_user_agent() } };
    request.timeout = update_limits::download_timeout;
    request.max_redirects = update_limits::max_redirects;
    request.extra_ca_pem = std::move(extra_ca_pem);
    request.on_head = [&](core::http::ResponseHead const& head) -> core::Result<void> {
        if (head.status < 200 || head.status > 299) {
            return core::fail(core::ErrorKind::InvalidInput, download_status_text(head.status));
        }
        for (auto const& header : head.headers) {
            if (equals_ignoring_case(header.name, "content-length")) {
                total = read_content_length(header.value);
                break;
            }
        }
        return {};
    };
    request.response_sink = [&](std::string_view bytes) -> core::Result<void> {
        downloaded += bytes.size();
        if (auto added = writer->add(bytes); !added)
            return added;
        auto const now = Clock::now();
        if (now - last_event >= update_limits::progress_interval) {
            // What the event reports is in the file, not only gathered.
            if (auto written = writer->flush(); !written)
                return written;
            if (emit)
                emit(UpdateProgress { downloaded, total });
            last_event = now;
        }
        return {};
    };
    auto response = co_await runtime.run_blocking([&] {
        auto sent = core::http::send(request);
        // Cleaned up here, not after the hop back: a transfer stopped because the program leaves
        // never resumes this coroutine, and no partial package may stay behind.
        if (!sent) {
            writer.reset();
            file.discard();
        }
        return sent;
    });
    if (!response)
        co_return std::unexpected(response.error().message);

    auto checked = co_await runtime.run_blocking([&]() -> TextResult<core::Sha256Digest> {
        auto digests = writer->finish();
        if (!digests) {
            file.discard();
            return std::unexpected(digests.error());
        }
        // Only the legacy form signs the bytes themselves; they are read in place.
        std::optional<core::MappedFile> mapped;
        auto const package_bytes = [&]() -> TextResult<std::string_view> {
            auto mapping = core::MappedFile::map(file.fd.get());
            if (!mapping)
                return std::unexpected(mapping.error().message);
            mapped = std::move(*mapping);
            return mapped->bytes();
        };
        if (auto verified = minisign::verify(digests->prehash, package_bytes, release.signature, public_key);
            !verified) {
            mapped.reset();
            file.discard();
            return std::unexpected(verified.error());
        }
        return digests->sha256;
    });
    writer.reset();
    if (!checked)
        co_return std::unexpected(checked.error());
    if (file.deferred_error)
        co_return std::unexpected(*file.deferred_error);

    // Put in place of the kept package in one step: a reader of "pending-update.bin" sees the
    // previous package or the new one, never a part. The file is not flushed to disk first: after a
    // crash the in-memory UpdateState that vouches for it is gone, and the installation checks the
    // file against the digest recorded with it, so a torn file is never used.
    auto stored = co_await runtime.run_blocking([&file]() -> TextResult<> {
        if (file.fd.close() != 0)
            return std::unexpected(errno_text("write " + file.temporary.string(), errno));
        auto const target = file.folder / pending_package_name;
        // Swapping with the earlier package and then removing it, rather than renaming over it:
        // ext4 writes the whole new file out, synchronously, when a rename replaces a file.
        if (::renameat2(AT_FDCWD, file.temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
            ::unlink(file.temporary.c_str());
            return {};
        }
        if (::rename(file.temporary.c_str(), target.c_str()) != 0)
            return std::unexpected(errno_text("rename to " + target.string(), errno));
        return {};
    });
    if (!stored)
        co_return std::unexpected(stored.error());
    co_return core::hex_encode(*checked);
}

asio::awaitable<TextResult<>> download_update(DownloadContext context, UpdateState& state, std::string release_id)
{
    auto guard = state.try_lock();
    if (!guard)
        co_return refuse(update_texts::busy);
    auto& runtime = *context.runtime;
    auto release = co_await check_release(runtime, context.settings, release_id);
    if (!release)
        co_return std::unexpected(release.error());
    auto const folder = context.local_data_dir.empty() ? fs::path() : context.local_data_dir / updates_folder;
    auto digest = co_await receive_update_package(
        runtime, *release, context.settings.public_key, context.settings.extra_ca_pem, context.emit_progress, folder);
    if (!digest)
        co_return std::unexpected(digest.error());
    state.pending(*guard) = PendingUpdate { std::move(*release), std::move(release_id), folder / pending_package_name,
        std::move(*digest) };
    co_return TextResult<> {};
}

} // namespace vk::desktop
