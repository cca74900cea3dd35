#pragma once

// The two arguments that only ask to be told something: they are answered on standard output and
// the start ends, before it looks for the running instance.

#include <optional>
#include <span>
#include <string>

namespace vk::desktop {

// The one line to print for a start whose only argument is "--help" (the usage) or "--version"
// (the version); `arguments` holds the program path first. Nothing for every other start: its
// arguments go to the running instance, or become the new instance's own, as always.
[[nodiscard]] std::optional<std::string> usage_or_version(std::span<std::string const> arguments);

} // namespace vk::desktop
