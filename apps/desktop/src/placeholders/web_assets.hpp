#pragma once

// Stand-in for the embedded web-UI asset table, which the build generates from web/ later.

namespace vk::desktop {

struct WebAssetTable { };

} // namespace vk::desktop
