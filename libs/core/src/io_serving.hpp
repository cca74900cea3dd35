#pragma once

#include <boost/asio/io_context.hpp>

namespace vk::core::detail {

// Runs `context` until it stops. Spawned coroutines turn their exceptions into errors; one that
// escapes anyway is reported and the thread goes on serving, since an outside failure must not
// end the program.
void serve_io(boost::asio::io_context& context);

} // namespace vk::core::detail
