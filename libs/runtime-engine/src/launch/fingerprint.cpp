#include <vk/engine/launch/fingerprint.hpp>

#include <vk/core/crypto.hpp>
#include <vk/core/encoding.hpp>
#include <vk/core/files.hpp>

#include <initializer_list>
#include <string_view>
#include <variant>

namespace vk::engine {

namespace {

// Follows object members only: none of the pointers read here names an array element.
core::json const* at_pointer(core::json const& root, std::initializer_list<std::string_view> keys)
{
    core::json const* node = &root;
    for (auto key : keys) {
        if (!node->is_object())
            return nullptr;
        auto const member = node->find(key);
        if (member == node->end())
            return nullptr;
        node = &*member;
    }
    return node;
}

struct PlatformStrings {
    char const* family;
    char const* navigator;
    char const* version;
    char const* architecture;
    char const* ua_platform;
};

PlatformStrings platform_strings(EnvironmentOs os)
{
    if (os == EnvironmentOs::Windows)
        return { "windows", "Win32", "10.0.0", "x86", "Windows NT 10.0; Win64; x64" };
    return { "macos", "MacIntel", "15.0.0", "arm", "Macintosh; Intel Mac OS X 10_15_7" };
}

std::string seed_of(StartAccountRequest const& request)
{
    if (request.fingerprint_seed && !request.fingerprint_seed->empty())
        return *request.fingerprint_seed;
    std::string material = request.account_id;
    material.push_back('\0');
    material += request.fingerprint_digest;
    // SHA-256 through OpenSSL fails only without a working default provider, where nothing else
    // would work either; an empty seed then is still a valid file.
    auto digest = core::sha256(material);
    return digest ? core::hex_encode(*digest) : std::string();
}

std::int64_t device_memory(core::json const& config)
{
    auto const* memory = at_pointer(config, { "hardware", "memoryGb" });
    if (!memory)
        return 8;
    auto const gigabytes = core::json_to_u64(*memory);
    if (!gigabytes)
        return 8;
    if (*gigabytes <= 1)
        return 1;
    if (*gigabytes <= 3)
        return 2;
    if (*gigabytes <= 7)
        return 4;
    return 8;
}

} // namespace

core::json fingerprint_document(StartAccountRequest const& request, std::uint32_t major_version)
{
    core::json const& config = request.fingerprint_config;
    bool const proxied = std::holds_alternative<ProxyConnection>(request.connection);
    auto const platform = platform_strings(request.environment_os);

    core::json languages = core::json::array();
    if (auto const* listed = at_pointer(config, { "locale", "languages" }); listed && listed->is_array()) {
        for (auto const& element : *listed)
            if (element.is_string() && !element.get_ref<std::string const&>().empty())
                languages.push_back(element);
    }
    if (languages.empty())
        languages = { "en-US", "en" };
    core::json ui_language = languages.front();
    auto const* zone = at_pointer(config, { "timezone", "id" });
    core::json timezone = zone && zone->is_string() ? *zone : core::json("UTC");

    core::json geolocation = core::json::object();
    auto const* source = at_pointer(config, { "geolocation", "source" });
    if (source && source->is_string() && source->get_ref<std::string const&>() == "ip_snapshot") {
        geolocation["source"] = "proxy_ip";
        geolocation["permission"] = "prompt";
        for (char const* key : { "latitude", "longitude", "accuracy" }) {
            auto const* value = at_pointer(config, { "geolocation", key });
            geolocation[key] = value ? *value : core::json(nullptr);
        }
    } else {
        geolocation["source"] = proxied ? "proxy_ip" : "system";
        geolocation["permission"] = proxied ? "block" : "prompt";
    }

    std::string const user_agent = std::string("Mozilla/5.0 (") + platform.ua_platform
        + ") AppleWebKit/537.36 (KHTML, like Gecko) Chrome/" + std::to_string(major_version) + ".0.0.0 Safari/537.36";

    core::json document = core::json::object();
    document["browser"] = {
        { "architecture", platform.architecture },
        { "bitness", "64" },
        { "navigatorPlatform", platform.navigator },
        { "platformFamily", platform.family },
        { "platformVersion", platform.version },
        { "userAgent", user_agent },
    };
    document["display"] = { { "mode", "system" } };
    document["geolocation"] = std::move(geolocation);
    document["graphics"] = {
        { "gpuProfile", "auto" },
        { "webglImage", "seeded" },
        { "webglRenderer", "system" },
        { "webglVendor", "system" },
        { "webgpu", "disabled" },
    };
    document["hardware"] = {
        { "deviceMemory", device_memory(config) },
        { "fontsProfile", "auto" },
        { "hardwareConcurrency", 8 },
        { "mediaDevicesProfile", "system" },
        { "speechVoicesProfile", "auto" },
    };
    document["id"] = "fp_" + request.account_id;
    document["locale"] = core::json::object();
    document["locale"]["languages"] = std::move(languages);
    document["locale"]["timezone"] = std::move(timezone);
    document["locale"]["uiLanguage"] = std::move(ui_language);
    document["mode"] = "generated";
    document["network"] = { { "webrtcPolicy", proxied ? "proxy_only" : "default" } };
    document["noise"] = {
        { "audioContext", "seeded" },
        { "canvas", "seeded" },
        { "clientRects", "native" },
        { "mediaDevices", "native" },
    };
    document["schemaVersion"] = 1;
    document["seed"] = seed_of(request);
    return document;
}

std::string fingerprint_text(StartAccountRequest const& request, std::uint32_t major_version)
{
    return core::to_pretty_text(fingerprint_document(request, major_version), 2);
}

Result<> write_fingerprint_profile(
    StartAccountRequest const& request, std::uint32_t major_version, std::filesystem::path const& path)
{
    if (auto written = core::write_private_file(path, fingerprint_text(request, major_version)); !written)
        return fail(ErrorKind::LaunchFailed, written.error().message);
    return {};
}

} // namespace vk::engine
