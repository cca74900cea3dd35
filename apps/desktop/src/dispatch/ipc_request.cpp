/*
 * Judges a command request on the facts in IpcRequest alone and keeps no state. judge_ipc_request
 * runs its checks in a fixed order and stops at the first that fails, so the refusal text names
 * that one. The command name is cut out right after the path check because the later refusals
 * quote it.
 */
#include "dispatch/ipc_request.hpp"

#include "dispatch/reply.hpp"

namespace vk::desktop {

namespace {

IpcVerdict refusal(std::string text) { return IpcVerdict { std::nullopt, std::move(text) }; }

} // namespace

std::optional<std::string> origin_of(std::string_view uri)
{
    std::size_t const separator = uri.find("://");
    // A URI that starts with "://" has no scheme and gives nothing, like "about:blank".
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
    // Any name goes on: one the table does not hold is answered as not found, naming it.
    std::string const command(request.path.substr(ipc_path_prefix.size()));
    std::string const refused = "command " + quoted_command_name(command) + " refused: ";
    if (request.method != "POST")
        return refusal(refused + "commands are POST requests");
    if (!request.has_marker)
        return refusal(refused + "not sent by the application's script interface");
    // A request without an Origin header passes here; the two checks below still apply to it.
    if (request.origin && *request.origin != app_origin)
        return refusal(refused + "the calling page is not the application's own");
    if (!request.from_main_window)
        return refusal(refused + "commands are accepted only from window \"main\"");
    if (origin_of(request.top_level_uri) != std::optional<std::string>(app_origin))
        return refusal(refused + "window \"main\" is not showing the application");
    return IpcVerdict { command, {} };
}

} // namespace vk::desktop
