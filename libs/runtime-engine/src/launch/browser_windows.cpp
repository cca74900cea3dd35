#include <vk/engine/launch/browser_windows.hpp>

// XCB rather than Xlib: Xlib reports a failed request (a window that closed while it was looked
// at) to one process-wide error handler whose default ends the program, and the desktop shell's
// GTK owns that handler. XCB answers each request on its own and is safe to use from any thread.
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

namespace vk::engine {

namespace {

// A window manager puts a frame or two between the root and a program's window; three levels
// cover the common ones. The count bounds the walk on a desktop with very many windows.
constexpr int max_depth = 3;
constexpr std::size_t max_windows = 8192;
// XCB_ATOM_NONE is an enumerator; atoms are plain numbers.
constexpr xcb_atom_t no_atom = XCB_ATOM_NONE;

struct ConnectionCloser {
    void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionCloser>;

template <typename T> struct Freed {
    void operator()(T* reply) const { std::free(reply); }
};
template <typename T> using Reply = std::unique_ptr<T, Freed<T>>;

// The atom of an existing name, or no_atom (no window can carry a name never interned).
xcb_atom_t atom(xcb_connection_t* connection, std::string_view name)
{
    auto const cookie = xcb_intern_atom(connection, 1, static_cast<std::uint16_t>(name.size()), name.data());
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(connection, cookie, nullptr));
    return reply ? reply->atom : no_atom;
}

struct Atoms {
    xcb_atom_t pid = no_atom;
    xcb_atom_t protocols = no_atom;
    xcb_atom_t delete_window = no_atom;
    xcb_atom_t state = no_atom;
};

// The windows below `parents`, with those that belong to `pid` set apart. Requests go out together
// and their replies are read afterwards, so a level costs one round trip.
void next_level(xcb_connection_t* connection, Atoms const& atoms, std::uint32_t pid,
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
    std::vector<xcb_get_property_cookie_t> pids;
    pids.reserve(children.size());
    for (auto const window : children)
        pids.push_back(xcb_get_property(connection, 0, window, atoms.pid, XCB_ATOM_CARDINAL, 0, 1));
    for (std::size_t i = 0; i < children.size(); ++i) {
        Reply<xcb_get_property_reply_t> property(xcb_get_property_reply(connection, pids[i], nullptr));
        if (!property || property->format != 32 || xcb_get_property_value_length(property.get()) != 4)
            continue;
        if (*static_cast<std::uint32_t const*>(xcb_get_property_value(property.get())) == pid)
            owned.push_back(children[i]);
    }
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
    for (std::size_t i = 0; i < count; ++i) {
        if (names[i] == atoms.delete_window)
            return true;
    }
    return false;
}

enum class WindowAction : std::uint8_t { Ask, Count };

std::size_t closable_windows(pid_t pid, WindowAction action)
{
    if (pid <= 0)
        return 0;
    char const* display = std::getenv("DISPLAY");
    if (!display || !*display)
        return 0;
    int screen = 0;
    Connection connection(xcb_connect(display, &screen));
    if (xcb_connection_has_error(connection.get()))
        return 0;
    auto* const c = connection.get();
    Atoms atoms;
    atoms.pid = atom(c, "_NET_WM_PID");
    atoms.protocols = atom(c, "WM_PROTOCOLS");
    atoms.delete_window = atom(c, "WM_DELETE_WINDOW");
    atoms.state = atom(c, "WM_STATE");
    if (atoms.pid == no_atom || atoms.protocols == no_atom || atoms.delete_window == no_atom)
        return 0;

    std::vector<xcb_window_t> level;
    for (auto roots = xcb_setup_roots_iterator(xcb_get_setup(c)); roots.rem > 0; xcb_screen_next(&roots))
        level.push_back(roots.data->root);
    std::vector<xcb_window_t> owned;
    std::size_t seen = 0;
    for (int depth = 0; depth < max_depth && !level.empty() && seen < max_windows; ++depth) {
        std::vector<xcb_window_t> children;
        next_level(c, atoms, static_cast<std::uint32_t>(pid), level, children, owned);
        seen += children.size();
        level = std::move(children);
    }

    std::size_t asked = 0;
    for (auto const window : owned) {
        if (!closable(c, atoms, window))
            continue;
        if (action == WindowAction::Count) {
            ++asked;
            continue;
        }
        xcb_client_message_event_t message {};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = window;
        message.type = atoms.protocols;
        message.data.data32[0] = atoms.delete_window;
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

std::size_t ask_windows_to_close(pid_t pid)
{
    return closable_windows(pid, WindowAction::Ask);
}

std::size_t count_closable_windows(pid_t pid)
{
    return closable_windows(pid, WindowAction::Count);
}

} // namespace vk::engine
