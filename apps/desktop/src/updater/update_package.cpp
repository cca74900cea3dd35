/*
 * Turns a gzip tarball held in memory into a tree of plain files and folders on disk. Data flows
 * one way: the tar reader pulls blocks from the inflating source, and the unpacking loop turns
 * each header into a folder, a file or a refusal. The loop also asks the source for the last
 * header block, because the permission bits come from there and not from the reader. A refusal
 * stops at once and leaves what was written so far; replace_installation unpacks into a staging
 * folder that it removes on failure.
 */
#include "updater/update_package.hpp"
#include "dispatch/text_result.hpp"

#include <vk/core/files.hpp>
#include <vk/engine/profile_sync/tar.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

namespace vk::desktop {

namespace {

namespace tar = engine::tar;

// In a tar header the mode is text in bytes 100 to 107.
constexpr std::size_t mode_offset = 100;
constexpr std::size_t mode_size = 8;

std::string errno_text(std::string_view context, int error)
{
    return core::from_errno(context, error).message;
}

// Inflates a gzip stream held in memory. Every read is filled completely until the stream ends,
// so the tar reader asks for each header block in one call, and the last block-sized read before
// an entry is handed out is that entry's header: the mode is taken from there, because the shared
// reader does not report it.
class GzipSource final : public tar::Source {
public:
    explicit GzipSource(std::string_view compressed)
    {
        // zlib declares the input pointer without const but only reads through it. The bytes are
        // not copied, so they must outlive this object.
        m_stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
        m_stream.avail_in = static_cast<uInt>(compressed.size());
        // avail_in is narrower than size_t, so a larger package would be cut by the cast above; it
        // leaves m_ready false and read refuses it. The size test comes first, so inflateInit2 is
        // not run for such a package and the destructor has nothing to end. 16 + MAX_WBITS makes
        // zlib accept a gzip wrapper only.
        m_ready = compressed.size() <= std::numeric_limits<uInt>::max()
            && inflateInit2(&m_stream, 16 + MAX_WBITS) == Z_OK;
    }
    ~GzipSource() override
    {
        if (m_ready)
            inflateEnd(&m_stream);
    }
    // zlib's inner state belongs to this one stream object; a copy would end the same state twice.
    GzipSource(GzipSource const&) = delete;
    GzipSource& operator=(GzipSource const&) = delete;

    engine::MessageResult<std::size_t> read(std::span<std::uint8_t> buffer) override
    {
        if (!m_ready)
            return refuse(std::string(update_texts::invalid_package));
        std::size_t filled = 0;
        // One inflate call may fill only part of the buffer, so it is repeated from the filled
        // offset. A short or zero count therefore means the stream has ended. Input used up while
        // room is left, with no end marker seen, means a truncated package.
        while (filled < buffer.size() && !m_ended) {
            m_stream.next_out = buffer.data() + filled;
            m_stream.avail_out = static_cast<uInt>(buffer.size() - filled);
            auto const status = inflate(&m_stream, Z_NO_FLUSH);
            filled = buffer.size() - m_stream.avail_out;
            if (status == Z_STREAM_END)
                m_ended = true;
            else if (status != Z_OK)
                return refuse("the update package is not a valid gzip stream");
            else if (m_stream.avail_in == 0 && m_stream.avail_out != 0)
                return refuse("the update package ends inside its gzip stream");
        }
        // Content is read through a much larger buffer, so a request for exactly one block marks a
        // header candidate.
        if (buffer.size() == tar::block_size && filled == tar::block_size)
            std::memcpy(m_last_block.data(), buffer.data(), tar::block_size);
        return filled;
    }

    [[nodiscard]] std::array<std::uint8_t, tar::block_size> const& last_block() const { return m_last_block; }

private:
    z_stream m_stream {};
    bool m_ready = false;
    bool m_ended = false;
    std::array<std::uint8_t, tar::block_size> m_last_block {};
};

// The header's octal mode field; 0644 when it holds something else (a base-256 number).
mode_t header_mode(std::array<std::uint8_t, tar::block_size> const& block)
{
    // The text "0000755" followed by a NUL gives 0755: each digit shifts the value by three bits
    // and the NUL ends the loop. Spaces are skipped only before the first digit.
    mode_t mode = 0;
    bool any = false;
    for (std::size_t i = mode_offset; i < mode_offset + mode_size; ++i) {
        auto const c = static_cast<char>(block[i]);
        if (c == ' ' && !any)
            continue;
        if (c < '0' || c > '7')
            break;
        mode = (mode << 3) | static_cast<mode_t>(c - '0');
        any = true;
    }
    return any ? mode : 0644;
}

// The entry's path as components below the target folder; nothing when it is unsafe.
std::optional<std::vector<std::string>> safe_components(std::string_view path)
{
    // A NUL would cut the path short in the system calls, so the name checked here would differ
    // from the name created.
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::vector<std::string> components;
    while (!path.empty()) {
        auto const end = path.find('/');
        auto const part = path.substr(0, end);
        // Refused wherever it stands, so even "a/../b", which stays inside the folder, is not
        // accepted.
        if (part == "..")
            return std::nullopt;
        // "./a//b/" becomes "a" and "b", while "./" becomes an empty list, which the caller takes
        // as the target folder itself.
        if (!part.empty() && part != ".")
            components.emplace_back(part);
        if (end == std::string_view::npos)
            break;
        path.remove_prefix(end + 1);
    }
    return components;
}

// Creates each missing folder below `base`. Only folders made here exist in the tree, and the
// package cannot make links, so nothing on the way can lead out of `base`.
TextResult<> make_folders(std::filesystem::path const& base, std::vector<std::string> const& parts,
    std::size_t count, mode_t mode)
{
    auto path = base;
    for (std::size_t i = 0; i < count; ++i) {
        path /= parts[i];
        bool const last = i + 1 == count;
        // mkdir applies the process umask, so chmod sets the exact bits afterwards. Parents get
        // 0755 and only the last folder gets the requested mode.
        if (::mkdir(path.c_str(), last ? mode : 0755) == 0) {
            if (::chmod(path.c_str(), last ? mode : 0755) != 0)
                return refuse(errno_text("chmod " + path.string(), errno));
            continue;
        }
        // An existing folder is normal, since earlier entries share parents, and it keeps its
        // mode. lstat does not follow a link, so only a real folder passes.
        if (errno != EEXIST)
            return refuse(errno_text("create folder " + path.string(), errno));
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            return refuse("the update package holds " + path.filename().string() + " both as a file and a folder");
    }
    return {};
}

} // namespace

bool is_gzip(std::string_view bytes)
{
    // The cast matters where char is signed: 0x8b would be negative there and never match.
    return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1f
        && static_cast<unsigned char>(bytes[1]) == 0x8b;
}

TextResult<> unpack_update_package(
    std::string_view package, std::filesystem::path const& folder, UnpackLimits limits)
{
    if (!is_gzip(package))
        return refuse(std::string(update_texts::invalid_package));
    GzipSource source(package);
    tar::Reader reader(source);
    std::uint64_t entries = 0;
    std::uint64_t bytes = 0;
    std::vector<std::uint8_t> buffer(256 * 1024);
    for (;;) {
        auto entry = reader.next();
        if (!entry)
            return refuse("the update package is not a valid archive: " + entry.error());
        if (!*entry)
            break;
        // Folders count too, and exactly max_entries entries are still accepted.
        if (++entries > limits.max_entries)
            return refuse("the update package holds too many entries");
        auto const& current = **entry;
        // Taken before any content is read, while the last block is still this entry's header.
        // 04777 becomes 0755 and 0444 becomes 0644.
        auto const mode = static_cast<mode_t>((header_mode(source.last_block()) & 0755) | 0600);
        auto parts = safe_components(current.path);
        if (!parts)
            return refuse("the update package holds an entry outside its folder");
        // Older tar archives mark a regular file with a NUL type instead of '0'.
        bool const is_file = current.type == '0' || current.type == '\0';
        if (!is_file && current.type != '5')
            return refuse("the update package holds an entry that is neither a regular file nor a folder");
        if (parts->empty()) {
            if (is_file)
                return refuse("the update package holds an entry outside its folder");
            continue;
        }
        if (!is_file) {
            // The owner needs search permission too, or later entries could not be created inside
            // the folder.
            if (auto made = make_folders(folder, *parts, parts->size(), mode | 0700); !made)
                return made;
            continue;
        }
        // bytes never exceeds max_bytes, so the subtraction cannot wrap, whereas adding a huge
        // declared size to bytes could.
        if (current.size > limits.max_bytes - bytes)
            return refuse("the update package unpacks to more than the updater accepts");
        bytes += current.size;
        if (auto made = make_folders(folder, *parts, parts->size() - 1, 0755); !made)
            return made;
        auto path = folder;
        for (auto const& part : *parts)
            path /= part;
        // O_EXCL turns a repeated name into an error instead of overwriting the first file. The
        // file stays at 0600 until its content is complete.
        core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd)
            return refuse(errno == EEXIST ? "the update package holds " + path.filename().string() + " twice"
                                          : errno_text("create " + path.string(), errno));
        std::uint64_t left = current.size;
        // An empty file skips this loop but is still created and given its mode.
        while (left > 0) {
            auto n = reader.read_content(buffer);
            if (!n)
                return refuse("the update package is not a valid archive: " + n.error());
            if (*n == 0)
                return refuse(std::string("the update package is truncated"));
            // write may take fewer bytes than offered or be interrupted by a signal, so it goes on
            // from the first unwritten byte.
            for (std::size_t written = 0; written < *n;) {
                auto const w = ::write(fd.get(), buffer.data() + written, *n - written);
                if (w < 0 && errno == EINTR)
                    continue;
                if (w < 0)
                    return refuse(errno_text("write " + path.string(), errno));
                written += static_cast<std::size_t>(w);
            }
            left -= *n;
        }
        if (::fchmod(fd.get(), mode) != 0)
            return refuse(errno_text("chmod " + path.string(), errno));
    }
    return {};
}

} // namespace vk::desktop
