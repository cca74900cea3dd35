#pragma once

// Apart from process.hpp, which brings in Asio: a program that only sizes its threads links no
// Asio and, through it, no OpenSSL.

namespace vk::core {

// The processors this process may run on (its affinity mask, as `taskset` or a container sets
// it), at least 1. Size worker threads by this, not by the machine's processor count.
[[nodiscard]] unsigned usable_cpu_count();

} // namespace vk::core
