#include "native_host.hpp"

#include <vk/bridge/wire.hpp>
#include <vk/core/files.hpp>
#include <vk/core/json.hpp>
#include <vk/core/utf8.hpp>

#include <array>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vk::native_host {

namespace wire = bridge::wire;
using core::ErrorKind;
using core::fail;

namespace {

constexpr std::size_t read_buffer_size = 8192;
// A bridge that stops reading must not hold the browser's side forever: each message must be
// written whole within this time, however slowly the bridge takes it.
constexpr std::chrono::seconds socket_write_timeout { 30 };

core::Error os_error(int errno_value) { return { ErrorKind::Io, core::io_error_text(errno_value) }; }

enum class Filled : std::uint8_t { Full, EndedBeforeAny, EndedInside, Failed };

// Reads exactly `size` bytes, telling apart an end of input before the first byte and inside.
Filled read_exact(int fd, char* data, std::size_t size, int& error)
{
    std::size_t got = 0;
    while (got < size) {
        ssize_t const n = ::read(fd, data + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = errno;
            return Filled::Failed;
        }
        if (n == 0)
            return got == 0 ? Filled::EndedBeforeAny : Filled::EndedInside;
        got += static_cast<std::size_t>(n);
    }
    return Filled::Full;
}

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

core::Result<void> write_frame(int fd, std::string_view payload)
{
    auto const size = static_cast<std::uint32_t>(payload.size());
    std::array<char, 4> const header { static_cast<char>(size & 0xff), static_cast<char>((size >> 8) & 0xff),
                                       static_cast<char>((size >> 16) & 0xff), static_cast<char>((size >> 24) & 0xff) };
    if (auto written = core::write_all(fd, std::string_view(header.data(), header.size())); !written)
        return written;
    return core::write_all(fd, payload);
}

core::Result<void> relay_line(int output_fd, std::string const& line)
{
    if (!core::is_valid_utf8(line))
        return fail(ErrorKind::InvalidInput, "stream did not contain valid UTF-8");
    return write_frame(output_fd, line);
}

// The bridge-to-browser direction: each line from the bridge becomes one frame, unparsed.
core::Result<void> relay_bridge_to_browser(int socket_fd, int output_fd)
{
    wire::LineSplitter splitter(wire::limits::max_bridge_line);
    std::array<char, read_buffer_size> buffer {};
    std::string line;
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
        ssize_t const n = ::read(socket_fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::unexpected(os_error(errno));
        if (n == 0) {
            // A last line without a line feed is still relayed.
            auto const status = splitter.rest(line);
            if (status == wire::LineSplitter::Status::TooLong)
                return fail(ErrorKind::TooLarge, "response too large");
            if (status == wire::LineSplitter::Status::Line)
                return relay_line(output_fd, line);
            return {};
        }
        splitter.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
}

struct WriterOutcome {
    core::Result<void> result;
    bool panicked = false;
};

// The browser-to-bridge direction, until the browser closes its side.
core::Result<void> relay_browser_to_bridge(int input_fd, int socket_fd, std::string_view origin)
{
    for (;;) {
        std::array<char, 4> header {};
        int error = 0;
        switch (read_exact(input_fd, header.data(), header.size(), error)) {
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
        switch (read_exact(input_fd, payload.data(), payload.size(), error)) {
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
