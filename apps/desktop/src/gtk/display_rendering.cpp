// Kept apart from the rest of the shell: Xlib's header defines macros (None, Bool, Status) that
// collide with ordinary C++ names.

#include "gtk/display_rendering.hpp"

#include <gdk/gdkx.h>

namespace vk::desktop {

bool display_renders_gl_in_software(GdkDisplay* display)
{
    if (!display || !GDK_IS_X11_DISPLAY(display))
        return false;
    Display* x = gdk_x11_display_get_xdisplay(display);
    for (char const* extension : { "DRI3", "DRI2", "NV-GLX" }) {
        int opcode = 0;
        int event = 0;
        int error = 0;
        if (XQueryExtension(x, extension, &opcode, &event, &error))
            return false;
    }
    return true;
}

} // namespace vk::desktop
