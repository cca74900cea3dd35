#pragma once

// The fingerprint file: the identity a fingerprint browser presents to web sites, derived from the
// start request and written beside the profile on every launch. Only the browser reads it.

#include <vk/engine/error.hpp>
#include <vk/engine/types.hpp>

#include <vk/core/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>

namespace vk::engine {

inline constexpr char const* fingerprint_file_name = "vellumkite-fingerprint.json";

// The document for `request`; never fails: every missing or ill-typed input has a default.
[[nodiscard]] core::json fingerprint_document(StartAccountRequest const& request, std::uint32_t major_version);

// The file's bytes: two-space pretty JSON, keys in byte order, no final line break.
[[nodiscard]] std::string fingerprint_text(StartAccountRequest const& request, std::uint32_t major_version);

// Writes the file at `path` (create or truncate). A write failure is LaunchFailed.
[[nodiscard]] Result<> write_fingerprint_profile(
    StartAccountRequest const& request, std::uint32_t major_version, std::filesystem::path const& path);

} // namespace vk::engine
