#include "native_host.hpp"

#include <vk/bridge/wire.hpp>
#include <vk/core/files.hpp>
#include <vk/core/json.hpp>
#include <vk/core/utf8.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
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

core::Error os_error(int errno_value)
{
    return { ErrorKind::Io, core::io_error_text(errno_value) };
}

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

core::Result<std::uint16_t> read_bridge_port()
{
    auto path = wire::port_file_path();
    if (!path)
        return std::unexpected(path.error());
    auto text = wire::read_port_file(*path);
    if (!text)
        return std::unexpected(text.error());
    auto value = core::parse_json(*text, wire::limits::max_port_file);
    if (!value)
        return std::unexpected(value.error());
    // The bridge only writes 1..65535; anything else is not a port we could connect to.
    std::optional<std::uint64_t> port;
    if (value->is_object()) {
        if (auto it = value->find("port"); it != value->end())
            port = core::json_to_u64(*it);
    }
    if (!port || *port > 65535)
        return fail(ErrorKind::InvalidInput, "missing bridge port");
    return static_cast<std::uint16_t>(*port);
}

core::Result<int> connect_bridge(std::uint16_t port)
{
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::unexpected(os_error(errno));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int result = 0;
    do {
        result = ::connect(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        int const error = errno;
        ::close(fd);
        return std::unexpected(os_error(error));
    }
    int const one = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
        int const error = errno;
        ::close(fd);
        return std::unexpected(os_error(error));
    }
    return fd;
}

// Length and text go out in one system call, so the browser wakes once per frame.
core::Result<void> write_frame(int fd, std::string_view payload)
{
    auto const size = static_cast<std::uint32_t>(payload.size());
    std::array<char, 4> header { static_cast<char>(size & 0xff), static_cast<char>((size >> 8) & 0xff),
        static_cast<char>((size >> 16) & 0xff), static_cast<char>((size >> 24) & 0xff) };
    std::array<iovec, 2> parts { iovec { header.data(), header.size() },
        iovec { const_cast<char*>(payload.data()), payload.size() } };
    std::size_t part = 0;
    while (part < parts.size()) {
        ssize_t n = ::writev(fd, &parts[part], static_cast<int>(parts.size() - part));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::unexpected(os_error(errno));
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

core::Result<void> relay_line(int output_fd, std::string_view line)
{
    if (!core::is_valid_utf8(line))
        return fail(ErrorKind::InvalidInput, "stream did not contain valid UTF-8");
    return write_frame(output_fd, line);
}

// The bridge-to-browser direction: each line from the bridge becomes one frame, unparsed.
core::Result<void> relay_bridge_to_browser(int socket_fd, int output_fd)
{
    wire::LineSplitter splitter(wire::limits::max_bridge_line);
    std::string_view line;
    std::string last;
    for (;;) {
        for (;;) {
            auto const status = splitter.next(line);
            if (status == wire::LineSplitter::Status::TooLong)
                return fail(ErrorKind::TooLarge, "response too large");
            if (status == wire::LineSplitter::Status::NeedMore)
                break;
            if (auto relayed = relay_line(output_fd, line); !relayed)
                return relayed;
        }
        auto const space = splitter.prepare(read_buffer_size);
        ssize_t const n = ::read(socket_fd, space.data(), space.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::unexpected(os_error(errno));
        if (n == 0) {
            // A last line without a line feed is still relayed.
            auto const status = splitter.rest(last);
            if (status == wire::LineSplitter::Status::TooLong)
                return fail(ErrorKind::TooLarge, "response too large");
            if (status == wire::LineSplitter::Status::Line)
                return relay_line(output_fd, last);
            return {};
        }
        splitter.commit(static_cast<std::size_t>(n));
    }
}

struct WriterOutcome {
    core::Result<void> result;
    bool panicked = false;
};

// The browser-to-bridge direction, until the browser closes its side.
core::Result<void> relay_browser_to_bridge(int input_fd, int socket_fd, std::string_view origin)
{
    Input input(input_fd);
    for (;;) {
        std::array<char, 4> header {};
        int error = 0;
        switch (input.read_exact(header.data(), header.size(), error)) {
        case Filled::Full:
            break;
        case Filled::EndedBeforeAny:
        case Filled::EndedInside:
            return {}; // The browser closed its side, also in the middle of a length.
        case Filled::Failed:
            return std::unexpected(os_error(error));
        }
        std::uint32_t size = 0;
        for (std::size_t i = 0; i < 4; ++i)
            size |= static_cast<std::uint32_t>(static_cast<unsigned char>(header[i])) << (8 * i);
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
            return std::unexpected(os_error(error));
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
        auto const deadline = std::chrono::steady_clock::now() + socket_write_timeout;
        if (auto written = core::write_all(socket_fd, line, deadline); !written) {
            if (written.error().kind == ErrorKind::Timeout)
                return fail(ErrorKind::Timeout, "write to the automation bridge timed out");
            return written;
        }
    }
}

} // namespace

core::Result<void> run_native_host(std::string_view origin, std::string_view extension_id, int input_fd, int output_fd)
{
    // The port file comes first, so its errors are reported even for a wrong origin.
    auto port = read_bridge_port();
    if (!port)
        return std::unexpected(port.error());
    if (!wire::is_accepted_origin(origin, extension_id))
        return fail(ErrorKind::InvalidInput, "invalid extension origin");

    auto socket = connect_bridge(*port);
    if (!socket)
        return std::unexpected(socket.error());
    int const socket_fd = *socket;
    int const reader_fd = ::fcntl(socket_fd, F_DUPFD_CLOEXEC, 0);
    if (reader_fd < 0)
        return std::unexpected(os_error(errno));

    // Owned by the writer thread as much as by this one: on an error the process ends without
    // waiting for the thread, which may still be blocked in a read.
    auto outcome = std::make_shared<WriterOutcome>();
    std::thread writer([reader_fd, output_fd, outcome] {
        try {
            outcome->result = relay_bridge_to_browser(reader_fd, output_fd);
        } catch (...) {
            outcome->panicked = true;
        }
        ::close(reader_fd);
    });

    auto relayed = relay_browser_to_bridge(input_fd, socket_fd, origin);
    if (!relayed) {
        writer.detach();
        return relayed;
    }
    // Lets the bridge see the end of the stream and close the connection, which ends the writer.
    if (::shutdown(socket_fd, SHUT_WR) != 0) {
        int const error = errno;
        writer.detach();
        return std::unexpected(os_error(error));
    }
    writer.join();
    ::close(socket_fd);
    if (outcome->panicked)
        return fail(ErrorKind::Io, "native host writer panicked");
    return outcome->result;
}

} // namespace vk::native_host
