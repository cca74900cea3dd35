#include <vk/engine/browser_resources.hpp>

#include <mutex>

namespace vk::engine {

namespace {

std::mutex resources_mutex;
std::optional<BrowserResources> recorded_resources;

} // namespace

bool configure_browser_resources(std::filesystem::path automation_extension_dir, std::filesystem::path native_host_path)
{
    std::lock_guard lock(resources_mutex);
    if (recorded_resources)
        return false;
    recorded_resources = BrowserResources { std::move(automation_extension_dir), std::move(native_host_path) };
    return true;
}

std::optional<BrowserResources> browser_resources()
{
    std::lock_guard lock(resources_mutex);
    return recorded_resources;
}

} // namespace vk::engine
