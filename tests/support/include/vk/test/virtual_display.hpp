#pragma once

#include <vk/core/process.hpp>

#include <optional>
#include <string>

namespace vk::test {

// A private Xvfb server on a display number it picks itself (-displayfd), so tests running at the
// same time never share or fight over a display. Stopped with its process group on destruction.
class VirtualDisplay {
public:
    // `screen` is Xvfb's WIDTHxHEIGHTxDEPTH of its one screen.
    explicit VirtualDisplay(std::string const& screen = "1280x800x24");
    VirtualDisplay(VirtualDisplay const&) = delete;
    VirtualDisplay& operator=(VirtualDisplay const&) = delete;
    ~VirtualDisplay();

    // ":N", or empty when the server did not start or never reported its number.
    [[nodiscard]] std::string const& name() const { return m_name; }

private:
    std::optional<core::Child> m_server;
    std::string m_name;
};

} // namespace vk::test
