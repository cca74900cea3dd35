#pragma once

// A start request whose folders lie in a test's temporary folder, and an automation-extension
// source folder with every file a launch copies.

#include <vk/engine/launch/automation_extension.hpp>
#include <vk/engine/types.hpp>

#include <vk/test/file_text.hpp>

#include <filesystem>
#include <string>

namespace vk::engine::test {

// Direct connection, windows, no fingerprint configuration, no start page, no automation.
inline StartAccountRequest launch_request(std::filesystem::path const& root)
{
    StartAccountRequest request;
    request.account_id = "acc-1";
    request.platform = "instagram";
    request.environment_os = EnvironmentOs::Windows;
    request.fingerprint_digest = "sha256:";
    for (int i = 0; i < 32; ++i)
        request.fingerprint_digest += "ab";
    request.user_data_path = (root / "profile").string();
    request.cache_path = (root / "cache").string();
    request.download_path = (root / "downloads").string();
    request.connection = DirectConnection {};
    request.lease = LeaseBinding { "lease-1", "session-1", "device-1", 7 };
    return request;
}

using vk::test::read_text;
using vk::test::write_text;

// Each copied file holds its own name, so a copy under the wrong name shows.
inline void write_extension_source(std::filesystem::path const& folder,
    std::string const& manifest = R"({"manifest_version":3,"name":"Automation","version":"0.1",)"
                                  R"("background":{"service_worker":"service-worker.js","type":"module"}})")
{
    std::filesystem::create_directories(folder);
    write_text(folder / "manifest.json", manifest);
    for (auto name : extension_copied_files)
        write_text(folder / name, "/* " + std::string(name) + " */\n");
    write_text(folder / "service-worker.js", "console.log('worker');\n");
    write_text(folder / "unlisted.js", "not copied\n");
}

} // namespace vk::engine::test
