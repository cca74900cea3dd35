#include <vk/engine/account_start.hpp>

#include <vk/engine/ephemeral.hpp>
#include <vk/engine/launch/browser_launch.hpp>
#include <vk/engine/launch/profile_holder.hpp>
#include <vk/engine/profile_sync/cookie_transfer.hpp>
#include <vk/engine/profile_sync/profile_sync.hpp>
#include <vk/engine/profile_sync/sync_state.hpp>
#include <vk/engine/proxy/gateway.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

// g++ 12 mistakes the sized operator delete of Asio's coroutine frames for a mismatch when a
// coroutine has many co_return paths (a false positive; the frame's new and delete are a pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vk::engine {

namespace {

using Failure = std::unexpected<StartFailure>;

Failure failure(ErrorKind kind, std::string_view detail = {})
{
    return Failure(StartFailure(make_error(kind, detail)));
}

bool has_valid_lease(LeaseBinding const& lease)
{
    return !lease.lease_id.empty() && !lease.session_id.empty() && !lease.device_id.empty() && lease.fencing_token != 0;
}

// Releases the profile mark however the start ends.
class ProfileMark {
public:
    ProfileMark(RuntimeManager& manager, std::string account_id)
        : m_manager(&manager)
        , m_account_id(std::move(account_id))
    {
    }
    ProfileMark(ProfileMark const&) = delete;
    ProfileMark& operator=(ProfileMark const&) = delete;
    ~ProfileMark() { release_profile_mark(m_manager->active_profiles(), m_account_id); }

private:
    RuntimeManager* m_manager;
    std::string m_account_id;
};

// Checks an existing entry of the account and claims the account; nothing when it may start.
asio::awaitable<std::optional<Error>> claim_account(RuntimeManager& manager, std::string const& account_id)
{
    auto runtimes = co_await manager.account_runtimes()->write();
    if (auto it = runtimes->find(account_id); it != runtimes->end()) {
        auto& runtime = it->second;
        // A browser being ended still runs.
        if (runtime.syncing || runtime.ending)
            co_return make_error(ErrorKind::AlreadyRunning);
        auto exited = runtime.child.try_wait();
        if (!exited)
            co_return make_error(ErrorKind::LaunchFailed, exited.error().message);
        if (!*exited)
            co_return make_error(ErrorKind::AlreadyRunning);
        runtime.status = runtime.status == RuntimeStatus::Running ? RuntimeStatus::Exited : runtime.status;
    }
    if (!mark_profile_active(manager, account_id))
        co_return make_error(ErrorKind::AlreadyRunning);
    co_return std::nullopt;
}

} // namespace

asio::awaitable<std::expected<AccountRuntimeRecord, StartFailure>> start_account(
    RuntimeManager& manager, StartAccountRequest request_value, StartAccountOptions options)
{
    auto gate = co_await manager.operation_gate().acquire_shared();
    // Read only now: a start that waited behind the exit sequence's exclusive hold is refused.
    if (options.exiting && options.exiting())
        co_return Failure(StartFailure(ExitRefusal {}));
    if (!has_valid_lease(request_value.lease))
        co_return failure(ErrorKind::LaunchFailed, start_messages::lease_required);
    // A persistent start writes the state files beside the profile and replaces its cookie
    // databases: only the account's own folder under the application data qualifies.
    if (request_value.user_data_mode == UserDataMode::Persistent
        && !check_account_profile_path(request_value.account_id, request_value.user_data_path))
        co_return failure(ErrorKind::LaunchFailed, start_messages::profile_path_invalid);
    auto request = std::make_shared<StartAccountRequest const>(std::move(request_value));
    auto const& account_id = request->account_id;

    std::optional<LocalProxyGateway> gateway;
    if (std::holds_alternative<ProxyConnection>(request->connection)) {
        auto const& connection = request->connection;
        // Plain statements: g++ 12 destroys temporaries of a co_await inside ?: twice.
        Result<std::optional<LocalProxyGateway>> started;
        if (options.start_gateway) {
            started = co_await options.start_gateway(connection);
        } else {
            ProxyConfig config = manager.proxy_config();
            ConnectionConfig upstream = connection;
            started = co_await start_local_proxy_gateway(std::move(config), std::move(upstream));
        }
        if (!started)
            co_return Failure(StartFailure(started.error()));
        gateway = std::move(*started);
    }

    if (auto refused = co_await claim_account(manager, account_id))
        co_return Failure(StartFailure(*refused));
    ProfileMark const mark(manager, account_id);
    auto profile_lock = co_await manager.profile_locks().lock(account_id);

    auto const& start_request = *request;
    if (auto created
        = co_await run_blocking(manager, [&start_request] { return create_ephemeral_session_dir(start_request); });
        !created)
        co_return failure(ErrorKind::LaunchFailed, created.error());
    if (request->user_data_mode == UserDataMode::Persistent) {
        std::filesystem::path const profile(request->user_data_path);
        // A window of an earlier run of the program may still be open on the profile: it is the
        // account's browser, running, though this run never started it. A browser under another
        // host name is not this account's here: the user learns which one and how to free it.
        auto const holder = co_await run_blocking(manager, [&profile] { return browser_holding_profile(profile); });
        if (holder && holder->other_host)
            co_return failure(ErrorKind::LaunchFailed, held_elsewhere_detail(holder->lock, profile));
        if (holder)
            co_return failure(ErrorKind::AlreadyRunning);
        // A restore that a crash interrupted is finished or undone before the browser sees the profile.
        if (auto recovered
            = co_await run_blocking(manager, [&profile] { return recover_interrupted_restore(profile); });
            !recovered)
            co_return failure(ErrorKind::LaunchFailed, recovered.error());
        if (auto dirty = mark_profile_dirty(profile); !dirty)
            co_return failure(ErrorKind::LaunchFailed, dirty.error());
        co_await import_cookies_for_start(manager, start_request);
    }

    std::optional<std::string> gateway_url;
    if (gateway)
        gateway_url = gateway->url();
    // Launching writes the profile's files: blocking work.
    auto launched = co_await run_blocking(
        manager, [&] { return launch_browser(manager.browser_path(), start_request, gateway_url); });
    if (!launched) {
        (void)remove_ephemeral_session_dir(start_request);
        co_return Failure(StartFailure(launched.error()));
    }
    auto child = std::move(*launched);
    if (child.pid() <= 0)
        co_return failure(ErrorKind::LaunchFailed, start_messages::no_process_id);
    auto const pid = static_cast<std::uint32_t>(child.pid());
    if (auto recorded = record_ephemeral_browser(start_request, pid); !recorded) {
        if (co_await kill_browser(child, manager.timings().terminate_wait))
            (void)remove_ephemeral_session_dir(start_request);
        co_return failure(ErrorKind::LaunchFailed, recorded.error());
    }

    // The browser may quit at once (a bad flag, a locked profile); a start counts after 350 ms.
    asio::steady_timer survival(co_await asio::this_coro::executor, start_defaults::survival_check);
    co_await survival.async_wait(core::use_tuple);
    auto exited = child.has_exited();
    if (!exited)
        co_return failure(ErrorKind::LaunchFailed, exited.error().message);
    if (*exited) {
        auto status = child.try_wait();
        (void)remove_ephemeral_session_dir(start_request);
        std::string detail(start_messages::exited_immediately);
        if (status && *status)
            detail += core::exit_code_text(**status);
        co_return failure(ErrorKind::LaunchFailed, detail);
    }

    auto record = co_await register_account_runtime(manager, std::move(request), std::move(child), std::move(gateway));
    co_return record;
}

} // namespace vk::engine
