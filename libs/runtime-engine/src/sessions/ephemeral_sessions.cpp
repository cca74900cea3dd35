#include <vk/engine/sessions/ephemeral_sessions.hpp>

#include <vk/engine/ephemeral.hpp>
#include <vk/engine/launch/browser_launch.hpp>
#include <vk/engine/launch/profile_holder.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <iostream>

// g++ 12 mistakes the sized operator delete of Asio's coroutine frames for a mismatch when a
// coroutine has many co_return paths (a false positive; the frame's new and delete are a pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vk::engine {

namespace {

using Clock = std::chrono::steady_clock;
using SessionMap = std::unordered_map<std::string, EphemeralSession>;
using StartResult = std::expected<EphemeralSessionRecord, StartFailure>;

StartResult refused(ErrorKind kind, std::string_view detail = {})
{
    return StartResult(std::unexpect, make_error(kind, detail));
}

asio::awaitable<void> on_blocking_pool(core::Runtime* runtime, std::function<void()> work)
{
    if (runtime)
        co_await runtime->run_blocking(std::move(work));
    else
        work();
}

asio::awaitable<void> pause(Clock::duration duration)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(core::use_tuple);
}

// Removes the folder of a session whose browser `pid` is known gone. A browser ended by a signal
// also leaves its socket folder in the temporary folder, which only the links in its profile lead
// to: that goes first.
TextResult<> remove_session_folder(StartAccountRequest const& request, std::int64_t pid)
{
    remove_ended_browser_lock(request.user_data_path, pid);
    return remove_ephemeral_session_dir(request);
}

// Takes the sessions whose browser has exited out of the map; a failed check keeps the entry.
std::vector<EphemeralSession> take_exited(SessionMap& map)
{
    std::vector<EphemeralSession> ended;
    for (auto it = map.begin(); it != map.end();) {
        auto exited = it->second.child.try_wait();
        if (exited && *exited) {
            ended.push_back(std::move(it->second));
            it = map.erase(it);
        } else {
            ++it;
        }
    }
    return ended;
}

// The rest of ending sessions already out of the map: gateway stopped, folder removed (off the
// map's lock and on the blocking pool; a failure leaves the folder to the start-up clean-up).
asio::awaitable<void> finish_ended(std::vector<EphemeralSession> ended, core::Runtime* runtime)
{
    if (ended.empty())
        co_return;
    for (auto& session : ended)
        session.gateway.reset();
    co_await on_blocking_pool(runtime, [&ended] {
        for (auto const& session : ended)
            if (session.request)
                (void)remove_session_folder(*session.request, session.child.pid());
    });
}

std::string exit_text(core::ExitStatus status)
{
    if (status.kind == core::ExitStatus::Kind::Exited) {
        auto const code = static_cast<std::uint32_t>(status.value);
        if (code & 0x8000'0000u) {
            static constexpr char digits[] = "0123456789abcdef";
            std::string hex;
            for (auto v = code; v != 0; v >>= 4)
                hex.insert(hex.begin(), digits[v & 0xf]);
            return "exit code: 0x" + hex;
        }
        return "exit code: " + std::to_string(status.value);
    }
    return core::exit_status_text(status);
}

// Leaves the set of starting ids however the start ends.
class StartingMark {
public:
    StartingMark(IdSet& set, std::string id)
        : m_set(set)
        , m_id(std::move(id))
    {
    }
    StartingMark(StartingMark const&) = delete;
    StartingMark& operator=(StartingMark const&) = delete;
    ~StartingMark() { m_set.erase(m_id); }

private:
    IdSet& m_set;
    std::string m_id;
};

// One per session: ends it once its browser has exited or its idle deadline has passed. Holds the
// map, never the manager.
asio::awaitable<void> watch_ephemeral_browser(
    std::shared_ptr<EphemeralMap> sessions, std::string session_id, Clock::duration period, core::Runtime* runtime)
{
    for (;;) {
        co_await pause(period);
        std::vector<EphemeralSession> ended;
        {
            auto map = co_await sessions->write();
            auto it = map->find(session_id);
            if (it == map->end())
                co_return;
            auto& session = it->second;
            auto exited = session.child.try_wait();
            if (!(exited && *exited)) {
                if (Clock::now() < session.idle_deadline)
                    continue;
                // Under the lock: an extension must not revive a session while its browser dies.
                if (auto killed = co_await kill_browser(session.child); !killed)
                    continue;
            }
            ended.push_back(std::move(session));
            map->erase(it);
        }
        co_await finish_ended(std::move(ended), runtime);
        co_return;
    }
}

} // namespace

std::string session_cap_text(std::size_t cap)
{
    return "已达到本机临时浏览器最大并发上限（" + std::to_string(cap) + "），请先停止不再使用的会话";
}

std::uint64_t epoch_millis_after(Clock::duration after)
{
    auto const at
        = std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(after);
    auto const since_epoch = at.time_since_epoch();
    if (since_epoch.count() < 0)
        return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

std::uint64_t effective_idle_timeout(std::optional<std::uint64_t> requested, std::uint64_t floor)
{
    if (!requested)
        return session_defaults::idle_timeout_secs;
    return std::clamp(*requested, floor, session_defaults::max_idle_timeout_secs);
}

asio::awaitable<StartResult> start_ephemeral_session(RuntimeManager& manager, StartAccountRequest request,
    std::optional<std::uint64_t> idle_timeout_secs, SessionServices services)
{
    auto gate = co_await manager.operation_gate().acquire_shared();
    if (services.exiting && services.exiting())
        co_return StartResult(std::unexpect, ExitRefusal {});
    std::string const session_id = request.lease.session_id;
    if (session_id.empty() || request.user_data_mode != UserDataMode::Ephemeral || !request.fingerprint_seed
        || request.fingerprint_seed->empty())
        co_return refused(ErrorKind::LaunchFailed, session_messages::not_isolated);
    auto const idle_secs = effective_idle_timeout(idle_timeout_secs, services.min_idle_timeout_secs);
    auto const idle = std::chrono::seconds(idle_secs);
    auto const sessions = manager.ephemeral_sessions();

    // Browsers that have exited give their place back first.
    {
        std::vector<EphemeralSession> ended;
        {
            auto map = co_await sessions->write();
            ended = take_exited(*map);
        }
        co_await finish_ended(std::move(ended), services.runtime);
    }
    {
        auto map = co_await sessions->read();
        if (map->contains(session_id))
            co_return refused(ErrorKind::AlreadyRunning);
        switch (manager.starting_sessions().insert_below_cap(session_id, map->size(), session_defaults::max_sessions)) {
        case IdSet::Admission::Present:
            co_return refused(ErrorKind::AlreadyRunning);
        case IdSet::Admission::Full:
            co_return refused(ErrorKind::LaunchFailed, session_cap_text(session_defaults::max_sessions));
        case IdSet::Admission::Inserted:
            break;
        }
    }
    StartingMark starting(manager.starting_sessions(), session_id);

    std::optional<LocalProxyGateway> gateway;
    if (std::holds_alternative<ProxyConnection>(request.connection)) {
        if (!services.start_gateway)
            co_return refused(ErrorKind::ProxyUnavailable, "local proxy gateway is unavailable");
        auto started = co_await services.start_gateway(request.connection);
        if (!started)
            co_return StartResult(std::unexpect, std::move(started).error());
        gateway = std::move(*started);
    }

    auto const shared_request = std::make_shared<StartAccountRequest const>(std::move(request));
    std::optional<std::string> folder_error;
    std::optional<Result<core::Child>> launched;
    std::optional<std::string> const gateway_url = gateway ? std::optional(gateway->url()) : std::nullopt;
    co_await on_blocking_pool(services.runtime, [&] {
        if (auto created = create_ephemeral_session_dir(*shared_request); !created) {
            folder_error = created.error();
            return;
        }
        launched.emplace(launch_browser(manager.browser_path(), *shared_request, gateway_url));
        if (!*launched)
            (void)remove_ephemeral_session_dir(*shared_request);
    });
    if (folder_error)
        co_return refused(ErrorKind::LaunchFailed, *folder_error);
    if (!*launched)
        co_return StartResult(std::unexpect, std::move(*launched).error());
    core::Child child = std::move(**launched);
    if (child.pid() <= 0)
        co_return refused(ErrorKind::LaunchFailed, session_messages::no_pid);
    auto const pid = static_cast<std::uint32_t>(child.pid());

    std::optional<std::string> marker_error;
    co_await on_blocking_pool(services.runtime, [&] {
        if (auto recorded = record_ephemeral_browser(*shared_request, pid); !recorded)
            marker_error = recorded.error();
    });
    if (marker_error) {
        // Only a browser known to be gone may lose its folder; otherwise start-up clean-up decides.
        if (auto killed = co_await kill_browser(child); killed)
            co_await on_blocking_pool(
                services.runtime, [&] { (void)remove_session_folder(*shared_request, child.pid()); });
        co_return refused(ErrorKind::LaunchFailed, *marker_error);
    }

    // A browser that cannot start (a bad profile, a missing library) is gone within this time.
    co_await pause(services.exit_check);
    auto exited = child.try_wait();
    if (!exited)
        co_return refused(ErrorKind::LaunchFailed, exited.error().message);
    if (*exited) {
        co_await on_blocking_pool(services.runtime, [&] { (void)remove_session_folder(*shared_request, child.pid()); });
        co_return refused(
            ErrorKind::LaunchFailed, std::string(session_messages::exited_immediately) + exit_text(**exited));
    }

    EphemeralSession session {
        .child = std::move(child),
        .session_id = session_id,
        .fingerprint_id = "fp_" + shared_request->account_id,
        .idle_timeout_secs = idle_secs,
        .expires_at_ms = epoch_millis_after(idle),
        .headless = shared_request->headless,
        .environment_os = shared_request->environment_os,
        .status = RuntimeStatus::Running,
        .gateway = std::move(gateway),
        .idle_duration = idle,
        .idle_deadline = {},
        .request = shared_request,
        .pid = pid,
    };
    EphemeralSessionRecord record;
    {
        auto map = co_await sessions->write();
        session.idle_deadline = Clock::now() + idle;
        record = session.record();
        map->insert_or_assign(session_id, std::move(session));
    }

    auto const executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor,
        watch_ephemeral_browser(sessions, session_id, manager.timings().watch_period, services.runtime),
        [session_id](std::exception_ptr error) {
            if (!error)
                return;
            try {
                std::rethrow_exception(error);
            } catch (std::exception const& e) {
                std::cerr << "session watcher of " << session_id << " ended: " << e.what() << '\n';
            } catch (...) {
                std::cerr << "session watcher of " << session_id << " ended\n";
            }
        });
    co_return record;
}

asio::awaitable<std::vector<EphemeralSessionRecord>> list_ephemeral_sessions(
    RuntimeManager& manager, SessionServices services)
{
    // No gate: a status read answers while the exit sequence waits for it; the map's lock suffices.
    std::vector<EphemeralSessionRecord> records;
    std::vector<EphemeralSession> ended;
    {
        auto map = co_await manager.ephemeral_sessions()->write();
        ended = take_exited(*map);
        for (auto const& [id, session] : *map)
            records.push_back(session.record());
    }
    co_await finish_ended(std::move(ended), services.runtime);
    co_return records;
}

asio::awaitable<Result<>> stop_ephemeral_session(RuntimeManager& manager, std::string session_id,
    std::function<void(std::string_view)> remove_media_session, SessionServices services)
{
    auto gate = co_await manager.operation_gate().acquire_shared();
    if (remove_media_session)
        remove_media_session(session_id);
    std::optional<EphemeralSession> session;
    {
        auto map = co_await manager.ephemeral_sessions()->write();
        auto it = map->find(session_id);
        if (it == map->end())
            co_return fail(ErrorKind::NotRunning);
        session.emplace(std::move(it->second));
        map->erase(it);
    }
    // kill_browser checks first: a browser that has exited needs no signal, a failed check fails.
    if (auto killed = co_await kill_browser(session->child); !killed)
        co_return std::unexpected(killed.error());
    session->gateway.reset();
    std::optional<std::string> removal_error;
    co_await on_blocking_pool(services.runtime, [&] {
        if (auto removed = remove_session_folder(*session->request, session->child.pid()); !removed)
            removal_error = removed.error();
    });
    if (removal_error)
        co_return fail(ErrorKind::StopFailed, *removal_error);
    co_return Result<> {};
}

asio::awaitable<SessionUse> extend_ephemeral_session(
    RuntimeManager& manager, std::string session_id, SessionServices services)
{
    std::vector<EphemeralSession> ended;
    {
        auto map = co_await manager.ephemeral_sessions()->write();
        auto it = map->find(session_id);
        if (it == map->end())
            co_return SessionUse::Unknown;
        auto& session = it->second;
        auto exited = session.child.try_wait();
        if (!(exited && *exited)) {
            session.idle_deadline = Clock::now() + session.idle_duration;
            session.expires_at_ms = epoch_millis_after(session.idle_duration);
            co_return SessionUse::Extended;
        }
        ended.push_back(std::move(session));
        map->erase(it);
    }
    co_await finish_ended(std::move(ended), services.runtime);
    co_return SessionUse::Ended;
}

} // namespace vk::engine
