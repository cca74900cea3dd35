#include <vk/engine/types.hpp>

#include <array>
#include <span>
#include <utility>

namespace vk::engine {

namespace {

using core::json;
using core::RecordReader;

constexpr std::string_view request_form = "struct StartAccountRequest";
constexpr std::string_view lease_form = "struct LeaseBinding";
constexpr std::string_view package_form = "struct BrowserExtensionPackage";
constexpr std::string_view proxy_form = "struct variant ConnectionConfig::Proxy";
constexpr std::string_view connection_form = "internally tagged enum ConnectionConfig";

constexpr std::array<std::string_view, 17> request_keys = { "fingerprintSeed", "userDataMode", "accountId", "platform",
    "environmentOs", "fingerprintConfig", "fingerprintDigest", "userDataPath", "cachePath", "downloadPath", "connection",
    "lease", "automationBootstrapUrl", "authorizationUrl", "startupUrl", "extensionPaths", "headless" };
constexpr std::size_t request_required_elements = 12;
constexpr std::array<std::string_view, 4> lease_keys = { "leaseId", "sessionId", "deviceId", "fencingToken" };
constexpr std::array<std::string_view, 4> package_keys = { "name", "sha256", "sizeBytes", "downloadUrl" };
constexpr std::array<std::string_view, 7> proxy_keys
    = { "profile_id", "revision", "proxy_type", "host", "port", "username", "password" };

core::Error invalid(std::string message) { return core::Error { core::ErrorKind::InvalidInput, std::move(message) }; }

std::string with_elements(std::string_view form, std::size_t count)
{
    return std::string(form) + " with " + std::to_string(count) + " elements";
}

// The object form of a record given as an array: element i becomes the member keys[i]. Elements
// left off the end stay absent, so the object rules decide their defaults; a null element stays null.
// The complaint for a short array names the record's full form, for a long one the shape expected.
core::Result<json> object_from_array(
    json const& array, std::span<std::string_view const> keys, std::size_t min_elements, std::string_view form)
{
    auto const size = array.size();
    if (size < min_elements)
        return std::unexpected(invalid(std::string(form) + ": invalid length " + std::to_string(size) + ", expected "
            + with_elements(form, keys.size())));
    if (size > keys.size())
        return std::unexpected(invalid(std::string(form) + ": invalid length " + std::to_string(size)
            + ", expected fewer elements in array"));
    json object = json::object();
    for (std::size_t i = 0; i < size; ++i)
        object[std::string(keys[i])] = array[i];
    return object;
}

// Either form of a record as an object; anything else is refused.
core::Result<json> as_object(
    json const& value, std::span<std::string_view const> keys, std::size_t min_elements, std::string_view form)
{
    if (value.is_object())
        return value;
    if (value.is_array())
        return object_from_array(value, keys, min_elements, form);
    return std::unexpected(invalid(std::string(form) + " must be a JSON object or array"));
}

bool is_present_null(json const& object, std::string_view key)
{
    auto it = object.find(key);
    return it != object.end() && it->is_null();
}

template<typename Enum, std::size_t N>
std::string accepted_texts(std::array<std::pair<std::string_view, Enum>, N> const& table)
{
    std::string expected = "one of";
    for (std::size_t i = 0; i < N; ++i)
        expected += (i == 0 ? " \"" : ", \"") + std::string(table[i].first) + "\"";
    return expected;
}

// An enumeration: the bare text, or an object whose single key is the text and whose value is null.
// Absent gives `absent`; a present null and every other form are refused.
template<typename Enum, std::size_t N>
std::optional<Enum> read_enum(RecordReader& reader, json const& object, std::string_view key,
    std::array<std::pair<std::string_view, Enum>, N> const& table, std::optional<Enum> absent)
{
    if (!reader.ok())
        return std::nullopt;
    auto const expected = accepted_texts(table);
    auto it = object.find(key);
    if (it == object.end()) {
        if (!absent)
            reader.complain(key, expected);
        return absent;
    }
    std::string const* text = nullptr;
    if (it->is_string())
        text = &it->get_ref<std::string const&>();
    else if (it->is_object() && it->size() == 1 && it->begin().value().is_null())
        text = &it->begin().key();
    if (text) {
        for (auto const& [name, value] : table)
            if (*text == name)
                return value;
    }
    reader.complain(key, expected);
    return std::nullopt;
}

constexpr std::array<std::pair<std::string_view, UserDataMode>, 2> user_data_modes
    = { { { "persistent", UserDataMode::Persistent }, { "ephemeral", UserDataMode::Ephemeral } } };
constexpr std::array<std::pair<std::string_view, EnvironmentOs>, 2> environment_oses
    = { { { "macos", EnvironmentOs::Macos }, { "windows", EnvironmentOs::Windows } } };

// A nested record: required, null refused; its own complaint is carried under the outer key.
template<typename T, typename Read>
std::optional<T> read_nested(
    RecordReader& reader, json const& object, std::string_view key, std::string_view form, Read read)
{
    if (!reader.ok())
        return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        reader.complain(key, form);
        return std::nullopt;
    }
    auto value = read(*it);
    if (!value) {
        reader.complain_text(reader.what() + ": \"" + std::string(key) + "\": " + value.error().message);
        return std::nullopt;
    }
    return std::move(*value);
}

// A field with a default for an absent key that still refuses null.
bool refuses_null(RecordReader& reader, json const& object, std::string_view key, std::string_view expected)
{
    if (reader.ok() && is_present_null(object, key)) {
        reader.complain(key, expected);
        return true;
    }
    return false;
}

std::vector<std::string> read_extension_paths(RecordReader& reader, json const& object)
{
    constexpr std::string_view key = "extensionPaths";
    constexpr std::string_view expected = "an array of strings";
    std::vector<std::string> paths;
    if (refuses_null(reader, object, key, expected))
        return paths;
    auto const* array = reader.optional_array(key);
    if (!array)
        return paths;
    for (auto const& element : *array) {
        if (!element.is_string()) {
            reader.complain(key, expected);
            return {};
        }
        paths.push_back(element.get<std::string>());
    }
    return paths;
}

core::Result<ProxyConnection> read_proxy(json const& object)
{
    RecordReader reader(object, std::string(proxy_form));
    ProxyConnection proxy;
    proxy.profile_id = reader.string("profile_id");
    proxy.revision = reader.u64("revision");
    proxy.proxy_type = reader.string("proxy_type");
    proxy.host = reader.string("host");
    proxy.port = reader.integer<std::uint16_t>("port");
    proxy.username = reader.optional_string("username");
    proxy.password = reader.optional_secret("password");
    VK_TRY(reader.finish());
    return proxy;
}

} // namespace

std::string_view to_text(UserDataMode mode) { return mode == UserDataMode::Ephemeral ? "ephemeral" : "persistent"; }

std::string_view to_text(EnvironmentOs os) { return os == EnvironmentOs::Windows ? "windows" : "macos"; }

std::string_view to_text(RuntimeStatus status)
{
    switch (status) {
    case RuntimeStatus::Starting:
        return "starting";
    case RuntimeStatus::Running:
        return "running";
    case RuntimeStatus::Exited:
        return "exited";
    case RuntimeStatus::Stopped:
        return "stopped";
    }
    return "stopped";
}

core::Result<LeaseBinding> read_lease_binding(json const& value)
{
    auto object = VK_TRY(as_object(value, lease_keys, lease_keys.size(), lease_form));
    RecordReader reader(object, std::string(lease_form));
    LeaseBinding lease;
    lease.lease_id = reader.string("leaseId");
    lease.session_id = reader.string("sessionId");
    lease.device_id = reader.string("deviceId");
    lease.fencing_token = reader.u64("fencingToken");
    VK_TRY(reader.finish());
    return lease;
}

core::Result<ConnectionConfig> read_connection_config(json const& value)
{
    std::string const tag_complaint = std::string(connection_form) + ": \"mode\" must be one of \"direct\", \"proxy\"";
    if (value.is_array()) {
        if (value.empty() || !value[0].is_string())
            return std::unexpected(invalid(tag_complaint));
        auto const& tag = value[0].get_ref<std::string const&>();
        if (tag == "direct") {
            if (value.size() != 1)
                return std::unexpected(invalid(std::string(connection_form) + ": invalid length "
                    + std::to_string(value.size()) + ", expected the tag \"direct\" alone"));
            return DirectConnection {};
        }
        if (tag != "proxy")
            return std::unexpected(invalid(tag_complaint));
        if (value.size() != proxy_keys.size() + 1)
            return std::unexpected(invalid(std::string(proxy_form) + ": invalid length "
                + std::to_string(value.size() - 1) + ", expected " + with_elements(proxy_form, proxy_keys.size())));
        json fields = json::array();
        for (std::size_t i = 1; i < value.size(); ++i)
            fields.push_back(value[i]);
        auto object = VK_TRY(object_from_array(fields, proxy_keys, proxy_keys.size(), proxy_form));
        return VK_TRY(read_proxy(object));
    }
    if (!value.is_object())
        return std::unexpected(invalid(std::string(connection_form) + " must be a JSON object or array"));
    auto it = value.find("mode");
    if (it == value.end() || !it->is_string())
        return std::unexpected(invalid(tag_complaint));
    auto const& tag = it->get_ref<std::string const&>();
    // The other keys of a direct connection belong to no variant and are ignored.
    if (tag == "direct")
        return DirectConnection {};
    if (tag == "proxy")
        return VK_TRY(read_proxy(value));
    return std::unexpected(invalid(tag_complaint));
}

core::Result<StartAccountRequest> read_start_account_request(json const& value)
{
    auto object = VK_TRY(as_object(value, request_keys, request_required_elements, request_form));
    RecordReader reader(object, std::string(request_form));
    StartAccountRequest request;
    request.fingerprint_seed = reader.optional_string("fingerprintSeed");
    request.user_data_mode
        = read_enum(reader, object, "userDataMode", user_data_modes, std::optional(UserDataMode::Persistent))
              .value_or(UserDataMode::Persistent);
    request.account_id = reader.string("accountId");
    request.platform = reader.string("platform");
    request.environment_os = read_enum<EnvironmentOs>(reader, object, "environmentOs", environment_oses, std::nullopt)
                                 .value_or(EnvironmentOs::Macos);
    request.fingerprint_config = reader.any("fingerprintConfig");
    request.fingerprint_digest = reader.string("fingerprintDigest");
    request.user_data_path = reader.string("userDataPath");
    request.cache_path = reader.string("cachePath");
    request.download_path = reader.string("downloadPath");
    if (auto connection
        = read_nested<ConnectionConfig>(reader, object, "connection", connection_form, read_connection_config))
        request.connection = std::move(*connection);
    if (auto lease = read_nested<LeaseBinding>(reader, object, "lease", lease_form, read_lease_binding))
        request.lease = std::move(*lease);
    request.automation_bootstrap_url = reader.optional_string("automationBootstrapUrl");
    request.authorization_url = reader.optional_string("authorizationUrl");
    request.startup_url = reader.optional_string("startupUrl");
    request.extension_paths = read_extension_paths(reader, object);
    if (!refuses_null(reader, object, "headless", "a boolean"))
        request.headless = reader.optional_boolean("headless").value_or(false);
    VK_TRY(reader.finish());
    return request;
}

core::Result<BrowserExtensionPackage> read_browser_extension_package(json const& value)
{
    auto object = VK_TRY(as_object(value, package_keys, package_keys.size(), package_form));
    RecordReader reader(object, std::string(package_form));
    BrowserExtensionPackage package;
    package.name = reader.string("name");
    package.sha256 = reader.string("sha256");
    package.size_bytes = reader.u64("sizeBytes");
    package.download_url = reader.string("downloadUrl");
    VK_TRY(reader.finish());
    return package;
}

core::Result<std::vector<BrowserExtensionPackage>> read_browser_extension_packages(json const& value)
{
    if (!value.is_array())
        return std::unexpected(invalid("a sequence of " + std::string(package_form) + " must be a JSON array"));
    std::vector<BrowserExtensionPackage> packages;
    packages.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        auto package = read_browser_extension_package(value[i]);
        if (!package)
            return std::unexpected(invalid("element " + std::to_string(i) + ": " + package.error().message));
        packages.push_back(std::move(*package));
    }
    return packages;
}

core::ordered_json to_json(AccountRuntimeRecord const& record)
{
    core::ordered_json out = core::ordered_json::object();
    out["accountId"] = record.account_id;
    out["status"] = std::string(to_text(record.status));
    out["leaseId"] = record.lease_id;
    out["sessionId"] = record.session_id;
    out["fencingToken"] = record.fencing_token;
    return out;
}

core::ordered_json to_json(EphemeralSessionRecord const& record)
{
    core::ordered_json out = core::ordered_json::object();
    out["sessionId"] = record.session_id;
    out["status"] = std::string(to_text(record.status));
    out["headless"] = record.headless;
    out["environmentOs"] = std::string(to_text(record.environment_os));
    out["fingerprintId"] = record.fingerprint_id;
    out["idleTimeoutSecs"] = record.idle_timeout_secs;
    out["expiresAtMs"] = record.expires_at_ms;
    return out;
}

} // namespace vk::engine
