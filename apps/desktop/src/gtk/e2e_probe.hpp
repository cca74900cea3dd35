#pragma once

// The real-window tests' view into the program: a log of the shell's decisions, a second scheme
// standing in for a foreign origin, a script evaluated in the page with its answer written to a
// file, one snapshot of the window, and the save dialog's answer read from a file. Compiled into
// test builds only; a release build has none of it and from_environment() gives nothing.

#include <webkit2/webkit2.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vk::desktop {

class E2eProbe {
public:
    // A probe when this is a test build and VELLUMKITE_E2E_DIR names a folder; else nothing.
    [[nodiscard]] static std::unique_ptr<E2eProbe> from_environment();
    virtual ~E2eProbe() = default;

    // Appends `line` to shell.log after the monotonic time in milliseconds and a blank.
    virtual void log(std::string_view line) = 0;
    // The foreign test frame must pass the policy for the command gate to be what refuses it.
    [[nodiscard]] virtual std::string widen_policy(std::string policy) const = 0;
    virtual void register_foreign_scheme(WebKitWebContext* context) = 0;
    // Whether `origin` is the foreign scheme's, which its test frame may load.
    [[nodiscard]] virtual bool is_foreign_origin(std::string_view origin) const = 0;
    // The page has loaded: start evaluating the probe script in it.
    virtual void page_loaded(WebKitWebView* view) = 0;
    // What the test chose in the save dialog; nothing for a cancelled dialog.
    [[nodiscard]] virtual std::optional<std::filesystem::path> save_answer() = 0;
};

} // namespace vk::desktop
