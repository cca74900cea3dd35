#pragma once

// A test's own reading and writing of whole files: what it sets up and what it checks. No error to
// handle, since the test compares against what it expects.

#include <filesystem>
#include <string>
#include <string_view>

namespace vk::test {

// The file's bytes; empty when it is missing or cannot be read.
[[nodiscard]] std::string read_text(std::filesystem::path const& path);

// Replaces the file's content with `text`, creating its folder first.
void write_text(std::filesystem::path const& path, std::string_view text);

} // namespace vk::test
