#pragma once

// The tar stream of profile archives, written and read by our own code: the writer produces
// exactly the GNU form (one header block per regular file, the "././@LongLink" long-name entry for
// names over 100 bytes, two zero blocks at the end); the reader takes GNU, POSIX ustar and pax
// streams, applies long-name, long-link and pax extended records to the entry that follows, and
// hands every other entry to the caller to judge.

#include <vk/engine/error.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace vk::engine::tar {

inline constexpr std::size_t block_size = 512;
inline constexpr std::size_t name_field_size = 100;

// Where written bytes go. A sink may refuse a write (a budget), with the text the user reads.
class Sink {
public:
    virtual ~Sink() = default;
    [[nodiscard]] virtual MessageResult<> write(std::span<std::uint8_t const> bytes) = 0;
};

// Where read bytes come from. A result of 0 bytes means the end of the stream.
class Source {
public:
    virtual ~Source() = default;
    [[nodiscard]] virtual MessageResult<std::size_t> read(std::span<std::uint8_t> buffer) = 0;
};

struct FileHeader {
    std::string path;       // the entry name, bytes as stored
    std::uint64_t size = 0; // content bytes that follow the header
    std::int64_t mtime = 0; // whole seconds since the Unix epoch; earlier times are written as 0
};

// The GNU long-name entry when the path does not fit the name field, then the file's header
// block. The name field then holds the path cut back to a whole UTF-8 character.
[[nodiscard]] MessageResult<> write_file_header(Sink& sink, FileHeader const& header);

// The zero bytes that complete the last block of `content_size` bytes of content.
[[nodiscard]] MessageResult<> write_padding(Sink& sink, std::uint64_t content_size);

// The two zero blocks that end the stream.
[[nodiscard]] MessageResult<> write_end(Sink& sink);

// The type flag of GNU's sparse files; pax entries with GNU sparse records are reported with it too.
inline constexpr char sparse_type = 'S';

struct Entry {
    std::string path;       // after long-name and pax records; raw bytes, not checked as text
    char type = '0';        // the header's type flag ('\0' for old regular files), or sparse_type
    std::uint64_t size = 0; // after a pax "size" record
};

struct ReaderLimits {
    // Long names and pax records are read into memory; anything longer is refused, never buffered.
    std::size_t max_long_name = 4096;
    std::size_t max_pax_header = 65536;
    // An entry's stated size (header or pax) past this is refused before anything is skipped or
    // read, so a size near 2^64 can never wrap the reader's position arithmetic.
    std::uint64_t max_entry_size = std::uint64_t { 1 } << 40;
};

class Reader {
public:
    explicit Reader(Source& source, ReaderLimits limits = {}) : m_source(source), m_limits(limits) { }

    // The next entry, or nothing at the end of the archive (two zero blocks). A stream that ends
    // without them fails with "tar stream ends without its end-of-archive marker" (or "tar stream
    // ends inside a header"), a zero block followed by anything but another with "tar stream holds
    // a lone zero block", a stream that ends inside the previous entry's content or padding with "tar
    // stream ends inside an entry". Skips whatever the caller left unread of the previous entry.
    [[nodiscard]] MessageResult<std::optional<Entry>> next();

    // Reads the current entry's content; 0 at the entry's end, and also when the stream ends
    // early, so a short entry shows as fewer bytes than its size.
    [[nodiscard]] MessageResult<std::size_t> read_content(std::span<std::uint8_t> buffer);

    // True once next() has refused an entry whose stated size is past max_entry_size: a size the
    // stream really states, not a broken stream, so the caller answers with its own size text.
    [[nodiscard]] bool refused_entry_size() const { return m_refused_entry_size; }

private:
    [[nodiscard]] MessageResult<bool> read_block(std::uint8_t* block); // false at a clean end
    [[nodiscard]] MessageResult<> skip_rest();
    [[nodiscard]] MessageResult<std::string> read_record(std::uint64_t size, std::size_t limit, char const* what);

    Source& m_source;
    ReaderLimits m_limits;
    std::uint64_t m_remaining = 0; // content bytes of the current entry not yet read
    std::uint64_t m_padding = 0;   // zero bytes after the current entry's content
    bool m_truncated = false;
    bool m_ended = false;
    bool m_refused_entry_size = false;
};

} // namespace vk::engine::tar
