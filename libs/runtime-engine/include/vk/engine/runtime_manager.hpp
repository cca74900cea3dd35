#pragma once

// The engine's shared state: the account runtimes (at most one per account on this computer), the
// disposable sessions, the ids whose start is under way, the browser executable, and the operation
// gate that lets the desktop shell wait until no runtime command runs.
//
// Lock order: operation gate (commands only, shared) → account map → active-profile set. The
// account map's lock is always taken exclusively: even the snapshot marks exited runtimes. It is
// held while a child is checked, never while a browser is ended: stop_account and the lease watcher
// mark the runtime as ending, take its child out and release the map, so one account's stop, which
// may wait half a minute for a browser that holds its quit, never holds another account's start,
// stop or renewal, nor the snapshot. The two id sets' mutexes are held for one insert, lookup or
// removal only, never across a wait.

#include <vk/engine/error.hpp>
#include <vk/engine/local_proxy_gateway.hpp>
#include <vk/engine/proxy/gateway.hpp>
#include <vk/engine/types.hpp>

#include <vk/core/async_common.hpp>
#include <vk/core/async_gate.hpp>
#include <vk/core/async_runtime.hpp>
#include <vk/core/async_semaphore.hpp>
#include <vk/core/process.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vk::engine {

namespace runtime_defaults {
// How long an account browser may run without its lease being renewed.
inline constexpr std::chrono::seconds lease_window { 60 };
// How often the lease watcher looks at its runtime.
inline constexpr std::chrono::seconds watch_period { 1 };
// How long an account browser asked to close may take to write its profile out and exit; then,
// and for any browser asked to end with SIGTERM, how long it has before its group is killed.
inline constexpr std::chrono::seconds terminate_wait { 5 };
// How long a window browser whose windows were asked to close may run on before the stop looks
// whether it still shows any: Chromium with an extension that may run in the background stays up
// without a window, and quits cleanly on SIGINT.
inline constexpr std::chrono::seconds windowless_wait { 1 };
// How long, from the start of a stop, a browser that holds its quit (a page's leave-site question,
// a download) is left running for Chromium's own write of its cookie store, the only write that
// keeps its newest cookies: SIGTERM ends it without writing. Measured with Debian's Chromium: the
// store is written 30 s after the first change it holds (30.0 to 30.1 s on a loaded machine), also
// while the question is shown; 5 s more for a slow machine. The stop goes on as soon as the store
// has been written or the browser has exited (its user answered the question).
inline constexpr std::chrono::seconds cookie_write_wait { 35 };
// How often a stop that waits for that write looks at the store.
inline constexpr std::chrono::milliseconds cookie_write_poll { 100 };
// How long the display server may take to name a window browser's windows and pass on the request
// to close them before the stop goes on as if the browser showed none.
inline constexpr std::chrono::seconds window_request_limit { 1 };
// How long a killed browser may take to be reaped before the stop counts as failed.
inline constexpr std::chrono::seconds kill_wait { 10 };
// The DevTools work of one cookie transfer, then the wait for the transfer browser's own exit.
inline constexpr std::chrono::seconds cookie_transfer_limit { 30 };
inline constexpr std::chrono::seconds cookie_transfer_exit_wait { 10 };
} // namespace runtime_defaults

namespace runtime_messages {
inline constexpr std::string_view lease_mismatch = "runtime lease does not match active session";
}

// Tests shorten these; the program uses the defaults.
struct RuntimeTimings {
    std::chrono::steady_clock::duration lease_window = runtime_defaults::lease_window;
    std::chrono::steady_clock::duration watch_period = runtime_defaults::watch_period;
    std::chrono::steady_clock::duration terminate_wait = runtime_defaults::terminate_wait;
    std::chrono::steady_clock::duration cookie_write_wait = runtime_defaults::cookie_write_wait;
    std::chrono::steady_clock::duration cookie_transfer_limit = runtime_defaults::cookie_transfer_limit;
    std::chrono::steady_clock::duration cookie_transfer_exit_wait = runtime_defaults::cookie_transfer_exit_wait;
};

// Data behind an asynchronous reader-writer lock (FIFO-fair: a waiting writer holds back later
// readers). Reach the data only through a guard.
template <typename T> class AsyncRwLocked {
public:
    class WriteGuard {
    public:
        WriteGuard(core::OperationGate::ExclusiveGuard guard, T& value)
            : m_guard(std::move(guard))
            , m_value(&value)
        {
        }
        T& operator*() const { return *m_value; }
        T* operator->() const { return m_value; }

    private:
        core::OperationGate::ExclusiveGuard m_guard;
        T* m_value;
    };

    class ReadGuard {
    public:
        ReadGuard(core::OperationGate::SharedGuard guard, T const& value)
            : m_guard(std::move(guard))
            , m_value(&value)
        {
        }
        T const& operator*() const { return *m_value; }
        T const* operator->() const { return m_value; }

    private:
        core::OperationGate::SharedGuard m_guard;
        T const* m_value;
    };

    asio::awaitable<WriteGuard> write() { co_return WriteGuard(co_await m_lock.acquire_exclusive(), m_value); }
    asio::awaitable<ReadGuard> read() { co_return ReadGuard(co_await m_lock.acquire_shared(), m_value); }

private:
    core::OperationGate m_lock;
    T m_value;
};

// One account browser, from its start until the account is started again. Status is running,
// exited or stopped; an entry is never removed, only replaced.
struct AccountRuntime {
    std::shared_ptr<StartAccountRequest const> request;
    core::Child child; // destroying it kills a browser that still runs, with its helpers
    std::uint32_t pid = 0;
    RuntimeStatus status = RuntimeStatus::Running;
    LeaseBinding lease; // the request's lease
    std::chrono::steady_clock::time_point lease_deadline;
    std::optional<LocalProxyGateway> gateway;
    bool syncing = false; // set while a profile commit exports this runtime's cookies
    // Set while a stop or the lease watcher ends the browser with the account map released; `child`
    // is out of the entry meanwhile, so nobody else looks at it: the runtime counts as running. The
    // mutex is held until the outcome is recorded; a second stop waits for it.
    std::shared_ptr<core::AsyncMutex> ending;

    [[nodiscard]] AccountRuntimeRecord record() const;
};

// One disposable session; it leaves the map when it ends, so its status stays running.
struct EphemeralSession {
    core::Child child;
    std::string session_id;
    std::string fingerprint_id; // "fp_" + the request's account id
    std::uint64_t idle_timeout_secs = 0;
    std::uint64_t expires_at_ms = 0; // wall clock, milliseconds since the Unix epoch
    bool headless = false;
    EnvironmentOs environment_os = EnvironmentOs::Macos;
    RuntimeStatus status = RuntimeStatus::Running;
    std::optional<LocalProxyGateway> gateway;
    std::chrono::steady_clock::duration idle_duration {};
    std::chrono::steady_clock::time_point idle_deadline;
    std::shared_ptr<StartAccountRequest const> request;
    std::uint32_t pid = 0;

    [[nodiscard]] EphemeralSessionRecord record() const;
};

using AccountMap = AsyncRwLocked<std::unordered_map<std::string, AccountRuntime>>;
using EphemeralMap = AsyncRwLocked<std::unordered_map<std::string, EphemeralSession>>;

// A mutex-guarded set of ids whose start is under way.
class IdSet {
public:
    // True when `id` was newly inserted.
    [[nodiscard]] bool insert(std::string_view id);
    enum class Admission : std::uint8_t { Inserted, Present, Full };
    // Inserts `id` unless it is present or the ids here plus `others` already reach `cap`: one
    // decision under the mutex, so two starts cannot both take the last place.
    [[nodiscard]] Admission insert_below_cap(std::string_view id, std::size_t others, std::size_t cap);
    void erase(std::string_view id);
    [[nodiscard]] bool contains(std::string_view id) const;
    [[nodiscard]] std::size_t size() const;

private:
    mutable std::mutex m_mutex;
    std::unordered_set<std::string> m_ids;
};

// One asynchronous mutex per account, keyed by the lower-case account id: restore, commit and the
// profile phase of start_account hold it, so two of them never work on one profile at once.
// Entries are kept for the life of the program (one per account used on this computer).
class ProfileLocks {
public:
    [[nodiscard]] asio::awaitable<core::AsyncMutex::Guard> lock(std::string_view account_id);

private:
    std::mutex m_mutex;
    std::unordered_map<std::string, std::unique_ptr<core::AsyncMutex>> m_locks;
};

class RuntimeManager {
public:
    explicit RuntimeManager(std::optional<std::filesystem::path> browser_path, RuntimeTimings timings = {});
    RuntimeManager(RuntimeManager const&) = delete;
    RuntimeManager& operator=(RuntimeManager const&) = delete;

    [[nodiscard]] std::optional<std::filesystem::path> const& browser_path() const { return m_browser_path; }
    [[nodiscard]] RuntimeTimings const& timings() const { return m_timings; }
    // Shared handles: a lease watcher keeps the account map, a session watcher the session map.
    [[nodiscard]] std::shared_ptr<AccountMap> const& account_runtimes() const { return m_account_runtimes; }
    [[nodiscard]] std::shared_ptr<EphemeralMap> const& ephemeral_sessions() const { return m_ephemeral_sessions; }
    // Account ids whose start_account is under way.
    [[nodiscard]] IdSet& active_profiles() { return m_active_profiles; }
    // Session ids whose start_ephemeral_session is under way.
    [[nodiscard]] IdSet& starting_sessions() { return m_starting_sessions; }
    // Shared by every runtime, profile and automation command for its whole run; exclusive for
    // leaving, exiting and installing an update.
    [[nodiscard]] core::OperationGate& operation_gate() { return m_operation_gate; }
    [[nodiscard]] ProfileLocks& profile_locks() { return m_profile_locks; }

    // The pool for blocking file work (folder removal, archive packing and unpacking). Set once
    // at setup, before any command runs; without one, such work runs on the calling thread.
    void use_blocking_pool(asio::thread_pool& pool) { m_blocking_pool = &pool; }
    [[nodiscard]] asio::thread_pool* blocking_pool() const { return m_blocking_pool; }

    // What every local proxy gateway started for this manager's runtimes, sessions and proxy
    // commands uses. Setup sets it once, before any command runs; until then name lookups fail
    // (IP literals still work), so a test that needs no gateway need not set it.
    void set_proxy_config(ProxyConfig config) { m_proxy_config = std::move(config); }
    [[nodiscard]] ProxyConfig const& proxy_config() const { return m_proxy_config; }

private:
    std::optional<std::filesystem::path> m_browser_path;
    RuntimeTimings m_timings;
    std::shared_ptr<AccountMap> m_account_runtimes;
    std::shared_ptr<EphemeralMap> m_ephemeral_sessions;
    IdSet m_active_profiles;
    IdSet m_starting_sessions;
    core::OperationGate m_operation_gate;
    ProxyConfig m_proxy_config { .lookup_providers = default_lookup_providers() };
    ProfileLocks m_profile_locks;
    asio::thread_pool* m_blocking_pool = nullptr;
};

// Runs fn() on the manager's blocking pool (inline without one) and resumes the caller on its own
// executor with fn's result.
template <typename F> asio::awaitable<std::invoke_result_t<F&>> run_blocking(RuntimeManager& manager, F fn)
{
    if (auto* pool = manager.blocking_pool())
        co_return co_await core::run_blocking(*pool, std::move(fn));
    co_return fn();
}

// The manager with empty maps and sets; once, at setup.
[[nodiscard]] std::unique_ptr<RuntimeManager> new_runtime_manager(std::filesystem::path browser_path);

[[nodiscard]] bool mark_profile_active(RuntimeManager& manager, std::string_view account_id);
void release_profile_mark(IdSet& set, std::string_view id);
[[nodiscard]] bool is_profile_active(RuntimeManager& manager, std::string_view account_id);

// The record of every account runtime, after marking those whose browser has exited (their gateway
// dropped, a disposable profile folder removed). Only non-blocking checks; never fails. Takes no
// gate: commands hold it shared around this call, the desktop shell exclusively.
[[nodiscard]] asio::awaitable<std::vector<AccountRuntimeRecord>> snapshot_runtimes(RuntimeManager& manager);

// Command get_local_runtime_state: the snapshot. It takes no gate: a status read must answer while
// the exit sequence waits for the gate, and the account map's own lock keeps it consistent.
[[nodiscard]] asio::awaitable<std::vector<AccountRuntimeRecord>> get_local_runtime_state(RuntimeManager& manager);

// The accounts of this data folder whose profile a browser that this program did not start holds
// (accounts_held_outside, on the blocking pool): window browsers left running by an earlier run
// that was killed. Empty when the data folder cannot be resolved. Takes no gate.
[[nodiscard]] asio::awaitable<std::vector<std::string>> account_browsers_outside(RuntimeManager& manager);

// Command stop_account: ends the account's browser if it still runs (end_account_browser, with the
// account map released) and marks the runtime stopped. With a lease, only when it is the runtime's
// lease (all four fields). Stopping a stopped or exited runtime answers its record again; a stop
// that comes while the browser is being ended waits for that end and then answers as after it.
[[nodiscard]] asio::awaitable<Result<AccountRuntimeRecord>> stop_account(
    RuntimeManager& manager, std::string account_id, std::optional<LeaseBinding> lease);

// Command renew_account_lease: moves the lease deadline of a running runtime one lease window
// ahead; the lease must be the one it was started with.
[[nodiscard]] asio::awaitable<Result<>> renew_account_lease(
    RuntimeManager& manager, std::string account_id, LeaseBinding lease);

// Ends a browser with its whole process group and reaps it: SIGTERM first, so it can close its
// files, then SIGKILL after `terminate_wait`. Chromium does not write its recent cookies on SIGTERM:
// an account browser is ended with end_account_browser, which comes here last. A browser that has
// exited already is success (what it left behind in its group is killed while its leader is still
// unreaped). A browser reaped earlier is never signalled again: its id may belong to another
// process by now.
[[nodiscard]] asio::awaitable<Result<>> kill_browser(
    core::Child& child, std::chrono::steady_clock::duration terminate_wait = runtime_defaults::terminate_wait);

// Ends an account browser so that what it holds reaches the disk, and reaps it. Measured with
// Chromium: SIGTERM ends it without writing the cookies of its last half minute, while a clean quit
// writes them. So the browser is first asked to quit as its user would: a window browser's windows
// are asked to close (as a window manager does); a headless one, or one that shows no window (it
// is still starting, or there is no X display), gets SIGINT, on which Chromium quits cleanly. A
// window browser that still runs without a window of its own after `windowless_wait` gets SIGINT
// too. A browser that still runs after `terminate_wait` holds its quit (a leave-site question, a
// download): one with a persistent profile is left running until its cookie store has been
// written since the stop began, or it exits, within `cookie_write_wait` of the start; only then is
// it ended as kill_browser does, SIGTERM then SIGKILL. The lock Chromium leaves in the profile when
// a signal ends it is removed once the browser has gone, when it still names this computer and
// that browser. Takes no lock: the caller owns `child` meanwhile. `pool`, when given, runs the talk
// with the display server.
[[nodiscard]] asio::awaitable<Result<>> end_account_browser(core::Child& child,
    std::shared_ptr<StartAccountRequest const> request, RuntimeTimings timings, asio::thread_pool* pool);

// Stores a started browser as the account's runtime (replacing an earlier entry), with its lease
// deadline one lease window ahead, and spawns its lease watcher on the calling executor.
[[nodiscard]] asio::awaitable<AccountRuntimeRecord> register_account_runtime(RuntimeManager& manager,
    std::shared_ptr<StartAccountRequest const> request, core::Child child, std::optional<LocalProxyGateway> gateway);

// The lease watcher of one started runtime: once a period, ends the browser (end_account_browser)
// when the lease deadline has passed and marks the runtime exited. Ends when the entry is gone, belongs to another
// lease session or no longer runs.
// `manager`, when given, lends its blocking pool for the removal of a disposable folder.
[[nodiscard]] asio::awaitable<void> watch_account_browser(std::shared_ptr<AccountMap> runtimes, std::string account_id,
    std::string lease_session_id, RuntimeTimings timings, RuntimeManager* manager = nullptr);

// At program exit, under the exclusive operation gate: takes every disposable session out of its
// map, kills its browser, stops its gateway and removes its folder. Failures are ignored.
[[nodiscard]] asio::awaitable<void> end_ephemeral_sessions(RuntimeManager& manager);

} // namespace vk::engine
