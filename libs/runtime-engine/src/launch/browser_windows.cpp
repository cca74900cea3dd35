#include <vk/engine/launch/browser_windows.hpp>
#include <vk/engine/launch/profile_holder.hpp>

#include <vk/core/files.hpp>

// XCB rather than Xlib: Xlib reports a failed request (a window that closed while it was looked
// at) to one process-wide error handler whose default ends the program, and the desktop shell's
// GTK owns that handler. XCB answers each request on its own and is safe to use from any thread.
#include <X11/Xauth.h>
#include <xcb/xcb.h>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vk::engine {

namespace {

using Clock = std::chrono::steady_clock;

// A window manager puts a frame or two between the root and a program's window; three levels
// cover the common ones. The count bounds the walk on a desktop with very many windows.
constexpr int max_depth = 3;
constexpr std::size_t max_windows = 8192;
// A host name is at most 64 bytes: a longer WM_CLIENT_MACHINE (in 4-byte units) names no host of ours.
constexpr std::uint32_t machine_units = 17;
// A local server answers a connection at once; a remote one within this, or it counts as gone.
constexpr std::chrono::seconds connect_limit { 1 };
// XCB_ATOM_NONE is an enumerator; atoms are plain numbers.
constexpr xcb_atom_t no_atom = XCB_ATOM_NONE;
// The X protocol's TCP ports start here, one per display number.
constexpr int x_tcp_port = 6000;
constexpr std::string_view cookie_auth = "MIT-MAGIC-COOKIE-1";
// The authority file's families for a network address (X.h's, whose macros clash with XCB's names).
constexpr unsigned short family_internet = 0;
constexpr unsigned short family_internet6 = 6;

struct ConnectionCloser {
    void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionCloser>;

template <typename T> struct Freed {
    void operator()(T* reply) const { std::free(reply); }
};
template <typename T> using Reply = std::unique_ptr<T, Freed<T>>;

struct AuthFreed {
    void operator()(Xauth* auth) const { XauDisposeAuth(auth); }
};

// A stream socket connected to `address` before `deadline`, without blocking past it.
core::UniqueFd connect_before(sockaddr const* address, socklen_t length, Clock::time_point deadline)
{
    core::UniqueFd fd(::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd)
        return {};
    if (::connect(fd.get(), address, length) == 0)
        return fd;
    // A Unix socket whose server has stopped accepting refuses at once (EAGAIN once its backlog
    // is full); only a network connection is under way.
    if (errno != EINPROGRESS)
        return {};
    if (!core::wait_ready(fd.get(), POLLOUT, deadline))
        return {};
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
        return {};
    return fd;
}

// Where the display's server listens, and which entry of the user's authority file it takes.
struct Endpoint {
    core::UniqueFd fd;
    // The authority file's address family and address: this host's name for a local server.
    unsigned short family = FamilyLocal;
    std::string address;
};

// The local server of display `number`: its socket in the abstract namespace first, then the one
// in the file system, in the order Xlib and XCB try them.
std::optional<Endpoint> connect_local(int number, std::string const& host, Clock::time_point deadline)
{
    auto const path = "/tmp/.X11-unix/X" + std::to_string(number);
    for (bool const abstract : { true, false }) {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::size_t const offset = abstract ? 1 : 0;
        std::memcpy(address.sun_path + offset, path.data(), path.size());
        auto const length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size());
        if (auto fd = connect_before(reinterpret_cast<sockaddr const*>(&address), length, deadline))
            return Endpoint { std::move(fd), FamilyLocal, host };
    }
    return std::nullopt;
}

// A display on another host (or on this one through TCP, as with a forwarded display). The
// name lookup is the system resolver's and carries its own time-outs.
std::optional<Endpoint> connect_tcp(
    std::string host_part, int number, std::string const& host, Clock::time_point deadline)
{
    if (host_part.size() > 2 && host_part.front() == '[' && host_part.back() == ']')
        host_part = host_part.substr(1, host_part.size() - 2);
    addrinfo hints {};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    auto const port = std::to_string(x_tcp_port + number);
    if (::getaddrinfo(host_part.c_str(), port.c_str(), &hints, &found) != 0)
        return std::nullopt;
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
    for (auto const* entry = found; entry; entry = entry->ai_next) {
        auto fd = connect_before(entry->ai_addr, entry->ai_addrlen, deadline);
        if (!fd)
            continue;
        int const on = 1;
        (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // The authority file names a loopback server by this host's name, as a local one.
        Endpoint endpoint { std::move(fd), FamilyLocal, host };
        if (entry->ai_family == AF_INET) {
            auto const& in = reinterpret_cast<sockaddr_in const*>(entry->ai_addr)->sin_addr;
            if (in.s_addr != htonl(INADDR_LOOPBACK)) {
                endpoint.family = family_internet;
                endpoint.address.assign(reinterpret_cast<char const*>(&in), sizeof in);
            }
        } else if (entry->ai_family == AF_INET6) {
            auto const& in6 = reinterpret_cast<sockaddr_in6 const*>(entry->ai_addr)->sin6_addr;
            if (!IN6_IS_ADDR_LOOPBACK(&in6)) {
                endpoint.family = family_internet6;
                endpoint.address.assign(reinterpret_cast<char const*>(&in6), sizeof in6);
            }
        }
        return endpoint;
    }
    return std::nullopt;
}

// The user's cookie for the display from the authority file, as X clients pick it, or none (a
// server that trusts local users by their socket needs none).
std::unique_ptr<Xauth, AuthFreed> cookie_for(Endpoint const& endpoint, int number)
{
    auto const display = std::to_string(number);
    std::array<char*, 1> names { const_cast<char*>(cookie_auth.data()) };
    std::array<int, 1> name_lengths { static_cast<int>(cookie_auth.size()) };
    return std::unique_ptr<Xauth, AuthFreed>(XauGetBestAuthByAddr(endpoint.family,
        static_cast<unsigned short>(endpoint.address.size()), endpoint.address.data(),
        static_cast<unsigned short>(display.size()), display.data(), 1, names.data(), name_lengths.data()));
}

// Shuts the reading side of the display's socket: every wait of XCB on it (the connection set-up,
// a reply, room to write) then ends at once, the talk failing. Not the writing side: a write to
// it would raise SIGPIPE.
struct ShutDown {
    int fd;
    void operator()() const noexcept { ::shutdown(fd, SHUT_RD); }
};

// One talk with the display server named by DISPLAY. XCB waits for the server without limit (its
// set-up read, every reply, room to write), so the socket is ours: it is connected within
// connect_limit, and `stop` shuts it once requested, which ends whatever XCB waits for.
class Talk {
public:
    Talk(std::string const& host, std::stop_token const& stop)
    {
        char const* display = std::getenv("DISPLAY");
        if (!display || !*display)
            return;
        char* host_part = nullptr;
        int number = 0;
        int screen = 0;
        if (xcb_parse_display(display, &host_part, &number, &screen) == 0)
            return;
        std::string const server_host = host_part;
        std::free(host_part);
        auto const deadline = Clock::now() + connect_limit;
        auto endpoint = server_host.empty() || server_host == "unix" ? connect_local(number, host, deadline)
                                                                     : connect_tcp(server_host, number, host, deadline);
        if (!endpoint)
            return;
        // XCB closes the descriptor it is given, also when it fails; the stop must never shut a
        // number reused meanwhile, so it shuts the socket through a descriptor of its own.
        core::UniqueFd given(::fcntl(endpoint->fd.get(), F_DUPFD_CLOEXEC, 0));
        if (!given)
            return;
        m_socket = std::move(endpoint->fd);
        m_stop.emplace(stop, ShutDown { m_socket.get() });
        auto const cookie = cookie_for(*endpoint, number);
        xcb_auth_info_t auth {};
        if (cookie) {
            auth.namelen = cookie->name_length;
            auth.name = cookie->name;
            auth.datalen = cookie->data_length;
            auth.data = cookie->data;
        }
        m_connection.reset(xcb_connect_to_fd(given.release(), cookie ? &auth : nullptr));
        if (xcb_connection_has_error(m_connection.get()))
            m_connection.reset();
    }
    Talk(Talk const&) = delete;
    Talk& operator=(Talk const&) = delete;
    ~Talk()
    {
        // The stop may be shutting the socket on another thread: that ends first.
        m_stop.reset();
        m_connection.reset();
    }

    [[nodiscard]] xcb_connection_t* get() const { return m_connection.get(); }
    explicit operator bool() const { return m_connection != nullptr; }

private:
    core::UniqueFd m_socket;
    Connection m_connection;
    std::optional<std::stop_callback<ShutDown>> m_stop;
};

struct Atoms {
    xcb_atom_t pid = no_atom;
    xcb_atom_t protocols = no_atom;
    xcb_atom_t delete_window = no_atom;
    xcb_atom_t state = no_atom;
};

// The atoms of existing names (no window can carry a name never interned), or nothing. Asked
// together: one round trip.
std::optional<Atoms> read_atoms(xcb_connection_t* connection)
{
    constexpr std::array<std::string_view, 4> names { "_NET_WM_PID", "WM_PROTOCOLS", "WM_DELETE_WINDOW", "WM_STATE" };
    std::array<xcb_intern_atom_cookie_t, names.size()> cookies {};
    for (std::size_t i = 0; i < names.size(); ++i)
        cookies[i] = xcb_intern_atom(connection, 1, static_cast<std::uint16_t>(names[i].size()), names[i].data());
    std::array<xcb_atom_t, names.size()> atoms {};
    for (std::size_t i = 0; i < names.size(); ++i) {
        Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(connection, cookies[i], nullptr));
        atoms[i] = reply ? reply->atom : no_atom;
    }
    Atoms const found { atoms[0], atoms[1], atoms[2], atoms[3] };
    if (found.pid == no_atom || found.protocols == no_atom || found.delete_window == no_atom)
        return std::nullopt;
    return found;
}

// Whether a window belongs to process `pid` of this computer: it names the pid in _NET_WM_PID
// and this host in WM_CLIENT_MACHINE, as a program that sets the one must set the other. A pid
// alone would also pick the window of a client on another host, or in another PID namespace,
// whose numbers name other processes; that program would be asked to close.
bool belongs_to(
    xcb_get_property_reply_t* pid_property, xcb_get_property_reply_t* machine, std::uint32_t pid, std::string_view host)
{
    if (!pid_property || pid_property->format != 32 || xcb_get_property_value_length(pid_property) != 4)
        return false;
    if (*static_cast<std::uint32_t const*>(xcb_get_property_value(pid_property)) != pid)
        return false;
    if (!machine || machine->format != 8 || machine->bytes_after != 0 || host.empty())
        return false;
    std::string_view name(static_cast<char const*>(xcb_get_property_value(machine)),
        static_cast<std::size_t>(xcb_get_property_value_length(machine)));
    while (!name.empty() && name.back() == '\0')
        name.remove_suffix(1);
    return name == host;
}

// The windows below `parents`, with those that belong to `pid` of this host set apart. Requests
// go out together and their replies are read afterwards, so a level costs one round trip.
void next_level(xcb_connection_t* connection, Atoms const& atoms, std::uint32_t pid, std::string_view host,
    std::vector<xcb_window_t> const& parents, std::vector<xcb_window_t>& children, std::vector<xcb_window_t>& owned)
{
    std::vector<xcb_query_tree_cookie_t> trees;
    trees.reserve(parents.size());
    for (auto const parent : parents)
        trees.push_back(xcb_query_tree(connection, parent));
    for (auto const& cookie : trees) {
        Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(connection, cookie, nullptr));
        if (!tree)
            continue; // closed meanwhile
        auto const* kids = xcb_query_tree_children(tree.get());
        auto const count = static_cast<std::size_t>(xcb_query_tree_children_length(tree.get()));
        for (std::size_t i = 0; i < count && children.size() < max_windows; ++i)
            children.push_back(kids[i]);
    }
    std::vector<std::pair<xcb_get_property_cookie_t, xcb_get_property_cookie_t>> properties;
    properties.reserve(children.size());
    for (auto const window : children)
        properties.emplace_back(xcb_get_property(connection, 0, window, atoms.pid, XCB_ATOM_CARDINAL, 0, 1),
            xcb_get_property(
                connection, 0, window, XCB_ATOM_WM_CLIENT_MACHINE, XCB_GET_PROPERTY_TYPE_ANY, 0, machine_units));
    for (std::size_t i = 0; i < children.size(); ++i) {
        Reply<xcb_get_property_reply_t> pid_property(xcb_get_property_reply(connection, properties[i].first, nullptr));
        Reply<xcb_get_property_reply_t> machine(xcb_get_property_reply(connection, properties[i].second, nullptr));
        if (belongs_to(pid_property.get(), machine.get(), pid, host))
            owned.push_back(children[i]);
    }
}

// The windows that process `pid` of this host shows, down to the depth a window manager's frames
// put them.
std::vector<xcb_window_t> windows_of(
    xcb_connection_t* connection, Atoms const& atoms, std::uint32_t pid, std::string_view host)
{
    std::vector<xcb_window_t> level;
    for (auto roots = xcb_setup_roots_iterator(xcb_get_setup(connection)); roots.rem > 0; xcb_screen_next(&roots))
        level.push_back(roots.data->root);
    std::vector<xcb_window_t> owned;
    std::size_t seen = 0;
    for (int depth = 0; depth < max_depth && !level.empty() && seen < max_windows; ++depth) {
        std::vector<xcb_window_t> children;
        next_level(connection, atoms, pid, host, level, children, owned);
        seen += children.size();
        level = std::move(children);
    }
    return owned;
}

// Whether the user can see the window or has minimised it (a window manager marks the windows it
// manages with WM_STATE), and whether it takes WM_DELETE_WINDOW. A browser keeps hidden windows
// of its own too; those are left alone.
bool closable(xcb_connection_t* connection, Atoms const& atoms, xcb_window_t window)
{
    auto const attributes_cookie = xcb_get_window_attributes(connection, window);
    auto const state_cookie = xcb_get_property(connection, 0, window, atoms.state, XCB_GET_PROPERTY_TYPE_ANY, 0, 0);
    auto const protocols_cookie = xcb_get_property(connection, 0, window, atoms.protocols, XCB_ATOM_ATOM, 0, 64);
    Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(connection, attributes_cookie, nullptr));
    Reply<xcb_get_property_reply_t> state(xcb_get_property_reply(connection, state_cookie, nullptr));
    Reply<xcb_get_property_reply_t> protocols(xcb_get_property_reply(connection, protocols_cookie, nullptr));
    if (!attributes || !protocols)
        return false;
    bool const shown = attributes->map_state == XCB_MAP_STATE_VIEWABLE
        || (atoms.state != no_atom && state && state->type != no_atom);
    if (!shown || protocols->format != 32)
        return false;
    auto const* names = static_cast<xcb_atom_t const*>(xcb_get_property_value(protocols.get()));
    auto const count = static_cast<std::size_t>(xcb_get_property_value_length(protocols.get())) / sizeof(xcb_atom_t);
    return std::find(names, names + count, atoms.delete_window) != names + count;
}

enum class WindowAction : std::uint8_t { Ask, Count };

std::size_t closable_windows(pid_t pid, WindowAction action, std::stop_token const& stop)
{
    if (pid <= 0)
        return 0;
    auto const host = this_host();
    if (host.empty())
        return 0;
    Talk const talk(host, stop);
    if (!talk)
        return 0;
    auto* const c = talk.get();
    auto const atoms = read_atoms(c);
    if (!atoms)
        return 0;
    std::size_t asked = 0;
    for (auto const window : windows_of(c, *atoms, static_cast<std::uint32_t>(pid), host)) {
        if (!closable(c, *atoms, window))
            continue;
        if (action == WindowAction::Count) {
            ++asked;
            continue;
        }
        xcb_client_message_event_t message {};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = window;
        message.type = atoms->protocols;
        message.data.data32[0] = atoms->delete_window;
        message.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<char const*>(&message));
        ++asked;
    }
    // A round trip, so every message has reached the server before the connection closes.
    if (asked > 0 && action == WindowAction::Ask)
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    return asked;
}

} // namespace

std::size_t ask_windows_to_close(pid_t pid, std::stop_token stop)
{
    return closable_windows(pid, WindowAction::Ask, stop);
}

std::size_t count_closable_windows(pid_t pid, std::stop_token stop)
{
    return closable_windows(pid, WindowAction::Count, stop);
}

} // namespace vk::engine
