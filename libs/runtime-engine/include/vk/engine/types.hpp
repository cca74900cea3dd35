#pragma once

// The records the web UI and the engine exchange, with their strict readers and their written
// forms.
//
// Every record read from the UI is a JSON object or, equally, a JSON array holding the field values
// by position. Unknown keys are ignored, null means "absent" only in optional fields, and integers
// are taken only as integral JSON numbers within the field's width. A refusal names the field or the
// expected form and never quotes a value: proxy passwords pass through here.

#include <vk/core/json.hpp>
#include <vk/core/result.hpp>
#include <vk/core/secret.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vk::engine {

enum class UserDataMode : std::uint8_t { Persistent, Ephemeral };
enum class EnvironmentOs : std::uint8_t { Macos, Windows };
enum class RuntimeStatus : std::uint8_t { Starting, Running, Exited, Stopped };

[[nodiscard]] std::string_view to_text(UserDataMode mode);
[[nodiscard]] std::string_view to_text(EnvironmentOs os);
[[nodiscard]] std::string_view to_text(RuntimeStatus status);

// The platform lease an account browser runs under. Two leases are the same lease only when all
// four fields are equal.
struct LeaseBinding {
    std::string lease_id;
    std::string session_id;
    std::string device_id;
    std::uint64_t fencing_token = 0;

    friend bool operator==(LeaseBinding const&, LeaseBinding const&) = default;
};

struct DirectConnection {
    friend bool operator==(DirectConnection const&, DirectConnection const&) = default;
};

// An upstream proxy. The port and type are read as given; the gateway refuses what it cannot use.
struct ProxyConnection {
    std::string profile_id;
    std::uint64_t revision = 0;
    std::string proxy_type;
    std::string host;
    std::uint16_t port = 0;
    std::optional<std::string> username;
    std::optional<core::Secret> password;

    friend bool operator==(ProxyConnection const&, ProxyConnection const&) = default;
};

// Tagged by "mode" in JSON: "direct" or "proxy".
using ConnectionConfig = std::variant<DirectConnection, ProxyConnection>;

struct StartAccountRequest {
    std::optional<std::string> fingerprint_seed;
    UserDataMode user_data_mode = UserDataMode::Persistent;
    std::string account_id;
    std::string platform;
    EnvironmentOs environment_os = EnvironmentOs::Macos;
    core::json fingerprint_config; // any JSON value, null included
    std::string fingerprint_digest;
    std::string user_data_path;
    std::string cache_path;
    std::string download_path;
    ConnectionConfig connection;
    LeaseBinding lease;
    std::optional<std::string> automation_bootstrap_url;
    std::optional<std::string> authorization_url;
    std::optional<std::string> startup_url;
    std::vector<std::string> extension_paths;
    bool headless = false;
};

struct BrowserExtensionPackage {
    std::string name;
    std::string sha256;
    std::uint64_t size_bytes = 0;
    std::string download_url;
};

// What the UI sees of an account runtime.
struct AccountRuntimeRecord {
    std::string account_id;
    RuntimeStatus status = RuntimeStatus::Running;
    std::string lease_id;
    std::string session_id;
    std::uint64_t fencing_token = 0;

    friend bool operator==(AccountRuntimeRecord const&, AccountRuntimeRecord const&) = default;
};

// What the UI sees of a disposable session.
struct EphemeralSessionRecord {
    std::string session_id;
    RuntimeStatus status = RuntimeStatus::Running;
    bool headless = false;
    EnvironmentOs environment_os = EnvironmentOs::Macos;
    std::string fingerprint_id;
    std::uint64_t idle_timeout_secs = 0;
    std::uint64_t expires_at_ms = 0;

    friend bool operator==(EphemeralSessionRecord const&, EphemeralSessionRecord const&) = default;
};

// Readers of the UI's forms. Errors are InvalidInput with a complaint that names the field, the
// accepted texts or the expected form ("struct LeaseBinding with 4 elements").
[[nodiscard]] core::Result<StartAccountRequest> read_start_account_request(core::json const& value);
[[nodiscard]] core::Result<LeaseBinding> read_lease_binding(core::json const& value);
[[nodiscard]] core::Result<ConnectionConfig> read_connection_config(core::json const& value);
[[nodiscard]] core::Result<BrowserExtensionPackage> read_browser_extension_package(core::json const& value);
[[nodiscard]] core::Result<std::vector<BrowserExtensionPackage>> read_browser_extension_packages(
    core::json const& value);

// Written forms: members in the records' declared order, none null.
[[nodiscard]] core::ordered_json to_json(AccountRuntimeRecord const& record);
[[nodiscard]] core::ordered_json to_json(EphemeralSessionRecord const& record);

} // namespace vk::engine
