/*
 * Checks that a session folder can be listed, without changing it, and keeps one process-wide pair
 * of browser paths that the getter exposes once the setter has stored it.
 */
#include "app/engine_stand_in.hpp"

#include <vk/core/result.hpp>

#include <mutex>
#include <optional>
#include <system_error>

namespace vk::engine {

namespace {
std::once_flag resources_once;
std::optional<BrowserResources> resources;
} // namespace

std::expected<void, std::string> cleanup_ephemeral_sessions(std::filesystem::path const& folder)
{
    std::error_code ec;
    (void)std::filesystem::status(folder, ec);
    if (ec)
        return {};
    std::filesystem::directory_iterator listing(folder, ec);
    if (ec)
        return std::unexpected(core::io_error_text(ec));
    return {};
}

void configure_browser_resources(std::filesystem::path extension_dir, std::filesystem::path native_host)
{
    std::call_once(resources_once, [&] { resources = BrowserResources { std::move(extension_dir), std::move(native_host) }; });
}

// The pointer leads into the static optional, which is assigned at most once, so later configure
// calls do not change what it shows.
BrowserResources const* browser_resources() { return resources ? &*resources : nullptr; }

} // namespace vk::engine
