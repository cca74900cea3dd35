#include "native_host.hpp"

#include "relay/relay.hpp"

#include <vk/bridge/wire.hpp>
#include <vk/core/json.hpp>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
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

core::Result<std::uint16_t> read_bridge_port()
{
    auto path = wire::host_port_file_path();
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
        return fail(ErrorKind::Io, core::io_error_text(errno));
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
        return fail(ErrorKind::Io, core::io_error_text(error));
    }
    int const one = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
        int const error = errno;
        ::close(fd);
        return fail(ErrorKind::Io, core::io_error_text(error));
    }
    return fd;
}

struct WriterOutcome {
    core::Result<void> result;
    bool panicked = false;
};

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
        return fail(ErrorKind::Io, core::io_error_text(errno));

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
        return fail(ErrorKind::Io, core::io_error_text(error));
    }
    writer.join();
    ::close(socket_fd);
    if (outcome->panicked)
        return fail(ErrorKind::Io, "native host writer panicked");
    return outcome->result;
}

} // namespace vk::native_host
