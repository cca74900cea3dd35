/*
 * Derives test paths from source and build folders fixed by macros at compile time.
 */
#include <vk/test/paths.hpp>

namespace vk::test {

std::filesystem::path source_dir() { return VK_SOURCE_DIR; }
std::filesystem::path binary_dir() { return VK_BINARY_DIR; }
std::filesystem::path test_program(std::string_view name) { return binary_dir() / "tests" / name; }

} // namespace vk::test
