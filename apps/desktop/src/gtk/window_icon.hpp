#pragma once

// The window's icon as pixels, drawn from the UI's SVG icon at build time (tools/icon-gen): the
// program shows it without loading an SVG renderer.

namespace vk::desktop {

struct WindowIconPixels {
    int size; // width and height
    unsigned char const* rgba; // size * size * 4 bytes, rows without padding
};

[[nodiscard]] WindowIconPixels window_icon_pixels();

} // namespace vk::desktop
