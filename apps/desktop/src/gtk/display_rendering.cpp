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

bool session_display_renders_gl_in_software()
{
    char const* wayland = std::getenv("WAYLAND_DISPLAY");
    if (wayland && *wayland)
        return false;
    Display* x = XOpenDisplay(nullptr);
    if (!x)
        return false;
    bool const software = renders_gl_in_software(x);
    XCloseDisplay(x);
    return software;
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

} // namespace vk::desktop
