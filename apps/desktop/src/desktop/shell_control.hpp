#pragma once

#include <string>

namespace vk::desktop {

// What the backend may ask of the window shell. Every call may come from any thread and returns at
// once; the shell carries the work to its own thread. Tests record the calls instead.
class ShellControl {
public:
    virtual ~ShellControl() = default;

    // Sends an event to the page; `payload_json` is JSON text. Dropped while no app page is shown.
    virtual void emit(std::string event, std::string payload_json) = 0;
    // Ends the event loop; the program exits with `status`.
    virtual void quit(int status) = 0;
    // Shows window "main", restores it when minimised and gives it focus; nothing without a window.
    virtual void show_and_focus_main() = 0;
};

} // namespace vk::desktop
