/*
 * Counts the CPUs the calling thread may run on, never fewer than one.
 */
#include <vk/core/processors.hpp>

#include <sched.h>

#include <algorithm>
#include <thread>

namespace vk::core {

unsigned usable_cpu_count()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    // Reached when, say, the kernel's mask outgrows cpu_set_t; hardware_concurrency() may itself
    // return 0.
    return std::max(1U, std::thread::hardware_concurrency());
}

} // namespace vk::core
