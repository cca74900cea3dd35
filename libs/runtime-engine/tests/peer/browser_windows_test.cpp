#include <vk/engine/launch/browser_windows.hpp>

#include <vk/test/scoped_env.hpp>
#include <vk/test/virtual_display.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <unistd.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace vk;
using ::testing::ElementsAre;

namespace {

struct ConnectionCloser {
    void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};

xcb_atom_t intern(xcb_connection_t* connection, std::string const& name)
{
    auto const cookie = xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data());
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(connection, cookie, nullptr), &std::free);
    return reply ? reply->atom : xcb_atom_t { XCB_ATOM_NONE };
}

} // namespace

// A pid names a process only on its own computer (and in its own PID namespace): a window of a
// remote client that happens to carry the browser's pid belongs to another program, which would
// end if asked. Only the windows whose WM_CLIENT_MACHINE names this host are asked.
TEST(BrowserWindows, AsksOnlyTheWindowsOfThisHost)
{
    test::VirtualDisplay display;
    ASSERT_FALSE(display.name().empty());
    test::ScopedEnv const display_variable("DISPLAY", display.name().c_str());
    std::unique_ptr<xcb_connection_t, ConnectionCloser> connection(xcb_connect(display.name().c_str(), nullptr));
    auto* const c = connection.get();
    ASSERT_EQ(xcb_connection_has_error(c), 0);
    auto* const screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    auto const pid_atom = intern(c, "_NET_WM_PID");
    auto const protocols = intern(c, "WM_PROTOCOLS");
    auto const delete_window = intern(c, "WM_DELETE_WINDOW");
    std::array<char, HOST_NAME_MAX + 1> host {};
    ASSERT_EQ(::gethostname(host.data(), host.size() - 1), 0);

    // The browser's pid: no process of the test shows a window of its own.
    auto const pid = static_cast<std::uint32_t>(::getpid());
    struct Case {
        char const* name;
        std::optional<std::string> machine;
        bool asked;
    };
    Case const cases[] = {
        { "this host", std::string(host.data()), true },
        { "another host", std::string("otherhost"), false },
        { "no host named", std::nullopt, false },
    };
    std::vector<xcb_window_t> windows;
    for (auto const& window_case : cases) {
        auto const window = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 100, 100, 0,
            XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, pid_atom, XCB_ATOM_CARDINAL, 32, 1, &pid);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, protocols, XCB_ATOM_ATOM, 32, 1, &delete_window);
        if (window_case.machine)
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_STRING, 8,
                static_cast<std::uint32_t>(window_case.machine->size()), window_case.machine->data());
        xcb_map_window(c, window);
        windows.push_back(window);
    }
    // A round trip: every window exists and is shown before it is looked for.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));

    EXPECT_EQ(engine::ask_windows_to_close(static_cast<pid_t>(pid)), 1U);

    // A message sent to a window with no event mask reaches the client that made it: this one.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    std::vector<std::string> asked;
    while (auto* event = xcb_poll_for_event(c)) {
        if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
            auto const* message = reinterpret_cast<xcb_client_message_event_t const*>(event);
            for (std::size_t i = 0; i < windows.size(); ++i)
                if (message->window == windows[i] && message->data.data32[0] == delete_window)
                    asked.emplace_back(cases[i].name);
        }
        std::free(event);
    }
    EXPECT_THAT(asked, ElementsAre("this host"));
}
