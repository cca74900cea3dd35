#pragma once

// Shared pieces of the real-window tests: a private Xvfb display, polling with a deadline, and
// reading the files the program under test writes into its VELLUMKITE_E2E_DIR.

#include <vk/core/files.hpp>
#include <vk/core/process.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <poll.h>
#include <unistd.h>

namespace vk::desktop::e2e {

inline bool eventually(std::function<bool()> const& condition, std::chrono::seconds deadline)
{
    auto const end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return condition();
}

inline std::string read_text(std::filesystem::path const& path)
{
    auto text = core::read_file(path, 1 << 20);
    return text ? *text : std::string();
}

// Starts Xvfb on a display number it picks itself (-displayfd) and returns the server and the
// display name, e.g. ":3"; an empty name means the server never reported one.
inline std::string start_virtual_display(core::Child*& server)
{
    core::ProcessOptions xvfb;
    xvfb.program = "/usr/bin/Xvfb";
    xvfb.arguments = { "-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp" };
    xvfb.standard_output = core::StdioMode::Pipe;
    auto started = core::spawn(xvfb);
    if (!started) {
        ADD_FAILURE() << started.error().message;
        return {};
    }
    server = new core::Child(std::move(*started));
    auto out = server->take_stdout();
    std::string number;
    auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
        pollfd p { out.get(), POLLIN, 0 };
        if (::poll(&p, 1, 500) <= 0)
            continue;
        char buffer[32];
        ssize_t const n = ::read(out.get(), buffer, sizeof(buffer));
        if (n <= 0)
            break;
        number.append(buffer, static_cast<std::size_t>(n));
    }
    if (number.find('\n') == std::string::npos)
        return {};
    return ":" + number.substr(0, number.find('\n'));
}

} // namespace vk::desktop::e2e
