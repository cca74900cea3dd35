/*
 * Runs an Xvfb server for the object's lifetime: the constructor waits for the server to report
 * its display number, and the destructor signals its process group.
 */
#include <vk/test/virtual_display.hpp>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

namespace vk::test {

VirtualDisplay::VirtualDisplay(std::string const& screen)
{
    core::ProcessOptions xvfb;
    xvfb.program = "/usr/bin/Xvfb";
    // With -displayfd 1 the server picks a free display and writes its number to stdout, the pipe
    // read below.
    xvfb.arguments = { "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp" };
    xvfb.standard_output = core::StdioMode::Pipe;
    auto started = core::spawn(xvfb);
    if (!started)
        return;
    m_server.emplace(std::move(*started));
    auto out = m_server->take_stdout();
    std::string number;
    auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
        pollfd ready { out.get(), POLLIN, 0 };
        // A timeout or interrupted poll only rechecks the 60-second deadline.
        if (::poll(&ready, 1, 500) <= 0)
            continue;
        char buffer[32];
        ssize_t const n = ::read(out.get(), buffer, sizeof buffer);
        if (n <= 0)
            break;
        number.append(buffer, static_cast<std::size_t>(n));
    }
    // Only the newline proves the number complete: "99\n" gives ":99", otherwise m_name stays
    // untouched.
    if (number.find('\n') != std::string::npos)
        m_name = ":" + number.substr(0, number.find('\n'));
}

VirtualDisplay::~VirtualDisplay()
{
    if (m_server)
        (void)m_server->kill_group(SIGTERM);
    // The Child's destructor kills what is left and reaps the server.
}

} // namespace vk::test
