#pragma once

#include <vk/core/result.hpp>

#include <string_view>

namespace vk::native_host {

// Runs the relay with the browser's frames on `input_fd` and frames for the browser on
// `output_fd`; `origin` is the caller origin the browser passed. Returns after a clean end, or the
// error that ended the relay.
[[nodiscard]] core::Result<void> run_native_host(std::string_view origin, std::string_view extension_id,
                                                 int input_fd, int output_fd);

} // namespace vk::native_host
