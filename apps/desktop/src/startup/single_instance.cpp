#include "startup/single_instance.hpp"

#include <vk/core/async_timeout.hpp>
#include <vk/core/close_on_exec.hpp>
#include <vk/core/encoding.hpp>
#include <vk/core/url.hpp>

#include "startup/app_config.hpp"

#include <boost/asio.hpp>

#include <chrono>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vk::desktop {

namespace {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;
using Clock = std::chrono::steady_clock;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A starting primary holds the lock a moment before it listens; a busy machine may stretch that.
constexpr auto connect_deadline = std::chrono::seconds(15);
constexpr auto peer_timeout = std::chrono::seconds(10);
constexpr char acknowledgement = 'A';

std::optional<std::uint32_t> take_u32(std::string_view& in)
{
    if (in.size() < 4)
        return std::nullopt;
    auto const value = core::read_le32(in);
    in.remove_prefix(4);
    return value;
}

std::optional<std::string> take_text(std::string_view& in)
{
    auto size = take_u32(in);
    if (!size || *size > in.size())
        return std::nullopt;
    std::string text(in.substr(0, *size));
    in.remove_prefix(*size);
    return text;
}

core::Result<sockaddr_un> socket_address(std::filesystem::path const& path)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::string const text = path.string();
    if (text.size() >= sizeof(address.sun_path))
        return core::fail(core::ErrorKind::InvalidInput, "single-instance socket path is too long: " + text);
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

// Waits until fd is ready for `events` or the deadline passes.
bool wait_ready(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p { fd, events, 0 };
        int n = ::poll(&p, 1, static_cast<int>(left));
        if (n > 0)
            return true;
        if (n < 0 && errno != EINTR)
            return false;
    }
}

core::Result<void> send_hand_over(std::filesystem::path const& socket_path, HandOver const& mine)
{
    // The running instance reads no more than its caps; a start beyond them is told so here rather
    // than by a connection the instance closes half-way.
    std::string const message = encode_hand_over(mine);
    std::size_t const payload = message.size() - 4;
    if (payload > limits::hand_over_bytes)
        return core::fail(core::ErrorKind::TooLarge,
            "the arguments are too large (" + std::to_string(payload) + " bytes; at most "
                + std::to_string(limits::hand_over_bytes) + ")");
    if (mine.arguments.size() > limits::hand_over_arguments)
        return core::fail(core::ErrorKind::TooLarge,
            "there are too many arguments (" + std::to_string(mine.arguments.size()) + "; at most "
                + std::to_string(limits::hand_over_arguments) + ")");
    auto address = VK_TRY(socket_address(socket_path));
    auto const deadline = Clock::now() + connect_deadline;
    core::UniqueFd fd;
    for (;;) {
        fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd)
            return std::unexpected(core::from_errno("single-instance socket", errno));
        if (::connect(fd.get(), reinterpret_cast<sockaddr const*>(&address), sizeof(address)) == 0)
            break;
        int const error = errno;
        if ((error != ENOENT && error != ECONNREFUSED && error != EAGAIN) || Clock::now() >= deadline)
            return std::unexpected(core::from_errno("connect to the running instance", error));
        std::this_thread::sleep_for(std::chrono::milliseconds(50)); // the primary is about to listen
    }
    std::size_t sent = 0;
    while (sent < message.size()) {
        if (!wait_ready(fd.get(), POLLOUT, deadline))
            return core::fail(core::ErrorKind::Timeout, "the running instance did not take the hand-over");
        ssize_t n = ::send(fd.get(), message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::unexpected(core::from_errno("send the hand-over", errno));
        sent += static_cast<std::size_t>(n);
    }
    if (!wait_ready(fd.get(), POLLIN, Clock::now() + peer_timeout))
        return core::fail(core::ErrorKind::Timeout, "the running instance did not acknowledge the hand-over");
    char reply = 0;
    if (::recv(fd.get(), &reply, 1, 0) != 1 || reply != acknowledgement)
        return core::fail(core::ErrorKind::Closed, "the running instance refused the hand-over");
    return {};
}

asio::awaitable<void> receive_one(local::socket socket, std::function<void(HandOver)> const& received)
{
    // The folder is private already; the peer check still refuses another user's process should
    // the folder ever be shared.
    ucred credentials {};
    socklen_t size = sizeof(credentials);
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0
        || credentials.uid != ::geteuid())
        co_return;

    // Each read is raced against its own deadline on a strand: the receiver runs on the
    // multi-threaded backend, where a bare `||` could complete the read and the timer at once.
    std::array<char, 4> length_bytes {};
    auto read_length = co_await core::with_timeout(
        asio::async_read(socket, asio::buffer(length_bytes), use_tuple), peer_timeout);
    if (!read_length || std::get<0>(*read_length))
        co_return;
    std::string_view length_view(length_bytes.data(), length_bytes.size());
    auto length = take_u32(length_view);
    if (!length || *length > limits::hand_over_bytes)
        co_return;
    std::string payload(*length, '\0');
    auto read_payload = co_await core::with_timeout(asio::async_read(socket, asio::buffer(payload), use_tuple), peer_timeout);
    if (!read_payload || std::get<0>(*read_payload))
        co_return;
    auto hand_over = decode_hand_over(payload);
    if (!hand_over)
        co_return;
    (void)co_await asio::async_write(socket, asio::buffer(&acknowledgement, 1), use_tuple);
    received(std::move(*hand_over));
}

asio::awaitable<void> accept_hand_overs(std::shared_ptr<local::acceptor> acceptor,
                                        std::shared_ptr<std::function<void(HandOver)>> received)
{
    for (;;) {
        auto [ec, socket] = co_await core::accept_close_on_exec(*acceptor);
        if (ec == asio::error::operation_aborted)
            co_return;
        if (ec) {
            asio::steady_timer pause(acceptor->get_executor(), std::chrono::milliseconds(100));
            co_await pause.async_wait(use_tuple);
            continue;
        }
        asio::co_spawn(acceptor->get_executor(),
                       [socket = std::move(socket), received]() mutable -> asio::awaitable<void> {
                           try {
                               co_await receive_one(std::move(socket), *received);
                           } catch (std::exception const& e) {
                               std::fprintf(stderr, "single-instance hand-over: %s\n", e.what());
                           }
                       },
                       asio::detached);
    }
}

} // namespace

std::string encode_hand_over(HandOver const& hand_over)
{
    std::string payload;
    core::append_le32(payload, static_cast<std::uint32_t>(hand_over.arguments.size()));
    for (auto const& argument : hand_over.arguments) {
        core::append_le32(payload, static_cast<std::uint32_t>(argument.size()));
        payload += argument;
    }
    core::append_le32(payload, static_cast<std::uint32_t>(hand_over.working_dir.size()));
    payload += hand_over.working_dir;
    std::string out;
    core::append_le32(out, static_cast<std::uint32_t>(payload.size()));
    return out + payload;
}

core::Result<HandOver> decode_hand_over(std::string_view payload)
{
    auto malformed = [] { return core::fail(core::ErrorKind::InvalidInput, "malformed hand-over message"); };
    if (payload.size() > limits::hand_over_bytes)
        return core::fail(core::ErrorKind::TooLarge, "hand-over message too large");
    auto count = take_u32(payload);
    if (!count || *count > limits::hand_over_arguments)
        return malformed();
    HandOver hand_over;
    for (std::uint32_t i = 0; i < *count; ++i) {
        auto argument = take_text(payload);
        if (!argument)
            return malformed();
        hand_over.arguments.push_back(std::move(*argument));
    }
    auto working_dir = take_text(payload);
    if (!working_dir || !payload.empty())
        return malformed();
    hand_over.working_dir = std::move(*working_dir);
    return hand_over;
}

core::Result<InstanceClaim> claim_single_instance(std::filesystem::path const& folder, std::string_view identifier,
                                                  HandOver const& mine)
{
    std::string const name(identifier);
    auto const lock_path = folder / (name + ".lock");
    auto const socket_path = folder / (name + ".sock");
    core::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock)
        return std::unexpected(core::from_errno("open " + lock_path.string(), errno));
    // The kernel drops the lock with the process, so a crashed instance never blocks the next start.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK)
            return std::unexpected(core::from_errno("lock " + lock_path.string(), errno));
        if (auto sent = send_hand_over(socket_path, mine); !sent)
            return core::fail(sent.error().kind, std::string(hand_over_failure) + sent.error().message);
        return InstanceClaim { InstanceRole::HandedOver, std::nullopt };
    }

    auto address = VK_TRY(socket_address(socket_path));
    if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) // left by an instance that crashed
        return std::unexpected(core::from_errno("remove " + socket_path.string(), errno));
    core::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener)
        return std::unexpected(core::from_errno("single-instance socket", errno));
    if (::bind(listener.get(), reinterpret_cast<sockaddr const*>(&address), sizeof(address)) != 0)
        return std::unexpected(core::from_errno("bind " + socket_path.string(), errno));
    if (::listen(listener.get(), 16) != 0)
        return std::unexpected(core::from_errno("listen on " + socket_path.string(), errno));
    return InstanceClaim { InstanceRole::Primary, PrimaryInstance { std::move(lock), std::move(listener), socket_path } };
}

void serve_hand_overs(asio::any_io_executor executor, PrimaryInstance& primary, std::function<void(HandOver)> received)
{
    auto acceptor = std::make_shared<local::acceptor>(executor, local(), primary.listener.release());
    asio::co_spawn(executor, accept_hand_overs(std::move(acceptor), std::make_shared<std::function<void(HandOver)>>(std::move(received))),
                   asio::detached);
}

std::optional<std::string> deep_link_from_arguments(std::span<std::string const> arguments,
                                                    std::span<std::string_view const> schemes)
{
    if (arguments.size() != 2)
        return std::nullopt;
    // Read as a browser reads a URL: the scheme lower-cased, surrounding blanks dropped; the page
    // is told the normalised form.
    auto url = core::parse_url(arguments[1]);
    if (!url)
        return std::nullopt;
    for (auto configured : schemes)
        if (url->scheme() == configured)
            return url->href();
    return std::nullopt;
}

void focus_existing_instance(FocusTarget const& target, std::span<std::string const> arguments, std::string_view)
{
    static constexpr std::string_view schemes[] = { config::deep_link_scheme };
    if (target.open_deep_link)
        if (auto link = deep_link_from_arguments(arguments, schemes))
            target.open_deep_link(*link);
    if (!target.has_main_window || !target.has_main_window())
        return;
    for (auto const* step : { &target.show, &target.unminimize, &target.focus })
        if (*step)
            (*step)();
}

} // namespace vk::desktop
