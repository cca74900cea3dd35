/*
 * Gives a test its own home: a temporary root with private folders, to which three environment
 * variables point while the object lives. The destructor first restores the variables, then
 * deletes the root. The environment belongs to the whole process, so other threads should not read
 * or change it meanwhile.
 */
#include <vk/test/temp_home.hpp>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>

namespace vk::test {

namespace {

    void make_private_folder(std::filesystem::path const& folder)
    {
        // An existing folder counts as an error, so one that was made with other permissions is
        // never reused.
        if (::mkdir(folder.c_str(), 0700) != 0)
            throw std::system_error(errno, std::generic_category(), "mkdir " + folder.string());
    }

} // namespace

TempHome::TempHome()
{
    // mkdtemp creates the folder 0700 under a name nobody could have prepared.
    std::string pattern = (std::filesystem::temp_directory_path() / "vk-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    m_root = pattern;
    make_private_folder(data_home());
    make_private_folder(runtime_dir());
    make_private_folder(home());
    point("XDG_DATA_HOME", data_home());
    point("XDG_RUNTIME_DIR", runtime_dir());
    point("HOME", home());
}

TempHome::~TempHome()
{
    // Newest first, so a variable pointed twice ends with its oldest saved value.
    for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
        if (it->value)
            ::setenv(it->name.c_str(), it->value->c_str(), 1);
        else
            ::unsetenv(it->name.c_str());
    }
    // remove_all removes symbolic links themselves, never what they point at.
    std::error_code ignored;
    std::filesystem::remove_all(m_root, ignored);
}

void TempHome::point(std::string name, std::filesystem::path const& folder)
{
    char const* previous = std::getenv(name.c_str());
    // Copied before setenv, which may invalidate the pointer; nullopt keeps an unset variable
    // apart from an empty one.
    m_saved.push_back({ name, previous ? std::optional<std::string>(previous) : std::nullopt });
    if (::setenv(name.c_str(), folder.c_str(), 1) != 0)
        throw std::system_error(errno, std::generic_category(), "setenv " + name);
}

} // namespace vk::test
