#include "dispatch/ipc_request.hpp"

#include <algorithm>

namespace vk::desktop {

namespace {

bool is_command_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

IpcVerdict refusal(std::string text) { return IpcVerdict { std::nullopt, std::move(text) }; }

} // namespace

std::optional<std::string> origin_of(std::string_view uri)
{
    std::size_t const separator = uri.find("://");
    if (separator == std::string_view::npos || separator == 0)
        return std::nullopt;
    std::size_t const authority_end = uri.find_first_of("/?#", separator + 3);
    std::string origin(uri.substr(0, authority_end));
    for (std::size_t i = 0; i < separator; ++i)
        origin[i] = static_cast<char>(origin[i] >= 'A' && origin[i] <= 'Z' ? origin[i] - 'A' + 'a' : origin[i]);
    return origin;
}

bool is_ipc_path(std::string_view path) { return path.starts_with(ipc_path_prefix); }

IpcVerdict judge_ipc_request(IpcRequest const& request)
{
    if (!is_ipc_path(request.path))
        return refusal("not a command request");
    std::string_view const name = request.path.substr(ipc_path_prefix.size());
    // The shell's built-in operations travel in their own name space, "builtin.<group>.<operation>".
    bool const builtin = name.starts_with("builtin.");
    auto const name_char = [builtin](char c) { return is_command_char(c) || (builtin && c == '.'); };
    if (name.empty() || name.size() > 64 || !std::ranges::all_of(name, name_char))
        return refusal("malformed command name");
    std::string const command(name);
    std::string const refused = "command \"" + command + "\" refused: ";
    if (request.method != "POST")
        return refusal(refused + "commands are POST requests");
    if (!request.has_marker)
        return refusal(refused + "not sent by the application's script interface");
    if (request.origin && *request.origin != app_origin)
        return refusal(refused + "the calling page is not the application's own");
    if (!request.from_main_window)
        return refusal(refused + "commands are accepted only from window \"main\"");
    if (origin_of(request.top_level_uri) != std::optional<std::string>(app_origin))
        return refusal(refused + "window \"main\" is not showing the application");
    return IpcVerdict { command, {} };
}

} // namespace vk::desktop
