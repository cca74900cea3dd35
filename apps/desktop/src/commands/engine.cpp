// Browser runtime engine commands. Engine errors reach the UI through
// runtime_error_to_command_error; start refusals of the commands themselves use
// USER_DATA_SYNC_FAILED.

#include "commands/commands.hpp"
#include "commands/signatures.hpp"
#include "desktop/lifecycle.hpp"

#include <vk/engine/account_start.hpp>

// g++ 12 mistakes the sized operator delete of Asio's coroutine frames for a mismatch when a
// coroutine has many co_return paths (a false positive; the frame's new and delete are a pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <vk/engine/extensions/extension_packages.hpp>
#include <vk/engine/proxy/gateway.hpp>
#include <vk/engine/proxy/lookup.hpp>
#include <vk/engine/sessions/ephemeral_sessions.hpp>

// g++ 12 mistakes the sized operator delete of Asio's coroutine frames for a mismatch when a
// coroutine has many co_return paths (a false positive; the frame's new and delete are a pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vk::desktop {

namespace {

using engine::RuntimeManager;

// A start refused while the program exits is the commands' own refusal; any other failure is the
// engine's error.
CommandError start_failure_to_command_error(engine::StartFailure failure)
{
    if (std::holds_alternative<engine::ExitRefusal>(failure))
        return CommandError { std::string(codes::user_data_sync_failed), std::string(exit_texts::exiting) };
    return runtime_error_to_command_error(std::get<engine::Error>(std::move(failure)));
}

// The engine's runtime operations take the operation gate themselves.
asio::awaitable<CommandResult<engine::AccountRuntimeRecord>> start_account(
    engine::StartAccountRequest request, RuntimeManager& manager, ExitState& exit_state)
{
    engine::StartAccountOptions options;
    options.exiting = [&exit_state] { return refuse_start_while_exiting(exit_state).has_value(); };
    options.start_gateway = [&manager](engine::ConnectionConfig const& connection) {
        return engine::start_local_proxy_gateway(manager.proxy_config(), connection);
    };
    auto started = co_await engine::start_account(manager, std::move(request), std::move(options));
    if (!started)
        co_return std::unexpected(start_failure_to_command_error(std::move(started).error()));
    co_return std::move(*started);
}

asio::awaitable<CommandResult<engine::AccountRuntimeRecord>> stop_account(
    std::string account_id, std::optional<engine::LeaseBinding> lease, RuntimeManager& manager)
{
    auto stopped = co_await engine::stop_account(manager, std::move(account_id), std::move(lease));
    if (!stopped)
        co_return std::unexpected(runtime_error_to_command_error(std::move(stopped).error()));
    co_return std::move(*stopped);
}

asio::awaitable<CommandResult<>> renew_account_lease(
    std::string account_id, engine::LeaseBinding lease, RuntimeManager& manager)
{
    auto renewed = co_await engine::renew_account_lease(manager, std::move(account_id), std::move(lease));
    if (!renewed)
        co_return std::unexpected(runtime_error_to_command_error(std::move(renewed).error()));
    co_return CommandResult<> {};
}

asio::awaitable<std::vector<engine::AccountRuntimeRecord>> get_local_runtime_state(RuntimeManager& manager)
{
    co_return co_await engine::get_local_runtime_state(manager);
}

engine::SessionServices session_services(RuntimeManager& manager, ExitState* exit_state, core::Runtime& runtime)
{
    engine::SessionServices services;
    if (exit_state)
        services.exiting = [exit_state] { return refuse_start_while_exiting(*exit_state).has_value(); };
    services.start_gateway = [&manager](engine::ConnectionConfig const& connection) {
        return engine::start_local_proxy_gateway(manager.proxy_config(), connection);
    };
    services.runtime = &runtime;
    return services;
}

asio::awaitable<CommandResult<engine::EphemeralSessionRecord>> start_ephemeral_session(
    engine::StartAccountRequest request, std::optional<std::uint64_t> idle_timeout_secs, RuntimeManager& manager,
    ExitState& exit_state, core::Runtime& runtime)
{
    auto started = co_await engine::start_ephemeral_session(
        manager, std::move(request), idle_timeout_secs, session_services(manager, &exit_state, runtime));
    if (!started)
        co_return std::unexpected(start_failure_to_command_error(std::move(started).error()));
    co_return std::move(*started);
}

asio::awaitable<std::vector<engine::EphemeralSessionRecord>> list_ephemeral_sessions(
    RuntimeManager& manager, core::Runtime& runtime)
{
    co_return co_await engine::list_ephemeral_sessions(manager, session_services(manager, nullptr, runtime));
}

asio::awaitable<CommandResult<>> stop_ephemeral_session(
    std::string session_id, RuntimeManager& manager, bridge::AutomationBridge& bridge, core::Runtime& runtime)
{
    auto remove_media_session = [&bridge](std::string_view id) { (void)bridge.remove_media_session(id); };
    auto stopped = co_await engine::stop_ephemeral_session(
        manager, std::move(session_id), remove_media_session, session_services(manager, nullptr, runtime));
    if (!stopped)
        co_return std::unexpected(runtime_error_to_command_error(std::move(stopped).error()));
    co_return CommandResult<> {};
}

// Downloads and unpacking block: they run on the blocking pool.
asio::awaitable<CommandResult<std::vector<std::string>>> prepare_browser_extensions(
    std::vector<engine::BrowserExtensionPackage> packages, AppHandle const&, core::Runtime& runtime)
{
    // By reference: the coroutine frame outlives the blocking work, and g++ 12 mishandles moving a
    // coroutine parameter into a lambda capture.
    auto prepared = co_await runtime.run_blocking([&packages] {
        auto store = engine::extension_store();
        if (!store)
            return engine::MessageResult<std::vector<std::string>>(std::unexpect, std::move(store).error());
        return engine::prepare_browser_extensions(*store, packages);
    });
    if (!prepared)
        co_return std::unexpected(
            CommandError { std::string(codes::browser_extension_failed), std::move(prepared).error() });
    co_return std::move(*prepared);
}

asio::awaitable<CommandResult<>> test_local_proxy(engine::ConnectionConfig connection, RuntimeManager& manager)
{
    auto tested = co_await engine::test_local_proxy(manager.proxy_config(), std::move(connection));
    if (!tested)
        co_return std::unexpected(runtime_error_to_command_error(std::move(tested).error()));
    co_return CommandResult<> {};
}

asio::awaitable<CommandResult<core::ordered_json>> lookup_proxy_exit(
    engine::ConnectionConfig connection, std::string provider, RuntimeManager& manager)
{
    auto exit = co_await engine::lookup_proxy_exit(manager.proxy_config(), std::move(connection), std::move(provider));
    if (!exit)
        co_return std::unexpected(runtime_error_to_command_error(std::move(exit).error()));
    co_return std::move(*exit);
}

} // namespace

void register_engine_commands(CommandTable& table)
{
    namespace sig = signatures;
    table.add(bind(sig::start_account, &start_account));
    table.add(bind(sig::stop_account, &stop_account));
    table.add(bind(sig::renew_account_lease, &renew_account_lease));
    table.add(bind(sig::get_local_runtime_state, &get_local_runtime_state));
    table.add(bind(sig::start_ephemeral_session, &start_ephemeral_session));
    table.add(bind(sig::list_ephemeral_sessions, &list_ephemeral_sessions));
    table.add(bind(sig::stop_ephemeral_session, &stop_ephemeral_session));
    table.add(bind(sig::prepare_browser_extensions, &prepare_browser_extensions));
    table.add(bind(sig::test_local_proxy, &test_local_proxy));
    table.add(bind(sig::lookup_proxy_exit, &lookup_proxy_exit));
}

} // namespace vk::desktop
