#pragma once

#include <stop_token>

namespace vk::core {

// The stop of the blocking work running on this thread: requested once the Runtime whose blocking
// pool runs the thread is stopped, that is when the program leaves. Blocking calls that wait on the
// outside (core::http::send) end early when it is requested, so leaving never waits for a server.
// Nothing can be requested on any other thread.
[[nodiscard]] std::stop_token blocking_stop();

} // namespace vk::core
