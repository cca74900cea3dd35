#pragma once

// The update package on Linux: the program's install tarball (gzip). Unpacking takes regular files
// and folders only, each at a relative path without "..", so a package cannot reach outside the
// folder it is unpacked into nor plant a link there.

#include "dispatch/text_result.hpp"
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vk::desktop {

namespace update_texts {
inline constexpr std::string_view invalid_package = "invalid updater binary format";
inline constexpr std::string_view program_not_found = "binary for the current target not found in the archive";
} // namespace update_texts

struct UnpackLimits {
    std::uint64_t max_bytes = std::uint64_t { 16 } * 1024 * 1024 * 1024;
    std::uint64_t max_entries = 200'000;
};

// Whether the bytes start like a gzip stream.
[[nodiscard]] bool is_gzip(std::string_view bytes);

// Unpacks the gzip-compressed tarball into `folder`, which must exist and be empty. Modes are
// kept without set-id bits and group/other write; owner read and write are always granted.
[[nodiscard]] TextResult<> unpack_update_package(
    std::string_view package, std::filesystem::path const& folder, UnpackLimits limits = {});

} // namespace vk::desktop
