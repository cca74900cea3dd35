#pragma once

// How the display draws GL: the web view's compositing choice, and whether the window's own process
// loads a GL driver at all.

#include <gtk/gtk.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vk::desktop {

// Whether GL on this display can only be drawn in software: an X server that offers no direct
// rendering (neither DRI3, DRI2 nor NVIDIA's GLX), such as a virtual or forwarded display. Other
// displays (Wayland among them) count as hardware-rendered.
[[nodiscard]] bool display_renders_gl_in_software(GdkDisplay* display);

// The same for the X display the toolkit is about to open (DISPLAY), asked before it is opened.
// False in a Wayland session and for a display that cannot be opened.
[[nodiscard]] bool session_display_renders_gl_in_software();

// While held, this process loads no GL driver: the toolkit's GL is off and the GL dispatch
// libraries find no vendor. On a software-GL display the window's process draws nothing with GL
// (the web view composites without it there), and Mesa's software renderer alone would cost it
// about 11 MiB. Held from before the toolkit opens the display until the web context has made its
// display connection; the variables are then given back their values, so the web process and every
// program started later see the environment as it was.
class GlDriversWithheld {
public:
    GlDriversWithheld();
    ~GlDriversWithheld();
    GlDriversWithheld(GlDriversWithheld const&) = delete;
    GlDriversWithheld& operator=(GlDriversWithheld const&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_previous;
};

} // namespace vk::desktop
