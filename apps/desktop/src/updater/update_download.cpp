#include "updater/update_download.hpp"

#include "updater/minisign.hpp"
#include "dispatch/text_result.hpp"

#include <vk/core/crypto.hpp>
#include <vk/core/encoding.hpp>
#include <vk/core/files.hpp>
#include <vk/core/http_client.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>

// g++ 12 mistakes the sized operator delete of Asio's coroutine frames for a mismatch when a
// coroutine has many co_return paths (a false positive; the frame's new and delete are a pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vk::desktop {

namespace {

std::string errno_text(std::string_view context, int error)
{
    return core::from_errno(context, error).message;
}

// Written whole, flushed, then renamed over the kept package: a reader of "pending-update.bin"
// sees the previous package or the new one, never a part.
TextResult<> store_package(std::filesystem::path const& folder, std::string_view bytes)
{
    if (auto made = core::create_private_dir(folder); !made)
        return std::unexpected(made.error().message);
    auto const temporary = folder / pending_temporary_name;
    core::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        return std::unexpected(errno_text("create " + temporary.string(), errno));
    for (std::size_t written = 0; written < bytes.size();) {
        auto const n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::unexpected(errno_text("write " + temporary.string(), errno));
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0)
        return std::unexpected(errno_text("write " + temporary.string(), errno));
    fd.reset();
    auto const target = folder / pending_package_name;
    if (::rename(temporary.c_str(), target.c_str()) != 0)
        return std::unexpected(errno_text("rename to " + target.string(), errno));
    return {};
}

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

asio::awaitable<TextResult<std::string>> fetch_update_package(core::Runtime& runtime,
    UpdateRelease release, std::string public_key, std::optional<std::string> extra_ca_pem, ProgressEmitter emit)
{
    using Clock = std::chrono::steady_clock;
    std::string package;
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> total;
    // The first interval starts before the request, so a slow connection counts towards it.
    auto last_event = Clock::now();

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
        if (total && *total > update_limits::max_package_bytes)
            return core::fail(core::ErrorKind::TooLarge, "the update package is larger than the updater accepts");
        if (total)
            package.reserve(static_cast<std::size_t>(*total));
        return {};
    };
    request.response_sink = [&](std::string_view bytes) -> core::Result<void> {
        downloaded += bytes.size();
        if (downloaded > update_limits::max_package_bytes)
            return core::fail(core::ErrorKind::TooLarge, "the update package is larger than the updater accepts");
        auto const now = Clock::now();
        if (now - last_event >= update_limits::progress_interval) {
            if (emit)
                emit(UpdateProgress { downloaded, total });
            last_event = now;
        }
        package.append(bytes);
        return {};
    };
    auto response = co_await runtime.run_blocking([&request] { return core::http::send(request); });
    if (!response)
        co_return std::unexpected(response.error().message);
    if (auto verified = minisign::verify(package, release.signature, public_key); !verified)
        co_return std::unexpected(verified.error());
    co_return std::move(package);
}

asio::awaitable<TextResult<>> download_update(
    DownloadContext context, UpdateState& state, std::string release_id)
{
    auto guard = state.try_lock();
    if (!guard)
        co_return refuse(update_texts::busy);
    auto& runtime = *context.runtime;
    auto release = co_await check_release(runtime, context.settings, release_id);
    if (!release)
        co_return std::unexpected(release.error());
    auto package = co_await fetch_update_package(
        runtime, *release, context.settings.public_key, context.settings.extra_ca_pem, context.emit_progress);
    if (!package)
        co_return std::unexpected(package.error());
    if (context.local_data_dir.empty())
        co_return refuse("unknown path");
    auto const folder = context.local_data_dir / updates_folder;
    auto stored = co_await runtime.run_blocking([&] { return store_package(folder, *package); });
    if (!stored)
        co_return std::unexpected(stored.error());
    auto digest = co_await runtime.run_blocking([&] { return core::sha256(*package); });
    if (!digest)
        co_return std::unexpected(digest.error().message);
    state.pending(*guard)
        = PendingUpdate { std::move(*release), std::move(release_id), folder / pending_package_name, core::hex_encode(*digest) };
    co_return TextResult<> {};
}

} // namespace vk::desktop
