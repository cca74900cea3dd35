#include <vk/test/processes.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace vk::test {

namespace {

// A process may end between the listing and the read; its command line then reads as empty. (An
// ifstream would throw from the failed read instead.)
std::string command_line(std::filesystem::path const& folder)
{
    std::string line;
    int const fd = ::open((folder / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return line;
    char buffer[4096];
    for (;;) {
        ssize_t const n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        line.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return line;
}

} // namespace

int processes_naming(std::string const& needle)
{
    namespace fs = std::filesystem;
    int count = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        auto const name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        if (command_line(it->path()).find(needle) != std::string::npos)
            ++count;
    }
    return count;
}

} // namespace vk::test
