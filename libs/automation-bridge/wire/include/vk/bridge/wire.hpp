#pragma once

// What the automation bridge and the native messaging host agree on: where the port file lives,
// the limits of both directions, the accepted caller origins and the line splitter. Header-only,
// so the host shares these facts with the bridge without linking it.

#include <vk/core/files.hpp>
#include <vk/core/folders.hpp>
#include <vk/core/result.hpp>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>


namespace vk::bridge::wire {

namespace limits {
// A native-messaging frame from the browser: 1 byte up to 8 MiB.
inline constexpr std::size_t max_frame = 8 * 1024 * 1024;
// A line from the bridge that the host turns into a frame for the browser.
inline constexpr std::size_t max_bridge_line = 1'000'000;
// A line the bridge reads: the host's largest frame after it added the origin, with room to spare.
// The host refuses to send anything longer, so a longer line never comes from a well-behaved host.
inline constexpr std::size_t max_extension_line = max_frame + 64 * 1024;
// The port file holds one small object.
inline constexpr std::size_t max_port_file = 4096;
} // namespace limits

// Set by the program for the browsers it starts, which pass it on to the native host: the path of
// the instance's port file.
inline constexpr std::string_view port_file_variable = "VELLUMKITE_AUTOMATION_PORT_FILE";
inline constexpr std::string_view origin_scheme = "chrome-extension://";

// The two forms in which the browser names the calling extension, compared byte for byte.
[[nodiscard]] inline bool is_accepted_origin(std::string_view origin, std::string_view extension_id)
{
    if (!origin.starts_with(origin_scheme))
        return false;
    origin.remove_prefix(origin_scheme.size());
    if (origin.ends_with('/'))
        origin.remove_suffix(1);
    return !extension_id.empty() && origin == extension_id;
}

// The port file's name for the instance of `instance_key` (core::instance_key).
[[nodiscard]] inline std::string port_file_name(std::string_view instance_key)
{
    return "vellumkite-automation-bridge-" + std::string(instance_key) + ".json";
}

// The port file of the instance of this process's data folder: in the per-user private folder
// (created 0700 when missing, refused when another user could have prepared it), named after the
// instance's key, so that instances on two data folders publish two ports and every spelling of one
// data folder finds one file.
[[nodiscard]] inline core::Result<std::filesystem::path> port_file_path()
{
    auto const data = VK_TRY(core::app_data_dir());
    auto const key = VK_TRY(core::instance_key(data, core::app_identifier));
    auto const dir = VK_TRY(core::private_runtime_dir());
    return dir / port_file_name(key);
}

// Where the native host finds its bridge: the port file the program named for the browsers it
// started (they pass their environment on to the host they start); without that, the port file of
// the data folder the environment names, which the program uses when it is started with the same
// environment.
[[nodiscard]] inline core::Result<std::filesystem::path> host_port_file_path()
{
    char const* named = std::getenv(std::string(port_file_variable).c_str());
    if (named && named[0] == '/')
        return std::filesystem::path(named);
    return port_file_path();
}

// Reads the whole port file, refusing a link, anything but a regular file, a file of another user
// and a file larger than the limit. A missing file is reported in the system's own words.
[[nodiscard]] inline core::Result<std::string> read_port_file(std::filesystem::path const& path)
{
    auto text = core::read_file(path, limits::max_port_file, core::FinalLink::Refuse);
    if (!text && text.error().kind == core::ErrorKind::NotFound)
        return core::fail(core::ErrorKind::Io, core::io_error_text(ENOENT));
    return text;
}

// Splits a byte stream into lines at each line feed, dropping the line feed and a carriage return
// before it. A line whose length passes `max_line` is refused as soon as it does, before more of it
// is stored. Bytes can be read straight into the splitter (`prepare` then `commit`) and lines taken
// as views into it, so a long line is not copied on its way through.
class LineSplitter {
public:
    enum class Status : std::uint8_t { Line, NeedMore, TooLong };

    explicit LineSplitter(std::size_t max_line)
        : m_max_line(max_line)
    {
    }

    // Changes the limit for the lines not yet taken (a peer that proved who it is may send more).
    void set_max_line(std::size_t max_line) { m_max_line = max_line; }
    [[nodiscard]] std::size_t max_line() const { return m_max_line; }

    void feed(std::string_view bytes)
    {
        auto space = prepare(bytes.size());
        std::memcpy(space.data(), bytes.data(), bytes.size());
        commit(bytes.size());
    }

    // Room for `size` more bytes at the end of the stream; `commit` then says how many were filled.
    // Views from `next` stay valid until the next `prepare` or `feed`.
    [[nodiscard]] std::span<char> prepare(std::size_t size)
    {
        compact();
        if (m_buffer.size() - m_end < size)
            m_buffer.resize(std::max(m_end + size, m_buffer.size() * 2));
        return { m_buffer.data() + m_end, size };
    }

    void commit(std::size_t size) { m_end += size; }

    // Takes the next complete line as a view into the splitter.
    [[nodiscard]] Status next(std::string_view& line)
    {
        std::string_view const pending(m_buffer.data() + m_scanned, m_end - m_scanned);
        auto const found = pending.find('\n');
        if (found == std::string_view::npos) {
            m_scanned = m_end;
            // One byte of slack: a carriage return may still turn out to precede the line feed.
            return m_end - m_start > m_max_line + 1 ? Status::TooLong : Status::NeedMore;
        }
        std::size_t const end = m_scanned + found;
        std::size_t length = end - m_start;
        if (length > 0 && m_buffer[end - 1] == '\r')
            --length;
        if (length > m_max_line)
            return Status::TooLong;
        line = std::string_view(m_buffer.data() + m_start, length);
        m_start = end + 1;
        m_scanned = m_start;
        return Status::Line;
    }

    // Takes the next complete line into `line`.
    [[nodiscard]] Status next(std::string& line)
    {
        std::string_view view;
        auto const status = next(view);
        if (status == Status::Line)
            line.assign(view);
        return status;
    }

    // What is left after the last line feed once the stream has ended: a last line without a line
    // feed, taken as it is.
    [[nodiscard]] Status rest(std::string& line)
    {
        std::size_t const length = m_end - m_start;
        if (length > m_max_line)
            return Status::TooLong;
        if (length == 0)
            return Status::NeedMore;
        line.assign(m_buffer, m_start, length);
        m_start = m_scanned = m_end = 0;
        return Status::Line;
    }

    [[nodiscard]] bool empty() const { return m_end == m_start; }

private:
    void compact()
    {
        // Drop consumed bytes once they outweigh what is left, so a stream of short lines does not
        // grow the buffer and a long one is not copied over and over.
        if (m_start > 0 && m_start >= m_end - m_start) {
            std::memmove(m_buffer.data(), m_buffer.data() + m_start, m_end - m_start);
            m_end -= m_start;
            m_scanned -= m_start;
            m_start = 0;
        }
    }

    std::size_t m_max_line;
    // Storage; the stream's bytes are [m_start, m_end), the rest is room for reading.
    std::string m_buffer;
    std::size_t m_start = 0;
    std::size_t m_scanned = 0;
    std::size_t m_end = 0;
};

} // namespace vk::bridge::wire
