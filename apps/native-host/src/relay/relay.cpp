#include "relay.hpp"

#include <vk/bridge/wire.hpp>
#include <vk/core/encoding.hpp>
#include <vk/core/files.hpp>
#include <vk/core/json.hpp>
#include <vk/core/utf8.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <sys/uio.h>
#include <unistd.h>

namespace vk::native_host {

namespace wire = bridge::wire;
using core::ErrorKind;
using core::fail;

namespace {

// Large reads keep the wake-ups per long line few: a 400 KB line takes about 7 reads, not 50.
constexpr std::size_t read_buffer_size = 64 * 1024;
// A bridge that stops reading must not hold the browser's side forever: each message must be
// written whole within this time, however slowly the bridge takes it.
constexpr std::chrono::seconds socket_write_timeout { 30 };

enum class Filled : std::uint8_t { Full, EndedBeforeAny, EndedInside, Failed };

// The browser's side of the stream, read in large pieces: a small frame's length and text then
// come in with one read.
class Input {
public:
    explicit Input(int fd)
        : m_fd(fd)
        , m_buffer(std::make_unique<char[]>(read_buffer_size))
    {
    }

    // Reads exactly `size` bytes, telling apart an end of input before the first byte and inside.
    Filled read_exact(char* data, std::size_t size, int& error)
    {
        std::size_t got = take(data, size);
        while (got < size) {
            // What does not fit the buffer is read straight into its place.
            bool const direct = size - got >= read_buffer_size;
            ssize_t const n
                = direct ? ::read(m_fd, data + got, size - got) : ::read(m_fd, m_buffer.get(), read_buffer_size);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                error = errno;
                return Filled::Failed;
            }
            if (n == 0)
                return got == 0 ? Filled::EndedBeforeAny : Filled::EndedInside;
            if (direct) {
                got += static_cast<std::size_t>(n);
            } else {
                m_begin = 0;
                m_end = static_cast<std::size_t>(n);
                got += take(data + got, size - got);
            }
        }
        return Filled::Full;
    }

    // Whether a whole frame already waits in the buffer, so taking it needs no read.
    [[nodiscard]] bool holds_frame() const
    {
        std::size_t const held = m_end - m_begin;
        if (held < 4)
            return false;
        return held - 4 >= core::read_le32({ m_buffer.get() + m_begin, 4 });
    }

private:
    std::size_t take(char* data, std::size_t size)
    {
        std::size_t const count = std::min(size, m_end - m_begin);
        std::memcpy(data, m_buffer.get() + m_begin, count);
        m_begin += count;
        return count;
    }

    int m_fd;
    std::unique_ptr<char[]> m_buffer;
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
};

// Lengths and texts go out in one system call, so the browser wakes once for the lines that came
// in with one read.
core::Result<void> write_frames(int fd, std::span<std::string_view const> payloads)
{
    std::string headers;
    headers.reserve(4 * payloads.size()); // never reallocated below: the parts point into it
    std::vector<iovec> parts;
    parts.reserve(2 * payloads.size());
    for (auto payload : payloads) {
        core::append_le32(headers, static_cast<std::uint32_t>(payload.size()));
        parts.push_back(iovec { headers.data() + headers.size() - 4, 4 });
        parts.push_back(iovec { const_cast<char*>(payload.data()), payload.size() });
    }
    std::size_t part = 0;
    while (part < parts.size()) {
        auto const count = std::min<std::size_t>(parts.size() - part, IOV_MAX);
        ssize_t n = ::writev(fd, &parts[part], static_cast<int>(count));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(ErrorKind::Io, core::io_error_text(errno));
        // Skip what a short write took.
        for (; part < parts.size() && static_cast<std::size_t>(n) >= parts[part].iov_len; ++part)
            n -= static_cast<ssize_t>(parts[part].iov_len);
        if (part < parts.size()) {
            parts[part].iov_base = static_cast<char*>(parts[part].iov_base) + n;
            parts[part].iov_len -= static_cast<std::size_t>(n);
        }
    }
    return {};
}

// The next message from the browser as the line for the bridge; nothing once the browser closed
// its side between messages.
core::Result<std::optional<std::string>> next_line(Input& input, std::string_view origin)
{
    std::array<char, 4> header {};
    int error = 0;
    switch (input.read_exact(header.data(), header.size(), error)) {
    case Filled::Full:
        break;
    case Filled::EndedBeforeAny:
    case Filled::EndedInside:
        return std::nullopt; // The browser closed its side, also in the middle of a length.
    case Filled::Failed:
        return fail(ErrorKind::Io, core::io_error_text(error));
    }
    auto const size = core::read_le32({ header.data(), header.size() });
    if (size == 0 || size > wire::limits::max_frame)
        return fail(ErrorKind::TooLarge, "message size out of range");

    std::string payload(size, '\0');
    switch (input.read_exact(payload.data(), payload.size(), error)) {
    case Filled::Full:
        break;
    case Filled::EndedBeforeAny:
    case Filled::EndedInside:
        return fail(ErrorKind::Io, "input ended inside a message");
    case Filled::Failed:
        return fail(ErrorKind::Io, core::io_error_text(error));
    }

    auto message = core::parse_json(payload, wire::limits::max_frame);
    if (!message)
        return std::unexpected(message.error());
    // The bridge trusts this origin for pairing: whatever the extension wrote is replaced by
    // what the browser told us.
    if (message->is_object()) {
        auto const kind = message->find("kind");
        if (kind != message->end() && kind->is_string() && kind->get_ref<std::string const&>() == "hello")
            (*message)["origin"] = std::string(origin);
    }
    auto line = core::to_text(*message);
    // Rewriting can lengthen a message (1e15 is written out in full); the bridge drops a
    // connection whose line passes its limit, so such a message is refused here.
    if (line.size() > wire::limits::max_extension_line)
        return fail(ErrorKind::TooLarge, "message size out of range");
    line.push_back('\n');
    return line;
}

} // namespace

core::Result<void> relay_bridge_to_browser(int socket_fd, int output_fd)
{
    using Status = wire::LineSplitter::Status;
    wire::LineSplitter splitter(wire::limits::max_bridge_line);
    std::vector<std::string_view> lines;
    std::string last;
    // Keeps a line the splitter gave to go out with the others of its read: true when one was
    // taken, false when the splitter needs more.
    auto const take = [&](Status status, std::string_view line) -> core::Result<bool> {
        if (status == Status::TooLong)
            return fail(ErrorKind::TooLarge, "response too large");
        if (status != Status::Line)
            return false;
        if (!core::is_valid_utf8(line))
            return fail(ErrorKind::InvalidInput, "stream did not contain valid UTF-8");
        lines.push_back(line);
        return true;
    };
    // The lines taken so far go out before a failure is reported, as they would one by one.
    auto const relay = [&](core::Result<void> outcome) -> core::Result<void> {
        auto written = write_frames(output_fd, lines);
        lines.clear();
        if (!written)
            return written;
        return outcome;
    };
    for (;;) {
        for (;;) {
            std::string_view line;
            auto const status = splitter.next(line);
            auto taken = take(status, line);
            if (!taken)
                return relay(std::unexpected(taken.error()));
            if (!*taken)
                break;
        }
        // The views point into the splitter until its next prepare().
        if (auto written = relay({}); !written)
            return written;
        auto const space = splitter.prepare(read_buffer_size);
        ssize_t const n = ::read(socket_fd, space.data(), space.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(ErrorKind::Io, core::io_error_text(errno));
        if (n == 0) {
            // A last line without a line feed is still relayed.
            auto const status = splitter.rest(last);
            auto taken = take(status, last);
            return relay(taken ? core::Result<void> {} : std::unexpected(taken.error()));
        }
        splitter.commit(static_cast<std::size_t>(n));
    }
}

core::Result<void> relay_browser_to_bridge(int input_fd, int socket_fd, std::string_view origin)
{
    Input input(input_fd);
    std::string pending;
    auto const send = [socket_fd](std::string_view bytes) -> core::Result<void> {
        auto const deadline = std::chrono::steady_clock::now() + socket_write_timeout;
        auto written = core::write_all(socket_fd, bytes, deadline);
        if (!written && written.error().kind == ErrorKind::Timeout)
            return fail(ErrorKind::Timeout, "write to the automation bridge timed out");
        return written;
    };
    for (;;) {
        auto line = next_line(input, origin);
        if (!line || !*line) {
            // What was taken before the end or the failure still goes out first.
            if (auto sent = send(pending); !sent)
                return sent;
            return line ? core::Result<void> {} : std::unexpected(line.error());
        }
        // Messages that came in with one read leave in one write, so the bridge wakes once for
        // them; a large one is not copied.
        bool const more = input.holds_frame();
        if (pending.empty() && (!more || (*line)->size() >= read_buffer_size)) {
            if (auto sent = send(**line); !sent)
                return sent;
            continue;
        }
        pending += **line;
        if (more && pending.size() < read_buffer_size)
            continue;
        auto sent = send(pending);
        pending.clear();
        if (!sent)
            return sent;
    }
}

} // namespace vk::native_host
