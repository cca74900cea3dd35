// The walk over a profile folder and the packer.

#include "gzip.hpp"

#include <vk/engine/profile_sync/profile_archive.hpp>
#include <vk/engine/profile_sync/tar.hpp>

#include <vk/core/result.hpp>

#include <vk/core/files.hpp>
#include <vk/core/utf8.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <thread>

namespace vk::engine {

namespace {

using core::UniqueFd;

std::string text(std::string_view message)
{
    return std::string(message);
}

enum class TopLink : std::uint8_t { Follow, Refuse };

struct FolderEntry {
    std::string name;
    unsigned char type; // DT_* as listed; DT_UNKNOWN where the file system does not say
};

// The entries of a folder, in the order the system lists them. A folder below the top is opened
// without following a link, so a folder swapped for a link (or a file) after its metadata read is
// not entered: that is a change of the profile, and the packer looks again. The profile folder
// itself may be a link to where the profile really lives.
MessageResult<std::vector<FolderEntry>> list_folder(std::filesystem::path const& folder, TopLink top = TopLink::Refuse)
{
    int const follow = top == TopLink::Follow ? 0 : O_NOFOLLOW;
    int const fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | follow | O_CLOEXEC);
    if (fd < 0 && top == TopLink::Refuse && (errno == ENOTDIR || errno == ELOOP))
        return std::unexpected(text(archive_messages::file_changed));
    if (fd < 0)
        return std::unexpected(pack_io_error_text(errno));
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        int const error = errno;
        ::close(fd);
        return std::unexpected(pack_io_error_text(error));
    }
    std::vector<FolderEntry> entries;
    for (;;) {
        errno = 0;
        dirent const* entry = ::readdir(dir);
        if (!entry) {
            int const error = errno;
            ::closedir(dir);
            if (error != 0)
                return std::unexpected(pack_io_error_text(error));
            return entries;
        }
        std::string_view const name = entry->d_name;
        if (name != "." && name != "..")
            entries.push_back({ std::string(name), entry->d_type });
    }
}

// The type of an entry the listing did not give, as a DT_* value (anything but a folder or a
// regular file counts as a link: it is skipped).
MessageResult<unsigned char> entry_type(std::filesystem::path const& path)
{
    struct stat st { };
    if (::lstat(path.c_str(), &st) != 0)
        return std::unexpected(pack_io_error_text(errno));
    return static_cast<unsigned char>(S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK);
}

enum class WalkOrder : std::uint8_t { Listed, Path };

// Sorts a folder's entries for the walk in path order. The order needs to know which entries are
// folders: where the listing does not say, the type is looked up, for the entries the walk would
// look up (text names that are not excluded).
MessageResult<> sort_in_path_order(
    std::filesystem::path const& folder, std::string const& prefix, std::vector<FolderEntry>& entries)
{
    for (auto& entry : entries) {
        if (entry.type != DT_UNKNOWN)
            continue;
        auto const relative = prefix + entry.name;
        if (!core::is_valid_utf8(relative))
            return std::unexpected(text(archive_messages::path_not_text));
        if (is_excluded_path(relative))
            continue;
        if (auto type = entry_type(folder / entry.name); type)
            entry.type = *type;
        else
            return std::unexpected(type.error());
    }
    std::sort(entries.begin(), entries.end(), [](FolderEntry const& a, FolderEntry const& b) {
        // Names hold no "/", so where one name is the start of the other, the next characters decide:
        // the end of a file's name sorts first, a folder's "/" against the other name's character.
        std::string_view const x = a.name;
        std::string_view const y = b.name;
        auto const common = std::min(x.size(), y.size());
        if (int const c = x.substr(0, common).compare(y.substr(0, common)); c != 0)
            return c < 0;
        if (x.size() < y.size())
            return a.type != DT_DIR || '/' < static_cast<unsigned char>(y[common]);
        if (y.size() < x.size())
            return b.type == DT_DIR && static_cast<unsigned char>(x[common]) < '/';
        return false;
    });
    return {};
}

// The walk over the synchronised files below `folder`, handing each to `take`. In listing order
// the folders' entries are visited as the system lists them; in path order they are sorted first
// (a folder as its name followed by "/", where the paths below it lie), so the files come in
// ascending bytewise order of their relative paths.
template <typename Take>
MessageResult<> walk_profile(std::filesystem::path const& profile_dir, std::filesystem::path const& folder,
    std::size_t max_files, WalkOrder order, Take&& take)
{
    // An explicit stack instead of recursion: a deep tree cannot exhaust the thread's stack, and
    // no folder stays open while its subfolders are walked.
    struct Frame {
        std::filesystem::path folder;
        std::string prefix; // relative path of the folder with a trailing "/", empty at the top
        std::vector<FolderEntry> entries;
        std::size_t next = 0;
    };
    std::string prefix;
    if (folder != profile_dir) {
        prefix = folder.lexically_relative(profile_dir).generic_string();
        if (prefix == ".")
            prefix.clear();
        else
            prefix += '/';
    }
    auto names = list_folder(folder, folder == profile_dir ? TopLink::Follow : TopLink::Refuse);
    if (!names)
        return std::unexpected(names.error());
    if (order == WalkOrder::Path)
        if (auto sorted = sort_in_path_order(folder, prefix, *names); !sorted)
            return sorted;
    std::vector<Frame> stack;
    stack.push_back({ folder, std::move(prefix), std::move(*names), 0 });
    std::size_t files = 0;

    while (!stack.empty()) {
        auto& frame = stack.back();
        if (frame.next == frame.entries.size()) {
            stack.pop_back();
            continue;
        }
        auto const& [name, listed_type] = frame.entries[frame.next++];
        std::string relative = frame.prefix + name;
        // Checked before anything else: a name that is not text fails the walk even where the
        // entry would have been skipped. "\" is an ordinary character in names here, so it is
        // kept; the path rule then refuses such a name if it is synchronised.
        if (!core::is_valid_utf8(relative))
            return std::unexpected(text(archive_messages::path_not_text));
        if (is_excluded_path(relative))
            continue;
        auto full = frame.folder / name;
        // The listing's type saves a look-up per entry; packing a file checks its type again.
        auto type = listed_type;
        if (type == DT_UNKNOWN) {
            auto looked_up = entry_type(full);
            if (!looked_up)
                return std::unexpected(looked_up.error());
            type = *looked_up;
        }
        bool const is_folder = type == DT_DIR;
        // Links are never followed. Pipes, sockets and devices are never packed: reading one
        // could hang or never end.
        if (!is_folder && type != DT_REG)
            continue;
        if (!is_synced_path(relative, is_folder))
            continue;
        if (!is_valid_archive_path(relative))
            return std::unexpected(text(archive_messages::path_invalid));
        if (is_folder) {
            auto listed = list_folder(full);
            if (!listed)
                return std::unexpected(listed.error());
            relative += '/';
            if (order == WalkOrder::Path)
                if (auto sorted = sort_in_path_order(full, relative, *listed); !sorted)
                    return sorted;
            // `frame` may dangle after the push.
            stack.push_back({ std::move(full), std::move(relative), std::move(*listed), 0 });
            continue;
        }
        if (files >= max_files)
            return std::unexpected(text(archive_messages::too_many_files));
        ++files;
        take(ProfileFile { std::move(relative), std::move(full) });
    }
    return {};
}

bool same_time(timespec const& a, timespec const& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

MessageResult<> pack_file(ProfileFile const& file, tar::Sink& stream, std::uint64_t& total, PackOptions const& options,
    std::vector<std::uint8_t>& buffer)
{
    struct stat before { };
    if (::lstat(file.full_path.c_str(), &before) != 0)
        return std::unexpected(pack_io_error_text(errno));
    // Only a regular file is opened: a folder, a link, or a pipe put in its place is a change.
    if (!S_ISREG(before.st_mode))
        return std::unexpected(text(archive_messages::file_changed));
    auto const size = static_cast<std::uint64_t>(before.st_size);
    if (size > options.limits.max_content_bytes || total > options.limits.max_content_bytes - size)
        return std::unexpected(text(archive_messages::content_too_large));
    total += size;

    // O_NONBLOCK: a pipe swapped in after the metadata read must not hang the pack before fstat
    // tells it apart. O_NOFOLLOW: a link swapped in must not make us read a file outside the profile.
    UniqueFd fd(::open(file.full_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) {
        if (errno == ELOOP)
            return std::unexpected(text(archive_messages::file_changed));
        return std::unexpected(pack_io_error_text(errno));
    }
    struct stat opened { };
    if (::fstat(fd.get(), &opened) != 0)
        return std::unexpected(core::io_error_text(errno));
    if (!S_ISREG(opened.st_mode) || opened.st_dev != before.st_dev || opened.st_ino != before.st_ino)
        return std::unexpected(text(archive_messages::file_changed));
    if (options.after_open)
        options.after_open(file);

    tar::FileHeader const header { file.relative_path, size, before.st_mtim.tv_sec };
    if (auto written = tar::write_file_header(stream, header); !written)
        return written;
    // At most the header's size is copied, so a file that grows cannot push the stream out of
    // step with its header; the checks below turn any difference into a change.
    std::uint64_t copied = 0;
    while (copied < size) {
        auto const want = static_cast<std::size_t>(std::min<std::uint64_t>(size - copied, buffer.size()));
        ssize_t const n = ::read(fd.get(), buffer.data(), want);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(core::io_error_text(errno));
        }
        if (n == 0)
            break;
        if (auto written = stream.write(std::span(buffer).first(static_cast<std::size_t>(n))); !written)
            return written;
        copied += static_cast<std::uint64_t>(n);
    }
    if (auto written = tar::write_padding(stream, copied); !written)
        return written;

    struct stat after { };
    if (::fstat(fd.get(), &after) != 0)
        return std::unexpected(core::io_error_text(errno));
    if (after.st_size != before.st_size || !same_time(after.st_mtim, before.st_mtim) || copied != size)
        return std::unexpected(text(archive_messages::file_changed));
    return {};
}

MessageResult<ArchiveBytes> pack_attempt(std::filesystem::path const& profile_dir, PackOptions const& options)
{
    std::string const too_large(archive_messages::archive_too_large);
    detail::VectorSink output;
    // Reserving the bound up front avoids the copies (and the double peak) of a growing buffer.
    output.reserve(static_cast<std::size_t>(options.limits.max_archive_bytes));
    detail::BudgetSink archive_budget(output, options.limits.max_archive_bytes, too_large);
    detail::GzipSink gzip(archive_budget, archive_limits::gzip_level);
    detail::BudgetSink stream(gzip, options.limits.max_stream_bytes, too_large);

    std::vector<std::uint8_t> buffer(128 * 1024);
    std::uint64_t total = 0;
    // Each file is packed as soon as the walk, in path order, reaches it, so compressing starts
    // with the walk instead of after it. A failure of the walk still comes before any failure to
    // pack: after one, the walk goes on to its end, and packing stops.
    std::optional<std::string> pack_failure;
    auto walked
        = walk_profile(profile_dir, profile_dir, options.limits.max_files, WalkOrder::Path, [&](ProfileFile&& file) {
              if (pack_failure)
                  return;
              if (auto packed = pack_file(file, stream, total, options, buffer); !packed)
                  pack_failure = std::move(packed.error());
          });
    if (!walked) {
        // The failure reported is the first the walk meets visiting entries in listing order.
        std::vector<ProfileFile> listed;
        auto listed_walk = collect_profile_files(profile_dir, profile_dir, listed, options.limits.max_files);
        return std::unexpected(listed_walk ? walked.error() : listed_walk.error());
    }
    if (pack_failure)
        return std::unexpected(*pack_failure);
    if (auto ended = tar::write_end(stream); !ended)
        return std::unexpected(ended.error());
    if (auto finished = gzip.finish(); !finished)
        return std::unexpected(finished.error());
    return std::move(output.bytes());
}

} // namespace

MessageResult<> collect_profile_files(std::filesystem::path const& profile_dir, std::filesystem::path const& folder,
    std::vector<ProfileFile>& files, std::size_t max_files)
{
    // The limit counts the files the list already holds.
    std::size_t const room = files.size() < max_files ? max_files - files.size() : 0;
    return walk_profile(profile_dir, folder, room, WalkOrder::Listed,
        [&files](ProfileFile&& file) { files.push_back(std::move(file)); });
}

MessageResult<ArchiveBytes> pack_profile_archive(std::filesystem::path const& profile_dir)
{
    return pack_profile_archive(profile_dir, PackOptions {});
}

MessageResult<ArchiveBytes> pack_profile_archive(std::filesystem::path const& profile_dir, PackOptions const& options)
{
    for (int attempt = 0;; ++attempt) {
        auto archive = pack_attempt(profile_dir, options);
        if (archive)
            return archive;
        // Only a profile that changed under us is worth another look; other failures repeat.
        bool const changed = archive.error().starts_with(archive_messages::file_changed);
        if (!changed || attempt + 1 >= archive_limits::pack_attempts)
            return archive;
        auto const wait = archive_limits::first_retry_wait * (1 << attempt);
        if (options.sleep)
            options.sleep(wait);
        else
            std::this_thread::sleep_for(wait);
    }
}

} // namespace vk::engine
