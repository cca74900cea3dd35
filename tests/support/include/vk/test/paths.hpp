#pragma once

#include <filesystem>
#include <string_view>

namespace vk::test {

// The source tree, the build tree, and a helper program built into <build>/tests.
std::filesystem::path source_dir();
std::filesystem::path binary_dir();
std::filesystem::path test_program(std::string_view name);

} // namespace vk::test
