/*
 * Creates a uniquely named temporary folder and removes it with all its content on destruction; a
 * failed removal is ignored.
 */
#include <vk/test/temp_dir.hpp>

#include <vk/core/files.hpp>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

namespace vk::test {

TempDir::TempDir(std::string_view stem)
{
    // mkdtemp fills in the X characters in place.
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    m_path = pattern;
}

TempDir::~TempDir() { (void)core::remove_tree(m_path); }

} // namespace vk::test
