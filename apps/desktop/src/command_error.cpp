/*
 * Turns errors into the forms the UI receives: an engine error becomes a code with a text, and
 * that pair becomes a JSON object.
 */
#include "command_error.hpp"

#include <exception>

namespace vk::desktop {

// The result is normally {"code", "message"}; if building it throws, a bare JSON string takes its
// place, so callers still get a value.
core::ordered_json command_error_to_invoke_error(CommandError error)
{
    try {
        core::ordered_json body = core::ordered_json::object();
        body["code"] = std::move(error.code);
        body["message"] = std::move(error.message);
        return body;
    } catch (std::exception const& e) {
        return core::ordered_json(std::string("failed to build the error body: ") + e.what());
    }
}

CommandError runtime_error_to_command_error(engine::RuntimeError error)
{
    using Kind = engine::RuntimeErrorKind;
    // The switch has no default, so a new error kind needs its own case here: without one the code
    // stays empty and only the text tells the failure.
    std::string_view code;
    switch (error.kind) {
    case Kind::AccountAlreadyRunning:
        code = codes::account_already_running;
        break;
    case Kind::AccountNotRunning:
        code = codes::account_not_running;
        break;
    case Kind::BrowserNotConfigured:
        code = codes::browser_not_configured;
        break;
    case Kind::ProxyUnavailable:
        code = codes::proxy_unavailable;
        break;
    case Kind::BrowserLaunchFailed:
        code = codes::browser_launch_failed;
        break;
    case Kind::BrowserStopFailed:
        code = codes::browser_stop_failed;
        break;
    case Kind::CookieSyncFailed:
        code = codes::cookie_sync_failed;
        break;
    }
    return CommandError { std::string(code), error.text() };
}

} // namespace vk::desktop
