/*
 * Turns runtime errors into display text, creates the shared manager, and converts records between
 * JSON and structs. Readers hand failures back as error results; three of them keep the JSON
 * whole, while a lease binding is taken apart field by field and can be written out again under
 * the same keys.
 */
#include "placeholders/runtime_engine.hpp"

namespace vk::engine {

std::string RuntimeError::text() const
{
    // The first three kinds have fixed texts and ignore detail; the others append it, as in "proxy
    // is unavailable: timeout" for the detail "timeout".
    switch (kind) {
    case RuntimeErrorKind::AccountAlreadyRunning:
        return "account is already running locally";
    case RuntimeErrorKind::AccountNotRunning:
        return "account is not running locally";
    case RuntimeErrorKind::BrowserNotConfigured:
        return "browser sidecar is not configured";
    case RuntimeErrorKind::ProxyUnavailable:
        return "proxy is unavailable: " + detail;
    case RuntimeErrorKind::BrowserLaunchFailed:
        return "failed to launch browser: " + detail;
    case RuntimeErrorKind::BrowserStopFailed:
        return "failed to stop browser: " + detail;
    case RuntimeErrorKind::CookieSyncFailed:
        return "failed to sync cookies: " + detail;
    }
    // Reached only by a kind outside the enumerators, since each of those returns above.
    return detail;
}

std::shared_ptr<RuntimeManager> new_runtime_manager(std::filesystem::path browser_path)
{
    auto manager = std::make_shared<RuntimeManager>();
    manager->browser_path = std::move(browser_path);
    return manager;
}

namespace {

// Checks only that the value is an object, so {} passes and an array or null is refused. The
// result holds its own copy, which callers move into their record; `what` opens the error message.
core::Result<core::json> whole_object(core::json const& value, std::string_view what)
{
    if (!value.is_object())
        return core::fail(core::ErrorKind::InvalidInput, std::string(what) + " must be a JSON object");
    return value;
}

} // namespace

core::Result<StartAccountRequest> read_start_account_request(core::json const& value)
{
    auto object = whole_object(value, "start account request");
    if (!object)
        return std::unexpected(std::move(object).error());
    return StartAccountRequest { std::move(*object) };
}

core::Result<ConnectionConfig> read_connection_config(core::json const& value)
{
    core::RecordReader reader { value, "connection" };
    // Only the mode is examined here, yet the whole value is stored below, so the other members
    // travel on unread.
    reader.one_of("mode", { "direct", "proxy" });
    if (auto done = reader.finish(); !done)
        return std::unexpected(done.error());
    return ConnectionConfig { value };
}

core::Result<BrowserExtensionPackage> read_browser_extension_package(core::json const& value)
{
    auto object = whole_object(value, "browser extension package");
    if (!object)
        return std::unexpected(std::move(object).error());
    return BrowserExtensionPackage { std::move(*object) };
}

core::Result<LeaseBinding> read_lease_binding(core::json const& value)
{
    core::RecordReader reader { value, "lease binding" };
    LeaseBinding lease;
    lease.lease_id = reader.string("leaseId");
    lease.session_id = reader.string("sessionId");
    lease.device_id = reader.string("deviceId");
    lease.fencing_token = reader.u64("fencingToken");
    // The reads above are not checked one by one; the reader's verdict comes here, and the partly
    // filled lease is dropped on failure.
    if (auto done = reader.finish(); !done)
        return std::unexpected(done.error());
    return lease;
}

core::ordered_json to_json(LeaseBinding const& lease)
{
    return { { "leaseId", lease.lease_id }, { "sessionId", lease.session_id },
             { "deviceId", lease.device_id }, { "fencingToken", lease.fencing_token } };
}

core::ordered_json to_json(AccountRuntimeRecord const& record)
{
    // Indexed by the numeric value of RuntimeStatus, so the order must match the enum: Exited is 2
    // and gives "exited". A new enumerator needs its text here, or the lookup runs past the array.
    static constexpr char const* statuses[] = { "starting", "running", "exited", "stopped" };
    return { { "accountId", record.account_id },
             { "status", statuses[static_cast<std::size_t>(record.status)] },
             { "leaseId", record.lease_id },
             { "sessionId", record.session_id },
             { "fencingToken", record.fencing_token } };
}

} // namespace vk::engine
