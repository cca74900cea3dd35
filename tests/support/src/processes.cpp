#include <vk/test/processes.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace vk::test {

int processes_naming(std::string const& needle)
{
    namespace fs = std::filesystem;
    int count = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        auto const name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream in(it->path() / "cmdline", std::ios::binary);
        std::string const line((std::istreambuf_iterator<char>(in)), {});
        if (line.find(needle) != std::string::npos)
            ++count;
    }
    return count;
}

} // namespace vk::test
