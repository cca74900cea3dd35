#pragma once

namespace vk::desktop {

// The program: single instance, context, shell, setup, event loop. Returns the exit status.
[[nodiscard]] int run(int argc, char** argv);

} // namespace vk::desktop
