/*
 * Brings the backend up before the first window: clears what former runs left, creates the runtime
 * manager, starts the bridge and the gateway, then asks for the main window. setup_desktop reaches
 * these services through the SetupHooks it is given, and default_setup_hooks fills all but the
 * window hook with the real calls. What the steps build goes into ManagedStates as soon as it
 * exists. One folder walk serves both the clean-up at start and the one at the very end, so the
 * two cover the same places.
 */
#include "startup/setup.hpp"

#include "desktop/desktop_states.hpp"
#include "dispatch/text_result.hpp"

#include <vk/core/async_runtime.hpp>
#include <vk/core/folders.hpp>
#include <vk/engine/browser_resources.hpp>
#include <vk/engine/ephemeral.hpp>
#include <vk/engine/extensions/extension_packages.hpp>
#include <vk/mcp/agent_routes.hpp>
#include <vk/mcp/server.hpp>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <system_error>

namespace vk::desktop {

namespace {

namespace fs = std::filesystem;

// Each account's folder of disposable sessions in directory order, then the top-level one. An
// account folder that is a link points somewhere we did not create: its sessions are not ours.
void for_each_sessions_folder(
    fs::path const& data_dir, std::function<void(fs::path const& folder, bool top_level)> const& visit)
{
    std::error_code ec;
    // With an error code a missing accounts folder throws nothing: the loop is skipped and the
    // top-level folder is still visited.
    fs::directory_iterator accounts(data_dir / "accounts", ec);
    if (!ec) {
        for (; accounts != fs::directory_iterator(); accounts.increment(ec)) {
            if (ec)
                break;
            std::error_code entry_ec;
            // symlink_status looks at the entry itself; status would follow a link and report its
            // target as a folder.
            auto status = accounts->symlink_status(entry_ec);
            if (entry_ec || !fs::is_directory(status))
                continue;
            // Nobody has checked that this subfolder exists, so the visitor must cope with a path
            // that is not there.
            visit(accounts->path() / "ephemeral-sessions", false);
        }
    }
    visit(data_dir / "ephemeral-sessions", true);
}

// True only for an existing regular file: a folder of the same name does not count.
bool is_file(fs::path const& path)
{
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

} // namespace

// Three hooks keep a reference to `runtime`, so it must outlive them. create_main_window stays
// empty, and calling it unset throws std::bad_function_call.
SetupHooks default_setup_hooks(core::Runtime& runtime)
{
    SetupHooks hooks;
    hooks.app_data_dir = [] { return core::app_data_dir(); };
    hooks.resource_dir = [] { return core::executable_dir(); };
    hooks.executable_path = [] { return core::executable_path(); };
    hooks.environment = [](std::string_view name) -> std::optional<std::string> {
        // getenv needs a terminated string, which a string_view does not promise. A variable set
        // to nothing comes back as an empty string, not as nullopt.
        char const* value = std::getenv(std::string(name).c_str());
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
    hooks.report
        = [](std::string_view line) { std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data()); };
    hooks.cleanup_ephemeral_sessions
        = [](fs::path const& folder) { return engine::cleanup_ephemeral_sessions(folder); };
    hooks.cleanup_extension_staging = [](fs::path const& store) { engine::cleanup_extension_staging(store); };
    hooks.new_runtime_manager = [&runtime](fs::path browser) {
        std::shared_ptr<engine::RuntimeManager> manager = engine::new_runtime_manager(std::move(browser));
        // Name lookups of the proxy gateways block; they run on the blocking pool.
        manager->set_proxy_config(engine::default_proxy_config(runtime.blocking_pool().get_executor()));
        // Folder removal, packing and unpacking never occupy the io threads.
        manager->use_blocking_pool(runtime.blocking_pool());
        return manager;
    };
    hooks.configure_browser_resources = [](fs::path extension, fs::path host) {
        // Only the first pair of the process counts; a later one has nothing to tell.
        (void)engine::configure_browser_resources(std::move(extension), std::move(host));
    };
    hooks.start_automation_bridge = [&runtime] {
        bridge::BridgeOptions options;
        options.blocking = runtime.blocking_pool().get_executor();
        return bridge::start_automation_bridge(runtime.executor(), std::move(options));
    };
    hooks.start_gateway_server = [&runtime](fs::path connections) {
        mcp::GatewayOptions options;
        options.handlers = mcp::agent_route_handlers();
        return mcp::start_gateway_server(runtime.executor(), std::move(connections), std::move(options));
    };
    return hooks;
}

void remove_ended_session_folders(fs::path const& data_dir)
{
    // The result is dropped, so one folder that fails does not keep the walk from the rest.
    for_each_sessions_folder(data_dir, [](fs::path const& folder, bool) {
        (void)engine::cleanup_ephemeral_sessions(folder, engine::ThisProgram::Ending);
    });
}

TextResult<> setup_desktop(AppContext const& context, ManagedStates& states, SetupHooks const& hooks)
{
    auto folder_or_text = [](Folder folder) -> TextResult<fs::path> {
        if (!folder)
            return std::unexpected(folder.error().message);
        return std::move(*folder);
    };

    // Disposable sessions a former run left behind, first in each account's folder.
    auto data_dir = folder_or_text(hooks.app_data_dir());
    if (!data_dir)
        return std::unexpected(data_dir.error());
    // A failed clean-up is only reported; the walk and the start go on.
    for_each_sessions_folder(*data_dir, [&](fs::path const& folder, bool top_level) {
        if (auto cleaned = hooks.cleanup_ephemeral_sessions(folder); !cleaned)
            hooks.report(std::string(top_level ? "standalone ephemeral session cleanup failed: "
                                               : "ephemeral session cleanup failed: ")
                + cleaned.error());
    });
    // Extension packages whose unpack a former run never finished.
    if (hooks.cleanup_extension_staging)
        hooks.cleanup_extension_staging(*data_dir / "browser-extensions");

    auto resource_dir = folder_or_text(hooks.resource_dir());
    if (!resource_dir)
        return std::unexpected(resource_dir.error());
    // With resources in /opt/app this gives /opt/app/browser-runtime/chrome. A non-empty variable
    // replaces the whole path, and neither path is checked for existence here.
    fs::path browser = *resource_dir / "browser-runtime" / "chrome";
    if (auto configured = hooks.environment(browser_path_variable); configured && !configured->empty())
        browser = *configured;

    states.manage(hooks.new_runtime_manager(std::move(browser)));

    fs::path const extension_dir = *resource_dir / "automation-extension";
    auto executable = folder_or_text(hooks.executable_path());
    if (!executable)
        return std::unexpected(executable.error());
    // A bare "app" has no parent path, while "/" is its own parent; both are refused.
    if (!executable->has_parent_path() || executable->parent_path() == *executable)
        return refuse("desktop executable has no parent directory");
    fs::path const native_host = executable->parent_path() / native_host_file_name;
    // Both files must be there; if either is missing the step is skipped and the start continues
    // without it.
    if (is_file(extension_dir / "manifest.json") && is_file(native_host))
        hooks.configure_browser_resources(extension_dir, native_host);

    auto bridge = hooks.start_automation_bridge();
    if (!bridge)
        return std::unexpected(bridge.error().message);
    states.manage(std::move(*bridge));

    // The folder is asked for again, so the connections file follows this second answer, and a
    // failure here comes with the bridge already managed.
    data_dir = folder_or_text(hooks.app_data_dir());
    if (!data_dir)
        return std::unexpected(data_dir.error());
    auto gateway = hooks.start_gateway_server(*data_dir / gateway_connections_file_name);
    // Unlike the bridge's, the gateway's result is not tested: value or error, it goes into the
    // slot, so a gateway that fails to start does not end the setup.
    states.manage(std::make_shared<McpServiceSlot>(mcp::make_service_slot(std::move(gateway))));

    // front() on an empty list is undefined, hence the check first.
    if (context.config.windows.empty())
        return refuse("主窗口配置缺失");
    return hooks.create_main_window(context.config.windows.front());
}

} // namespace vk::desktop
