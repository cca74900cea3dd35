#include <vk/engine/error.hpp>

namespace vk::engine {

namespace {

struct KindText {
    std::string_view code;
    std::string_view text;
    bool has_detail;
};

KindText kind_text(ErrorKind kind)
{
    switch (kind) {
    case ErrorKind::AlreadyRunning:
        return { "ACCOUNT_ALREADY_RUNNING", "account is already running locally", false };
    case ErrorKind::NotRunning:
        return { "ACCOUNT_NOT_RUNNING", "account is not running locally", false };
    case ErrorKind::NotConfigured:
        return { "BROWSER_NOT_CONFIGURED", "browser sidecar is not configured", false };
    case ErrorKind::ProxyUnavailable:
        return { "PROXY_UNAVAILABLE", "proxy is unavailable: ", true };
    case ErrorKind::LaunchFailed:
        return { "BROWSER_LAUNCH_FAILED", "failed to launch browser: ", true };
    case ErrorKind::StopFailed:
        return { "BROWSER_STOP_FAILED", "failed to stop browser: ", true };
    case ErrorKind::CookieSyncFailed:
        return { "COOKIE_SYNC_FAILED", "failed to sync cookies: ", true };
    }
    return { "BROWSER_LAUNCH_FAILED", "failed to launch browser: ", true };
}

} // namespace

Error make_error(ErrorKind kind, std::string_view detail)
{
    auto const text = kind_text(kind);
    std::string message(text.text);
    if (text.has_detail)
        message += detail;
    return Error { kind, std::move(message) };
}

std::string_view error_code(ErrorKind kind) { return kind_text(kind).code; }

} // namespace vk::engine
