#pragma once

// Stand-in for libs/runtime-engine (vk::engine): only the types the command layer names. The
// engine library replaces this file; the records here keep what the desktop needs to read and
// pass through, and their readers check only the outer form.

#include "placeholders/operation_gate.hpp"

#include <vk/core/json.hpp>
#include <vk/core/result.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace vk::engine {

enum class RuntimeErrorKind : std::uint8_t {
    AccountAlreadyRunning,
    AccountNotRunning,
    BrowserNotConfigured,
    ProxyUnavailable,
    BrowserLaunchFailed,
    BrowserStopFailed,
    CookieSyncFailed,
};

struct RuntimeError {
    RuntimeErrorKind kind;
    std::string detail; // only for the last four kinds

    // English display text; reaches the UI unchanged.
    [[nodiscard]] std::string text() const;
};

struct RuntimeManager {
    std::filesystem::path browser_path;
    OperationGate gate;
};

[[nodiscard]] std::shared_ptr<RuntimeManager> new_runtime_manager(std::filesystem::path browser_path);

// Records the UI sends. Until the engine reads them member by member they are kept whole.
struct StartAccountRequest {
    core::json value;
};
struct ConnectionConfig {
    core::json value;
};
struct BrowserExtensionPackage {
    core::json value;
};
struct LeaseBinding {
    std::string lease_id;
    std::string session_id;
    std::string device_id;
    std::uint64_t fencing_token = 0;
};

[[nodiscard]] core::Result<StartAccountRequest> read_start_account_request(core::json const& value);
[[nodiscard]] core::Result<ConnectionConfig> read_connection_config(core::json const& value);
[[nodiscard]] core::Result<BrowserExtensionPackage> read_browser_extension_package(core::json const& value);
[[nodiscard]] core::Result<LeaseBinding> read_lease_binding(core::json const& value);
[[nodiscard]] core::ordered_json to_json(LeaseBinding const& lease);

enum class RuntimeStatus : std::uint8_t { Starting, Running, Exited, Stopped };

struct AccountRuntimeRecord {
    std::string account_id;
    RuntimeStatus status = RuntimeStatus::Starting;
    std::string lease_id;
    std::string session_id;
    std::uint64_t fencing_token = 0;
};
[[nodiscard]] core::ordered_json to_json(AccountRuntimeRecord const& record);

} // namespace vk::engine
