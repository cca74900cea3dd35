#include "startup/single_instance.hpp"

#include <vk/core/async_timeout.hpp>
#include <vk/core/close_on_exec.hpp>
#include <vk/core/encoding.hpp>
#include <vk/core/folders.hpp>
#include <vk/core/url.hpp>

#include "startup/app_config.hpp"

#include <boost/asio.hpp>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstddef>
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

struct SocketAddress {
    sockaddr_un address {};
    socklen_t size = 0;

    [[nodiscard]] sockaddr const* get() const { return reinterpret_cast<sockaddr const*>(&address); }
};

core::Result<SocketAddress> path_address(std::filesystem::path const& path)
{
    SocketAddress out;
    out.address.sun_family = AF_UNIX;
    std::string const text = path.string();
    if (text.size() >= sizeof(out.address.sun_path))
        return core::fail(core::ErrorKind::InvalidInput, "single-instance socket path is too long: " + text);
    std::memcpy(out.address.sun_path, text.c_str(), text.size() + 1);
    out.size = sizeof(out.address);
    return out;
}

// The instance's name: a socket in the abstract namespace. It is no file, so removing the data
// folder or the private folder cannot take it away, and the kernel frees it with the process. Named
// after the user and the digest: one instance per data folder, whatever private folder each start's
// session names (or none), and separate homes (tests) keep separate instances.
SocketAddress abstract_address(std::string_view digest)
{
    std::string const name = "vellumkite-instance/" + std::to_string(::geteuid()) + "/" + std::string(digest);
    SocketAddress out;
    out.address.sun_family = AF_UNIX;
    std::memcpy(out.address.sun_path + 1, name.data(), name.size()); // sun_path[0] == 0: abstract
    out.size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return out;
}

enum class Wait : std::uint8_t { Ready, TimedOut, Signalled };

// Waits until fd is ready for `events`, the deadline passes or a termination signal has come. The
// wait goes in short slices: a signal may come to another thread, or wait blocked, and wake no poll.
Wait wait_ready(int fd, short events, Clock::time_point deadline, ReceivedSignal const& received_signal)
{
    constexpr auto slice = std::chrono::milliseconds(100);
    for (;;) {
        if (received_signal && received_signal() != 0)
            return Wait::Signalled;
        auto const left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return Wait::TimedOut;
        pollfd p { fd, events, 0 };
        int n = ::poll(&p, 1, static_cast<int>(std::min(left, slice).count()));
        if (n > 0)
            return Wait::Ready;
        if (n < 0 && errno != EINTR)
            return Wait::TimedOut;
    }
}

core::Result<void> gave_up()
{
    return core::fail(core::ErrorKind::Cancelled, "a termination signal came");
}

std::optional<uid_t> peer_uid(int fd)
{
    ucred credentials {};
    socklen_t size = sizeof(credentials);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return std::nullopt;
    return credentials.uid;
}

// Sends the hand-over on a connected socket and waits for its acknowledgement.
core::Result<void> send_hand_over(int fd, HandOver const& mine, Clock::time_point deadline,
                                  ReceivedSignal const& received_signal)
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
    std::size_t sent = 0;
    while (sent < message.size()) {
        if (auto const waited = wait_ready(fd, POLLOUT, deadline, received_signal); waited != Wait::Ready)
            return waited == Wait::Signalled
                ? gave_up()
                : core::fail(core::ErrorKind::Timeout, "the running instance did not take the hand-over");
        ssize_t n = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::unexpected(core::from_errno("send the hand-over", errno));
        sent += static_cast<std::size_t>(n);
    }
    if (auto const waited = wait_ready(fd, POLLIN, Clock::now() + peer_timeout, received_signal); waited != Wait::Ready)
        return waited == Wait::Signalled
            ? gave_up()
            : core::fail(core::ErrorKind::Timeout, "the running instance did not acknowledge the hand-over");
    char reply = 0;
    if (::recv(fd, &reply, 1, 0) != 1 || reply != acknowledgement)
        return core::fail(core::ErrorKind::Closed, "the running instance refused the hand-over");
    return {};
}

// A failed hand-over says what it is: this start is not the program, which runs already.
core::Result<void> hand_over(int fd, HandOver const& mine, Clock::time_point deadline, ReceivedSignal const& received_signal)
{
    if (auto sent = send_hand_over(fd, mine, deadline, received_signal); !sent)
        return core::fail(sent.error().kind, std::string(hand_over_failure) + sent.error().message);
    return {};
}

enum class Attempt : std::uint8_t { Done, TryAgain, OtherUser };

struct AttemptResult {
    Attempt attempt = Attempt::TryAgain;
    std::optional<InstanceClaim> claim;
};

// A connection to the instance listening at `address`; nothing when it has just gone or is not
// listening yet, and the caller tries again.
core::Result<std::optional<core::UniqueFd>> connect_to_running(SocketAddress const& address)
{
    core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return std::unexpected(core::from_errno("single-instance socket", errno));
    if (::connect(fd.get(), address.get(), address.size) != 0) {
        int const error = errno;
        if (error == ECONNREFUSED || error == EAGAIN || error == ENOENT)
            return std::optional<core::UniqueFd>();
        return std::unexpected(core::from_errno("connect to the running instance", error));
    }
    return std::optional<core::UniqueFd>(std::move(fd));
}

// One try at the abstract name: hold it, or hand over to our own user's holder. A name that is
// bound but refuses connections belongs to an instance that is starting or leaving: try again.
core::Result<AttemptResult> try_abstract(SocketAddress const& address, HandOver const& mine, Clock::time_point deadline,
                                         ReceivedSignal const& received_signal)
{
    core::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener)
        return std::unexpected(core::from_errno("single-instance socket", errno));
    if (::bind(listener.get(), address.get(), address.size) == 0) {
        if (::listen(listener.get(), 16) != 0)
            return std::unexpected(core::from_errno("listen on the single-instance socket", errno));
        PrimaryInstance primary;
        primary.listener = std::move(listener);
        return AttemptResult { Attempt::Done, InstanceClaim { InstanceRole::Primary, std::move(primary) } };
    }
    if (errno != EADDRINUSE)
        return std::unexpected(core::from_errno("bind the single-instance socket", errno));

    auto running = VK_TRY(connect_to_running(address));
    if (!running)
        return AttemptResult {};
    core::UniqueFd fd = std::move(*running);
    // Any local user can bind an abstract name; the arguments (invitation links) go to our own
    // user only.
    if (peer_uid(fd.get()) != ::geteuid())
        return AttemptResult { Attempt::OtherUser, std::nullopt };
    VK_TRY(hand_over(fd.get(), mine, deadline, received_signal));
    return AttemptResult { Attempt::Done, InstanceClaim { InstanceRole::HandedOver, std::nullopt } };
}

// One try in the private folder: a lock file and a socket beside it. Used only when another user
// holds the abstract name, so that nobody can keep the owner from starting.
core::Result<AttemptResult> try_folder(std::filesystem::path const& folder, std::string const& name,
                                       HandOver const& mine, Clock::time_point deadline,
                                       ReceivedSignal const& received_signal)
{
    auto const lock_path = folder / (name + ".lock");
    auto const socket_path = folder / (name + ".sock");
    auto address = VK_TRY(path_address(socket_path));
    core::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock)
        return std::unexpected(core::from_errno("open " + lock_path.string(), errno));
    // The kernel drops the lock with the process, so a crashed instance never blocks the next start.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
        if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) // left by an instance that crashed
            return std::unexpected(core::from_errno("remove " + socket_path.string(), errno));
        core::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!listener)
            return std::unexpected(core::from_errno("single-instance socket", errno));
        if (::bind(listener.get(), address.get(), address.size) != 0)
            return std::unexpected(core::from_errno("bind " + socket_path.string(), errno));
        if (::listen(listener.get(), 16) != 0)
            return std::unexpected(core::from_errno("listen on " + socket_path.string(), errno));
        PrimaryInstance primary { std::move(lock), std::move(listener), socket_path };
        return AttemptResult { Attempt::Done, InstanceClaim { InstanceRole::Primary, std::move(primary) } };
    }
    if (errno != EWOULDBLOCK)
        return std::unexpected(core::from_errno("lock " + lock_path.string(), errno));
    auto running = VK_TRY(connect_to_running(address));
    if (!running)
        return AttemptResult {};
    core::UniqueFd fd = std::move(*running);
    VK_TRY(hand_over(fd.get(), mine, deadline, received_signal));
    return AttemptResult { Attempt::Done, InstanceClaim { InstanceRole::HandedOver, std::nullopt } };
}

asio::awaitable<void> receive_one(local::socket socket, std::function<void(HandOver)> const& received)
{
    // The folder is private already; the peer check still refuses another user's process should
    // the folder ever be shared.
    if (peer_uid(socket.native_handle()) != ::geteuid())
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
    // A sender that gave up waiting has reported failure and closed its end: the write fails, and
    // its arguments are dropped rather than acted on behind its back.
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(&acknowledgement, 1), use_tuple);
    if (ec || n != 1)
        co_return;
    received(std::move(*hand_over));
}

asio::awaitable<void> accept_hand_overs(std::shared_ptr<local::acceptor> acceptor,
                                        std::shared_ptr<std::function<void(HandOver)>> received)
{
    for (;;) {
        auto [ec, socket] = co_await core::accept_close_on_exec(*acceptor);
        if (ec == asio::error::operation_aborted || ec == asio::error::invalid_argument)
            co_return; // closed, or shut down because the program is leaving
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

core::Result<InstanceClaim> claim_single_instance(
    InstanceFolders const& folders, std::string_view identifier, HandOver const& mine,
    ReceivedSignal const& received_signal)
{
    // Every spelling of the data folder, through links or not, gives the one key.
    auto const digest = VK_TRY(core::instance_key(folders.data, identifier));
    auto const address = abstract_address(digest);
    // The stand-in's files carry the same digest: one private folder may serve several data folders.
    std::string const name = std::string(identifier) + "-" + digest;
    auto const deadline = Clock::now() + connect_deadline;
    bool other_user = false;
    for (;;) {
        auto attempt = other_user ? try_folder(folders.private_runtime, name, mine, deadline, received_signal)
                                  : try_abstract(address, mine, deadline, received_signal);
        if (!attempt && attempt.error().kind == core::ErrorKind::Cancelled)
            return InstanceClaim { InstanceRole::GaveUp, std::nullopt, received_signal() };
        if (!attempt)
            return std::unexpected(attempt.error());
        if (attempt->attempt == Attempt::Done)
            return std::move(*attempt->claim);
        if (attempt->attempt == Attempt::OtherUser) {
            other_user = true;
            continue;
        }
        if (Clock::now() >= deadline)
            return core::fail(core::ErrorKind::Timeout,
                std::string(hand_over_failure) + "the running instance did not take the hand-over");
        std::this_thread::sleep_for(std::chrono::milliseconds(50)); // starting, or leaving
    }
}

void stop_taking_hand_overs(PrimaryInstance const& primary)
{
    // Bound but refusing: a later start waits until this process has ended, then runs by itself.
    if (primary.listening_fd >= 0)
        (void)::shutdown(primary.listening_fd, SHUT_RDWR);
}

void serve_hand_overs(asio::any_io_executor executor, PrimaryInstance& primary, std::function<void(HandOver)> received)
{
    primary.listening_fd = primary.listener.get();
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
