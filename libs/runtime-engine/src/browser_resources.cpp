#include <vk/engine/browser_resources.hpp>

#include <mutex>

namespace vk::engine {

namespace {

std::mutex resources_mutex;
std::optional<BrowserResources> recorded_resources;

} // namespace

bool configure_browser_resources(std::filesystem::path automation_extension_dir, std::filesystem::path native_host_path)
{
    return configure_browser_resources(
        BrowserResources { std::move(automation_extension_dir), std::move(native_host_path) });
}

bool configure_browser_resources(BrowserResources resources)
{
    std::lock_guard lock(resources_mutex);
    if (recorded_resources)
        return false;
    recorded_resources = std::move(resources);
    return true;
}

std::optional<BrowserResources> browser_resources()
{
    std::lock_guard lock(resources_mutex);
    return recorded_resources;
}

std::string configured_extension_id()
{
    std::lock_guard lock(resources_mutex);
    return recorded_resources ? recorded_resources->extension_id : std::string(automation_extension_id);
}

} // namespace vk::engine
