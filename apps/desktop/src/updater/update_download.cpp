#include "updater/update_download.hpp"

#include "dispatch/text_result.hpp"
#include "updater/minisign.hpp"

#include <vk/core/crypto.hpp>
#include <vk/core/encoding.hpp>
#include <vk/core/files.hpp>
#include <vk/core/http_client.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <limits>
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

// Hashing reads the package back in blocks of this size, behind the writer.
constexpr std::size_t hash_block_bytes = std::size_t { 1 } << 20;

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

// Hashes the package as it lands in its file: one thread per digest reads the written part back
// (from the page cache) in large blocks, so the receiving thread only receives and writes.
class TailHashers {
public:
    TailHashers(int fd, bool prehash)
        : m_fd(fd)
    {
        m_threads.emplace_back([this] {
            auto sha256 = core::Sha256::create();
            if (!sha256) {
                fail(sha256.error().message);
                return;
            }
            if (follow([&](std::string_view bytes) { sha256->update(bytes); })) {
                auto digest = sha256->finish();
                if (!digest)
                    fail(digest.error().message);
                else
                    m_digests.sha256 = *digest;
            }
        });
        if (prehash) {
            m_threads.emplace_back([this] {
                minisign::Prehasher hasher;
                if (follow([&](std::string_view bytes) { hasher.update(bytes); }))
                    m_digests.prehash = hasher.finish();
            });
        }
    }
    TailHashers(TailHashers const&) = delete;
    TailHashers& operator=(TailHashers const&) = delete;
    ~TailHashers() { stop(true); }

    // `total` bytes of the package are in the file now.
    void written(std::uint64_t total)
    {
        std::lock_guard lock(m_mutex);
        m_written = total;
        if (total - m_announced >= hash_block_bytes) {
            m_announced = total;
            m_changed.notify_all();
        }
    }

    // Everything is written: waits for the digests.
    TextResult<PackageDigests> finish()
    {
        stop(false);
        if (m_error)
            return std::unexpected(*m_error);
        return m_digests;
    }

private:
    // Feeds `update` with the file's bytes as they are written, until the end; false when stopped
    // or failed.
    template <typename Update> bool follow(Update update)
    {
        std::vector<char> buffer(hash_block_bytes);
        std::uint64_t offset = 0;
        for (;;) {
            std::uint64_t available = 0;
            bool complete = false;
            {
                std::unique_lock lock(m_mutex);
                m_changed.wait(
                    lock, [&] { return m_abandoned || m_complete || m_written - offset >= hash_block_bytes; });
                if (m_abandoned)
                    return false;
                available = m_written;
                complete = m_complete;
            }
            while (offset < available) {
                auto const want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), available - offset));
                ssize_t const n = ::pread(m_fd, buffer.data(), want, static_cast<off_t>(offset));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0) {
                    fail(n < 0 ? errno_text("read the update package", errno) : "the update package file shrank");
                    return false;
                }
                update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
                offset += static_cast<std::uint64_t>(n);
            }
            if (complete)
                return true;
        }
    }

    void fail(std::string text)
    {
        std::lock_guard lock(m_mutex);
        if (!m_error)
            m_error = std::move(text);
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
    }

    int m_fd;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::uint64_t m_written = 0;
    std::uint64_t m_announced = 0;
    bool m_complete = false;
    bool m_abandoned = false;
    std::optional<std::string> m_error;
    PackageDigests m_digests;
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
    if (value.empty())
        return std::nullopt;
    std::uint64_t total = 0;
    for (char c : value) {
        if (c < '0' || c > '9')
            return std::nullopt;
        auto const digit = static_cast<std::uint64_t>(c - '0');
        if (total > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return std::nullopt;
        total = total * 10 + digit;
    }
    return total;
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
    auto hashers = std::make_unique<TailHashers>(file.fd.get(), minisign::is_prehashed(release.signature));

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
        auto const now = Clock::now();
        if (now - last_event >= update_limits::progress_interval) {
            if (emit)
                emit(UpdateProgress { downloaded, total });
            last_event = now;
        }
        if (auto written = core::write_all(file.fd.get(), bytes); !written)
            return core::fail(core::ErrorKind::Io, "write " + shown_path + ": " + written.error().message);
        hashers->written(downloaded);
        return {};
    };
    auto response = co_await runtime.run_blocking([&request] { return core::http::send(request); });
    if (!response) {
        hashers.reset();
        file.discard();
        co_return std::unexpected(response.error().message);
    }

    auto checked = co_await runtime.run_blocking([&]() -> TextResult<core::Sha256Digest> {
        auto digests = hashers->finish();
        if (!digests)
            return std::unexpected(digests.error());
        // Only the legacy form signs the bytes themselves; they are read in place.
        std::optional<core::MappedFile> mapped;
        auto const package_bytes = [&]() -> TextResult<std::string_view> {
            auto mapping = core::MappedFile::map(file.fd.get());
            if (!mapping)
                return std::unexpected(mapping.error().message);
            mapped = std::move(*mapping);
            return mapped->bytes();
        };
        if (auto verified = minisign::verify(digests->prehash, package_bytes, release.signature, public_key); !verified)
            return std::unexpected(verified.error());
        return digests->sha256;
    });
    hashers.reset();
    if (!checked) {
        file.discard();
        co_return std::unexpected(checked.error());
    }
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
