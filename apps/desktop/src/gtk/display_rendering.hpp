#pragma once

// How the display draws GL: the web view's compositing choice, and whether the window's own process
// loads a GL driver at all.

#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vk::desktop {

// Whether GL on this display can only be drawn in software: an X server that offers no direct
// rendering (neither DRI3, DRI2 nor NVIDIA's GLX), such as a virtual or forwarded display. Other
// displays (Wayland among them) count as hardware-rendered.
[[nodiscard]] bool display_renders_gl_in_software(GdkDisplay* display);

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

// Opens the toolkit's display (gtk_init_check). When that display is an X display that could draw GL
// in software only (asked before the toolkit opens it; never in a Wayland session), `withheld`
// receives the GL drivers' withholding, to be released once the web context exists.
[[nodiscard]] bool open_toolkit_display(int& argc, char**& argv, std::unique_ptr<GlDriversWithheld>& withheld);

} // namespace vk::desktop
