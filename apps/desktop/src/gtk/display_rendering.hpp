#pragma once

// How the display draws GL, for the web view's compositing choice.

#include <gtk/gtk.h>

namespace vk::desktop {

// Whether GL on this display can only be drawn in software: an X server that offers no direct
// rendering (neither DRI3, DRI2 nor NVIDIA's GLX), such as a virtual or forwarded display. Other
// displays (Wayland among them) count as hardware-rendered.
[[nodiscard]] bool display_renders_gl_in_software(GdkDisplay* display);

} // namespace vk::desktop
