/*
 * Reads a whole file into a string and writes one back, byte for byte; a file that cannot be
 * opened reads as empty.
 */
#include <vk/test/file_text.hpp>

#include <fstream>
#include <iterator>

namespace vk::test {

std::string read_text(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), {} };
}

// Creates missing parent folders and replaces any earlier content.
void write_text(std::filesystem::path const& path, std::string_view text)
{
    if (path.has_parent_path())
        std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

} // namespace vk::test
