#include <vk/engine/extensions/extension_packages.hpp>

#include "profile_sync/gzip.hpp"
#include "profile_sync/tree_writer.hpp"

#include <vk/engine/profile_sync/tar.hpp>

#include <vk/core/crypto.hpp>
#include <vk/core/encoding.hpp>
#include <vk/core/files.hpp>
#include <vk/core/folders.hpp>
#include <vk/core/http_client.hpp>
#include <vk/core/process.hpp>
#include <vk/core/url.hpp>
#include <vk/core/utf8.hpp>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <system_error>

namespace vk::engine {

namespace {

namespace fs = std::filesystem;

std::unexpected<std::string> refuse(std::string_view text)
{
    return std::unexpected(std::string(text));
}

bool is_digest_text(std::string_view text)
{
    if (text.size() != 64)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// A regular file, not a link to one: the store is ours, and nothing in it is followed.
bool holds_manifest(fs::path const& folder)
{
    struct stat info { };
    return ::lstat((folder / "manifest.json").c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string staging_name()
{
    auto const since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto const nanos
        = since_epoch.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    return ".staging-" + std::to_string(::getpid()) + "-" + std::to_string(nanos);
}

// Removes the staging folder however the unpack ends.
class StagingFolder {
public:
    explicit StagingFolder(fs::path path)
        : m_path(std::move(path))
    {
    }
    StagingFolder(StagingFolder const&) = delete;
    StagingFolder& operator=(StagingFolder const&) = delete;
    ~StagingFolder() { (void)core::remove_tree(m_path); }
    [[nodiscard]] fs::path const& path() const { return m_path; }

private:
    fs::path m_path;
};

MessageResult<> unpack_entries(std::span<std::uint8_t const> archive, fs::path const& staging, UnpackLimits const& limits)
{
    detail::GzipSource gzip(archive);
    // The stated sizes are capped; this also caps what lies between them (headers, long names,
    // padding), so a small archive cannot make us inflate without end.
    std::uint64_t const stream_allowance
        = limits.max_unpacked_bytes + (limits.max_entries + 1) * 4 * tar::block_size + (1u << 20);
    detail::LimitSource limited(gzip, stream_allowance + 1);
    tar::Reader reader(limited);
    detail::TreeWriter tree(staging);
    // Copy buffer of the unpacked files.
    std::vector<std::uint8_t> buffer(8 * 1024);

    std::uint64_t total = 0;
    for (std::size_t number = 0;; ++number) {
        auto next = reader.next();
        if (!next) {
            if (limited.used_up() || reader.refused_entry_size())
                return refuse(extension_messages::unpacked_too_large);
            return std::unexpected(next.error());
        }
        if (!*next)
            break;
        auto const& entry = **next;
        if (!core::is_valid_utf8(entry.path))
            return refuse(extension_messages::path_not_text);
        bool const regular = entry.type == '0' || entry.type == '\0';
        if (number >= limits.max_entries || !regular || !detail::is_plain_relative_path(entry.path))
            return refuse(extension_messages::entry_invalid);
        if (entry.size > limits.max_unpacked_bytes - total)
            return refuse(extension_messages::unpacked_too_large);
        total += entry.size;

        // An existing file (a path that occurs twice) is refused by the exclusive creation.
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
            if (auto written = detail::write_all(file->get(), std::span(buffer).first(*n)); !written)
                return written;
            copied += *n;
        }
        if (file->close() != 0)
            return std::unexpected(core::io_error_text(errno));
        if (copied != entry.size)
            return refuse(extension_messages::file_size_mismatch);
    }
    if (limited.used_up())
        return refuse(extension_messages::unpacked_too_large);
    return {};
}

struct Download {
    std::optional<int> status;
    bool too_long = false;
    std::string body;
};

MessageResult<std::string> download_package(BrowserExtensionPackage const& package)
{
    auto url = core::parse_url(package.download_url);
    if (!url || (url->scheme() != "http" && url->scheme() != "https"))
        return refuse(extension_messages::url_invalid);

    Download download;
    core::http::Request request;
    request.url = url->href();
    request.timeout = extension_limits::download_timeout;
    request.max_redirects = extension_limits::max_redirects;
    request.on_head = [&](core::http::ResponseHead const& head) -> core::Result<void> {
        download.status = head.status;
        if (head.status < 200 || head.status > 299)
            return core::fail(core::ErrorKind::Cancelled, "status");
        return {};
    };
    request.response_sink = [&](std::string_view piece) -> core::Result<void> {
        // Checked before the piece is kept: a server cannot make us hold more than was promised.
        if (piece.size() > package.size_bytes - download.body.size()) {
            download.too_long = true;
            return core::fail(core::ErrorKind::TooLarge, "size");
        }
        download.body.append(piece);
        return {};
    };
    auto response = core::http::send(request);
    if (download.too_long)
        return refuse(extension_messages::size_mismatch);
    if (download.status && (*download.status < 200 || *download.status > 299)) {
        // Appended, not built with "text" + string: g++ 12 at -O2 reports a false -Wstringop-overflow there.
        std::string text("下载失败（");
        text += std::to_string(*download.status);
        if (auto reason = core::http::reason_phrase(*download.status); !reason.empty())
            text.append(" ").append(reason);
        return std::unexpected(text + "）");
    }
    if (!response)
        return std::unexpected(std::string(extension_messages::download_failed) + response.error().message);
    if (download.body.size() != package.size_bytes)
        return refuse(extension_messages::verification_failed);
    auto digest = core::sha256(download.body);
    if (!digest)
        return std::unexpected(digest.error().message);
    if (core::hex_encode(*digest) != package.sha256)
        return refuse(extension_messages::verification_failed);
    return std::move(download.body);
}

MessageResult<std::string> prepare_one(fs::path const& store, BrowserExtensionPackage const& package)
{
    if (!is_digest_text(package.sha256))
        return refuse(extension_messages::digest_invalid);
    fs::path const folder = store / package.sha256;
    if (!holds_manifest(folder)) {
        if (package.size_bytes < 1 || package.size_bytes > extension_limits::max_archive_bytes)
            return refuse(extension_messages::size_invalid);
        auto body = download_package(package);
        if (!body)
            return std::unexpected(body.error());
        auto const* bytes = reinterpret_cast<std::uint8_t const*>(body->data());
        if (auto unpacked = unpack_extension_package(store, folder, std::span(bytes, body->size())); !unpacked)
            return std::unexpected(unpacked.error());
    }
    std::error_code ec;
    auto canonical = fs::canonical(folder, ec);
    if (ec)
        return std::unexpected(core::io_error_text(ec));
    return canonical.string();
}

} // namespace

MessageResult<fs::path> extension_store()
{
    auto folder = core::app_data_dir();
    if (!folder)
        return std::unexpected(folder.error().message);
    return *folder / "browser-extensions";
}

MessageResult<std::vector<std::string>> prepare_browser_extensions(
    fs::path const& store, std::vector<BrowserExtensionPackage> const& packages)
{
    std::vector<std::string> folders;
    for (auto const& package : packages) {
        auto folder = prepare_one(store, package);
        if (!folder)
            return std::unexpected("插件「" + package.name + "」加载失败：" + folder.error());
        folders.push_back(std::move(*folder));
    }
    return folders;
}

void cleanup_extension_staging(fs::path const& store)
{
    constexpr std::string_view prefix = ".staging-";
    std::error_code ec;
    std::vector<fs::path> stale;
    for (fs::directory_iterator it(store, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string const file_name = it->path().filename().native();
        std::string_view const name = file_name;
        if (!name.starts_with(prefix))
            continue;
        auto const digits = name.substr(prefix.size(), name.find('-', prefix.size()) - prefix.size());
        std::int64_t pid = 0;
        auto const [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
        if (error != std::errc {} || end != digits.data() + digits.size())
            continue;
        struct stat info { };
        if (::lstat(it->path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            continue;
        if (pid == ::getpid() || !core::is_process_alive(pid))
            stale.push_back(it->path());
    }
    for (auto const& folder : stale)
        (void)core::remove_tree(folder);
}

MessageResult<> unpack_extension_package(fs::path const& store, fs::path const& package_folder,
    std::span<std::uint8_t const> archive, UnpackLimits const& limits)
{
    if (auto created = core::create_private_dir(store); !created)
        return std::unexpected(created.error().message);
    // Exclusive: a folder of that name that is already there is not ours to fill. Two unpacks in
    // one nanosecond would pick the same name; the later one takes the next reading of the clock.
    fs::path staging_path;
    for (int attempt = 1;; ++attempt) {
        staging_path = store / staging_name();
        if (::mkdir(staging_path.c_str(), 0700) == 0)
            break;
        if (errno != EEXIST || attempt == 8)
            return std::unexpected(core::io_error_text(errno));
    }
    StagingFolder staging(staging_path);

    if (auto unpacked = unpack_entries(archive, staging.path(), limits); !unpacked)
        return unpacked;
    if (!holds_manifest(staging.path()))
        return refuse(extension_messages::manifest_missing);
    // Never onto an existing folder: a package folder is created once, whole, and then only read.
    if (::renameat2(AT_FDCWD, staging.path().c_str(), AT_FDCWD, package_folder.c_str(), RENAME_NOREPLACE) != 0) {
        int const error = errno;
        if (holds_manifest(package_folder))
            return {};
        return std::unexpected(core::io_error_text(error));
    }
    return {};
}

} // namespace vk::engine
