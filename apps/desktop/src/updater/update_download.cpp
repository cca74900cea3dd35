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

// With more processors than this, blocks of the package are hashed on threads of their own. Two
// are enough: hashing beside the transfer instead of on its thread takes a third off the time on
// two processors, for about 5% more processor time.
constexpr unsigned inline_hashing_cpus = 1;
// Blocks handed to the hash threads: large enough that a hand-over costs nothing next to hashing
// it, few enough that a slow hasher holds the download back by 8 MiB at most.
constexpr std::size_t hash_block_bytes = std::size_t { 1 } << 20;
constexpr std::size_t hash_blocks = 8;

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

// The package's digests, computed from the bytes as libcurl hands them over (never read back from
// the file). With one or two usable processors the receiving thread hashes them itself; with more,
// they are copied into a ring of blocks that one thread per digest hashes behind the download.
class PackageHashers {
public:
    PackageHashers(bool prehash, bool threaded)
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
                m_sha256.reset();
                return;
            }
            m_prehasher.emplace(std::move(*prehasher));
        }
        if (!threaded)
            return;
        m_ring.resize(hash_blocks);
        for (auto& block : m_ring)
            block.bytes.resize(hash_block_bytes);
        m_threads.emplace_back([this] { follow([this](std::string_view bytes) { m_sha256->update(bytes); }); });
        if (m_prehasher)
            m_threads.emplace_back([this] { follow([this](std::string_view bytes) { m_prehasher->update(bytes); }); });
    }
    PackageHashers(PackageHashers const&) = delete;
    PackageHashers& operator=(PackageHashers const&) = delete;
    ~PackageHashers() { stop(true); }

    // The next bytes of the package, in order; from the receiving thread only.
    void add(std::string_view bytes)
    {
        if (!m_sha256)
            return;
        if (m_threads.empty()) {
            m_sha256->update(bytes);
            if (m_prehasher)
                m_prehasher->update(bytes);
            return;
        }
        while (!bytes.empty()) {
            auto& block = m_ring[m_filled % hash_blocks];
            auto const n = std::min(bytes.size(), hash_block_bytes - block.size);
            std::memcpy(block.bytes.data() + block.size, bytes.data(), n);
            block.size += n;
            bytes.remove_prefix(n);
            if (block.size == hash_block_bytes && !publish())
                return;
        }
    }

    // Every byte was added: the digests.
    TextResult<PackageDigests> finish()
    {
        if (!m_threads.empty() && m_ring[m_filled % hash_blocks].size > 0)
            (void)publish();
        stop(false);
        if (m_error)
            return std::unexpected(*m_error);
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
        std::vector<char> bytes;
        std::size_t size = 0;
        std::size_t readers = 0; // hash threads still to read it
    };

    // Hands the block being filled to the hash threads and waits until the next one is free;
    // false when the hashers were abandoned.
    bool publish()
    {
        std::unique_lock lock(m_mutex);
        m_ring[m_filled % hash_blocks].readers = m_threads.size();
        ++m_filled;
        m_changed.notify_all();
        auto& next = m_ring[m_filled % hash_blocks];
        m_changed.wait(lock, [&] { return m_abandoned || next.readers == 0; });
        next.size = 0;
        return !m_abandoned;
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
                block = &m_ring[taken % hash_blocks];
            }
            update(std::string_view(block->bytes.data(), block->size));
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

    std::optional<core::Sha256> m_sha256;
    std::optional<minisign::Prehasher> m_prehasher;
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
    auto hashers = std::make_unique<PackageHashers>(
        minisign::is_prehashed(release.signature), core::usable_cpu_count() > inline_hashing_cpus);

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
        hashers->add(bytes);
        return {};
    };
    auto response = co_await runtime.run_blocking([&] {
        auto sent = core::http::send(request);
        // Cleaned up here, not after the hop back: a transfer stopped because the program leaves
        // never resumes this coroutine, and no partial package may stay behind.
        if (!sent) {
            hashers.reset();
            file.discard();
        }
        return sent;
    });
    if (!response)
        co_return std::unexpected(response.error().message);

    auto checked = co_await runtime.run_blocking([&]() -> TextResult<core::Sha256Digest> {
        auto digests = hashers->finish();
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
    hashers.reset();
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
