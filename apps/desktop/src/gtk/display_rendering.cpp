// Kept apart from the rest of the shell: Xlib's header defines macros (None, Bool, Status) that
// collide with ordinary C++ names.

#include "gtk/display_rendering.hpp"

#include <gdk/gdkx.h>

#include <cstdlib>

namespace vk::desktop {

namespace {

bool renders_gl_in_software(Display* x)
{
    for (char const* extension : { "DRI3", "DRI2", "NV-GLX" }) {
        int opcode = 0;
        int event = 0;
        int error = 0;
        if (XQueryExtension(x, extension, &opcode, &event, &error))
            return false;
    }
    return true;
}

// GDK_GL turns the toolkit's GL off; the other two leave the GL dispatch libraries (libglvnd) with
// no vendor to load, for EGL and for GLX.
constexpr std::pair<char const*, char const*> no_gl_drivers[] = {
    { "GDK_GL", "disable" },
    { "__EGL_VENDOR_LIBRARY_FILENAMES", "/dev/null" },
    { "__GLX_VENDOR_LIBRARY_NAME", "none" },
};

} // namespace

bool display_renders_gl_in_software(GdkDisplay* display)
{
    if (!display || !GDK_IS_X11_DISPLAY(display))
        return false;
    return renders_gl_in_software(gdk_x11_display_get_xdisplay(display));
}

GlDriversWithheld::GlDriversWithheld()
{
    for (auto const& [name, value] : no_gl_drivers) {
        char const* previous = std::getenv(name);
        m_previous.emplace_back(name, previous ? std::optional<std::string>(previous) : std::nullopt);
        ::setenv(name, value, 1);
    }
}

GlDriversWithheld::~GlDriversWithheld()
{
    for (auto const& [name, previous] : m_previous) {
        if (previous)
            ::setenv(name.c_str(), previous->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
}

bool open_toolkit_display(int& argc, char**& argv, std::unique_ptr<GlDriversWithheld>& withheld)
{
    char const* wayland = std::getenv("WAYLAND_DISPLAY");
    // Kept open until the toolkit has its own connection: an X server with no client left resets
    // itself, and a connection made during the reset fails.
    Display* x = wayland && *wayland ? nullptr : XOpenDisplay(nullptr);
    if (x && renders_gl_in_software(x))
        withheld = std::make_unique<GlDriversWithheld>();
    bool const opened = gtk_init_check(&argc, &argv) != FALSE;
    if (x)
        XCloseDisplay(x);
    return opened;
}

} // namespace vk::desktop
