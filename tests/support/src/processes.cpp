/*
 * Searches /proc for processes whose command line contains a given text, and for the TCP ports
 * they listen on. The kernel's socket tables map inodes to ports, and the links under each
 * process's fd folder name the inodes it holds; joining the two gives the ports. All of it is a
 * snapshot, and processes that vanish or cannot be read are skipped.
 */
#include <vk/test/processes.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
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

std::vector<std::string> pids_naming(std::string const& needle)
{
    namespace fs = std::filesystem;
    std::vector<std::string> pids;
    std::error_code ec;
    // The error_code forms keep a failing step from throwing; the loop then ends with what it has.
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        auto const name = it->path().filename().string();
        // Only the all-digit entries of /proc are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // Arguments are separated by NUL bytes here, so a needle with a space does not match
        // across two of them. The calling process is included if its own command line matches.
        if (command_line(it->path()).find(needle) != std::string::npos)
            pids.push_back(name);
    }
    return pids;
}

// Socket inode → local port of every listening TCP socket in the kernel's tables.
std::map<std::string, unsigned> listening_tcp_inodes()
{
    std::map<std::string, unsigned> inodes;
    // A table that cannot be opened, for example without IPv6, simply adds nothing.
    for (char const* table : { "/proc/net/tcp", "/proc/net/tcp6" }) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line); // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            // Pairs joined by a colon, such as the two queue sizes, count as one field, which
            // makes the inode the tenth.
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (state != "0A") // TCP_LISTEN
                continue;
            // The port is the hexadecimal part after the last colon: "0100007F:1F90" gives 8080.
            auto const colon = local.rfind(':');
            inodes[inode] = static_cast<unsigned>(std::stoul(local.substr(colon + 1), nullptr, 16));
        }
    }
    return inodes;
}

} // namespace

// Gives one entry per descriptor, so a socket held twice or shared by two matching processes
// appears more than once.
std::vector<std::string> listening_sockets_of(std::string const& needle)
{
    namespace fs = std::filesystem;
    auto const listening = listening_tcp_inodes();
    std::vector<std::string> found;
    for (auto const& pid : pids_naming(needle)) {
        std::error_code ec;
        for (fs::directory_iterator it("/proc/" + pid + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code link_error;
            auto const target = fs::read_symlink(it->path(), link_error).string();
            if (link_error || !target.starts_with("socket:["))
                continue;
            // Drops the 8 characters of "socket:[" and the closing bracket: "socket:[12345]" has
            // 14 characters, and 14 - 9 leaves the 5 of "12345".
            auto const inode = target.substr(8, target.size() - 9);
            if (auto const port = listening.find(inode); port != listening.end())
                found.push_back("pid " + pid + " port " + std::to_string(port->second));
        }
    }
    return found;
}

int processes_naming(std::string const& needle)
{
    return static_cast<int>(pids_naming(needle).size());
}

core::Result<core::Child> spawn_sleeper(int seconds)
{
    core::ProcessOptions sleeper;
    sleeper.program = "/bin/sleep";
    sleeper.arguments = { std::to_string(seconds) };
    return core::spawn(sleeper);
}

} // namespace vk::test
