#pragma once

#include <vk/core/result.hpp>

#include <cstddef>
#include <filesystem>
#include <string>

namespace vk::mcp::detail {

// Creates `folder` and every missing ancestor with mode 0700; existing folders are left as they are.
[[nodiscard]] core::Result<void> create_private_dirs(std::filesystem::path const& folder);

// Reads a whole regular file of at most max_bytes without following a final symbolic link.
// A missing file (or folder) is ErrorKind::NotFound.
[[nodiscard]] core::Result<std::string> read_small_file(std::filesystem::path const& path, std::size_t max_bytes);

// Writes all bytes to a descriptor, retrying interrupted and short writes.
[[nodiscard]] core::Result<void> write_all(int fd, std::string_view bytes);

} // namespace vk::mcp::detail
