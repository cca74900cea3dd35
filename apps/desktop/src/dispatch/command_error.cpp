/*
 * Turns engine errors into command errors, and command errors into the JSON value a failed call is
 * rejected with.
 */
#include "dispatch/command_error.hpp"

#include <exception>

namespace vk::desktop {

core::ordered_json command_error_to_invoke_error(CommandError error)
{
    try {
        core::ordered_json body = core::ordered_json::object();
        // ordered_json keeps insertion order, so the order of these two assignments is the order
        // in the reply.
        body["code"] = std::move(error.code);
        body["message"] = std::move(error.message);
        return body;
    } catch (std::exception const& e) {
        return core::ordered_json(std::string("failed to build the error body: ") + e.what());
    }
}

CommandError runtime_error_to_command_error(engine::Error error)
{
    return CommandError { std::string(engine::error_code(error.kind)), std::move(error.message) };
}

} // namespace vk::desktop
