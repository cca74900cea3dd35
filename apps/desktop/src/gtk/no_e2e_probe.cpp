/*
 * Leaves the shell without a probe: the factory returns null.
 */
#include "gtk/e2e_probe.hpp"

namespace vk::desktop {

std::unique_ptr<E2eProbe> E2eProbe::from_environment()
{
    return nullptr;
}

} // namespace vk::desktop
