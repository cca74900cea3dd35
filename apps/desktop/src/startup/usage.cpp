/*
 * Compares the single argument after the program path with two exact words and builds the matching
 * line from the config constants; nothing is printed here.
 */
#include "startup/usage.hpp"

#include "startup/app_config.hpp"

namespace vk::desktop {

std::optional<std::string> usage_or_version(std::span<std::string const> arguments)
{
    // The program path is one entry, so two entries mean exactly one argument.
    if (arguments.size() != 2)
        return std::nullopt;
    std::string const program(config::package_name);
    if (arguments[1] == "--version")
        return program + " " + std::string(config::version);
    if (arguments[1] == "--help")
        return "usage: " + program + " [" + std::string(config::deep_link_scheme)
            + "://LINK] - opens the Vellum Kite window, or hands LINK to the window already open for this data "
              "folder; --version prints the version";
    return std::nullopt;
}

} // namespace vk::desktop
