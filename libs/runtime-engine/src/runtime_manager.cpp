#include <vk/engine/runtime_manager.hpp>

#include <vk/engine/ephemeral.hpp>
#include <vk/engine/launch/browser_windows.hpp>
#include <vk/engine/launch/profile_holder.hpp>

#include <vk/core/async_runtime.hpp>
#include <vk/core/async_timeout.hpp>
#include <vk/core/folders.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <exception>
#include <iostream>

namespace vk::engine {

namespace {

using Clock = std::chrono::steady_clock;

// Marks a runtime whose browser has ended. Its disposable folder goes with it, removed by the
// caller once the account map is released (remove_disposable_folder).
std::shared_ptr<StartAccountRequest const> mark_exited(AccountRuntime& runtime)
{
    runtime.status = RuntimeStatus::Exited;
    runtime.gateway.reset();
    return runtime.request;
}

// Removes a disposable session folder on the blocking pool without waiting for it: the snapshot
// and the watchers never wait on the disk. A failure only leaves the folder for the next start-up
// clean-up. Persistent profiles are left alone by remove_ephemeral_session_dir itself.
void remove_disposable_folder(RuntimeManager* manager, std::shared_ptr<StartAccountRequest const> request)
{
    if (!request || request->user_data_mode != UserDataMode::Ephemeral)
        return;
    auto remove = [request] { (void)remove_ephemeral_session_dir(*request); };
    if (manager && manager->blocking_pool())
        asio::post(*manager->blocking_pool(), std::move(remove));
    else
        remove();
}

enum class Windows : std::uint8_t { Close, Count };

// Asks a window browser's windows to close, or counts those it still shows; on the blocking pool, so
// a display server that does not answer holds no io thread. Past the limit the answer is 0, as for a
// browser without windows, and the talk with the display is ended then: the pool's thread is not
// held either.
asio::awaitable<std::size_t> ask_windows_within(asio::thread_pool* pool, pid_t pid, Windows what)
{
    auto blocking = pool ? asio::any_io_executor(pool->get_executor()) : asio::any_io_executor();
    // Named, not temporaries of the co_await operand: g++ 12 may destroy those twice.
    auto ask = [pid, what](std::stop_token stop) -> core::Result<std::size_t> {
        return what == Windows::Close ? ask_windows_to_close(pid, std::move(stop))
                                      : count_closable_windows(pid, std::move(stop));
    };
    auto pending = core::run_blocking_cancellable(std::move(blocking), std::move(ask));
    auto asked = co_await core::with_timeout(std::move(pending), runtime_defaults::window_request_limit);
    co_return asked ? *asked : 0;
}

// True when the browser has exited within `limit` (it stays unreaped).
asio::awaitable<bool> exits_within(core::Child& child, std::chrono::steady_clock::duration limit)
{
    if (limit <= std::chrono::steady_clock::duration::zero())
        co_return false;
    auto executor = co_await asio::this_coro::executor;
    auto exited = co_await core::with_timeout(child.wait_exited(executor), limit);
    co_return exited.has_value();
}

// One file as the disk shows it; two stamps differ when the file was written in between (the change
// time moves with every write and cannot be set back).
struct FileStamp {
    bool present = false;
    std::int64_t change_ns = 0;
    ino_t inode = 0;
    off_t size = 0;
    bool operator==(FileStamp const&) const = default;
};

FileStamp stamp_of(std::filesystem::path const& file)
{
    struct stat status { };
    if (::stat(file.c_str(), &status) != 0)
        return {};
    return { true, std::int64_t(status.st_ctim.tv_sec) * 1'000'000'000 + status.st_ctim.tv_nsec, status.st_ino,
        status.st_size };
}

// Whether Chromium has written a profile's cookie store since this watch began. Its store is an
// SQLite database with a rollback journal kept as an empty file between writes: a write fills the
// journal, changes the database, then empties the journal, and until then the next open rolls the
// change back. So the store counts as written once the database (or its write-ahead log, in that
// mode) has changed and its journal is empty or gone again.
class CookieStoreWatch {
public:
    explicit CookieStoreWatch(std::filesystem::path const& profile)
    {
        for (auto const* name : { "Default/Cookies", "Default/Network/Cookies" }) {
            Store store { profile / name, {}, {} };
            store.database = stamp_of(store.path);
            store.log = stamp_of(with_suffix(store.path, "-wal"));
            m_stores.push_back(std::move(store));
        }
    }

    [[nodiscard]] bool written() const
    {
        for (auto const& store : m_stores) {
            // The database before the journal: a journal read after a changed database that is empty
            // belongs to a finished write.
            bool const changed
                = stamp_of(store.path) != store.database || stamp_of(with_suffix(store.path, "-wal")) != store.log;
            if (!changed)
                continue;
            auto const journal = stamp_of(with_suffix(store.path, "-journal"));
            if (!journal.present || journal.size == 0)
                return true;
        }
        return false;
    }

private:
    struct Store {
        std::filesystem::path path;
        FileStamp database;
        FileStamp log;
    };
    static std::filesystem::path with_suffix(std::filesystem::path path, char const* suffix)
    {
        path += suffix;
        return path;
    }
    std::vector<Store> m_stores;
};

// A browser being ended with the account map released. Its entry carries `mark` meanwhile; `held`
// keeps a second stop waiting until the outcome is recorded (declared after `mark`, so it is given
// back first).
struct Ending {
    std::shared_ptr<core::AsyncMutex> mark;
    core::AsyncMutex::Guard held;
    core::Child child;
    std::shared_ptr<StartAccountRequest const> request;
};

// Called with the account map held.
Ending begin_ending(AccountRuntime& runtime)
{
    auto mark = std::make_shared<core::AsyncMutex>();
    auto held = mark->try_lock(); // a new mutex is free
    runtime.ending = mark;
    return Ending { std::move(mark), std::move(*held), std::move(runtime.child), runtime.request };
}

// Called with the account map held again: gives the child back to its entry. Nothing while the mark
// is set replaces the entry (a start refuses a runtime that is being ended), so the entry is found;
// should it be gone, the caller has nothing to record.
AccountRuntime* finish_ending(
    std::unordered_map<std::string, AccountRuntime>& runtimes, std::string const& account_id, Ending& ending)
{
    auto it = runtimes.find(account_id);
    if (it == runtimes.end() || it->second.ending != ending.mark)
        return nullptr;
    it->second.child = std::move(ending.child);
    it->second.ending.reset();
    return &it->second;
}

} // namespace

AccountRuntimeRecord AccountRuntime::record() const
{
    return { request->account_id, status, lease.lease_id, lease.session_id, lease.fencing_token };
}

EphemeralSessionRecord EphemeralSession::record() const
{
    return { session_id, status, headless, environment_os, fingerprint_id, idle_timeout_secs, expires_at_ms };
}

bool IdSet::insert(std::string_view id)
{
    std::lock_guard lock(m_mutex);
    return m_ids.emplace(id).second;
}

IdSet::Admission IdSet::insert_below_cap(std::string_view id, std::size_t others, std::size_t cap)
{
    std::lock_guard lock(m_mutex);
    if (m_ids.contains(std::string(id)))
        return Admission::Present;
    if (m_ids.size() + others >= cap)
        return Admission::Full;
    m_ids.emplace(id);
    return Admission::Inserted;
}

void IdSet::erase(std::string_view id)
{
    std::lock_guard lock(m_mutex);
    m_ids.erase(std::string(id));
}

bool IdSet::contains(std::string_view id) const
{
    std::lock_guard lock(m_mutex);
    return m_ids.contains(std::string(id));
}

std::size_t IdSet::size() const
{
    std::lock_guard lock(m_mutex);
    return m_ids.size();
}

RuntimeManager::RuntimeManager(std::optional<std::filesystem::path> browser_path, RuntimeTimings timings)
    : m_browser_path(std::move(browser_path))
    , m_timings(timings)
    , m_account_runtimes(std::make_shared<AccountMap>())
    , m_ephemeral_sessions(std::make_shared<EphemeralMap>())
{
}

std::unique_ptr<RuntimeManager> new_runtime_manager(std::filesystem::path browser_path)
{
    return std::make_unique<RuntimeManager>(std::move(browser_path));
}

asio::awaitable<core::AsyncMutex::Guard> ProfileLocks::lock(std::string_view account_id)
{
    std::string key(account_id);
    for (auto& c : key)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    core::AsyncMutex* mutex = nullptr;
    {
        std::lock_guard guard(m_mutex);
        auto& slot = m_locks[key];
        if (!slot)
            slot = std::make_unique<core::AsyncMutex>();
        mutex = slot.get();
    }
    co_return co_await mutex->lock();
}

bool mark_profile_active(RuntimeManager& manager, std::string_view account_id)
{
    return manager.active_profiles().insert(account_id);
}

void release_profile_mark(IdSet& set, std::string_view id)
{
    set.erase(id);
}

bool is_profile_active(RuntimeManager& manager, std::string_view account_id)
{
    return manager.active_profiles().contains(account_id);
}

asio::awaitable<std::vector<AccountRuntimeRecord>> snapshot_runtimes(RuntimeManager& manager)
{
    std::vector<AccountRuntimeRecord> records;
    std::vector<std::shared_ptr<StartAccountRequest const>> ended;
    {
        auto runtimes = co_await manager.account_runtimes()->write();
        records.reserve(runtimes->size());
        for (auto& [account_id, runtime] : *runtimes) {
            // A runtime being ended has its child elsewhere; it shows running until that end is recorded.
            if (runtime.status == RuntimeStatus::Running && !runtime.ending) {
                // A failed check leaves the entry as it is; the UI asks again within a second.
                auto exited = runtime.child.has_exited();
                if (exited && *exited) {
                    // Helpers the browser left in its group are ended while its leader is unreaped.
                    (void)runtime.child.kill_group(SIGKILL);
                    (void)runtime.child.try_wait();
                    ended.push_back(mark_exited(runtime));
                }
            }
            records.push_back(runtime.record());
        }
    }
    for (auto& request : ended)
        remove_disposable_folder(&manager, std::move(request));
    co_return records;
}

asio::awaitable<std::vector<AccountRuntimeRecord>> get_local_runtime_state(RuntimeManager& manager)
{
    co_return co_await snapshot_runtimes(manager);
}

asio::awaitable<std::vector<std::string>> account_browsers_outside(RuntimeManager& manager)
{
    auto app_data = core::app_data_dir();
    if (!app_data)
        co_return std::vector<std::string> {};
    auto const accounts = *app_data / "accounts";
    co_return co_await run_blocking(manager, [&accounts] { return accounts_held_outside(accounts); });
}

asio::awaitable<Result<>> kill_browser(core::Child& child, std::chrono::steady_clock::duration terminate_wait)
{
    // Peeks without reaping: while the leader stays a zombie, its group id cannot be reused, so
    // the group signals below reach only what this browser started.
    auto exited = child.has_exited();
    if (!exited)
        co_return fail(ErrorKind::StopFailed, exited.error().message);
    if (*exited) {
        // Helpers the browser left in its process group have no one to end them. A child reaped
        // earlier is not signalled (kill_group knows).
        (void)child.kill_group(SIGKILL);
        (void)child.try_wait();
        co_return Result<> {};
    }
    auto executor = co_await asio::this_coro::executor;
    // A browser asked to end closes its stores; SIGKILL would leave them half-written in a profile
    // that is committed next. (Chromium leaves its last cookies unwritten even so: see
    // end_account_browser.)
    if (auto asked = child.kill_group(SIGTERM); !asked)
        co_return fail(ErrorKind::StopFailed, asked.error().message);
    // The leader is left unreaped once it has ended, so its group id still names only its own
    // group: a helper that outlived it (one that ignores SIGTERM, or one the browser started after
    // the signal) is ended too, and only then is the leader reaped.
    if (auto ended = co_await core::with_timeout(child.wait_exited(executor), terminate_wait); ended) {
        (void)child.kill_group(SIGKILL);
        (void)child.try_wait();
        co_return Result<> {};
    }
    if (auto killed = child.kill_group(SIGKILL); !killed)
        co_return fail(ErrorKind::StopFailed, killed.error().message);
    // SIGKILL cannot be caught, but a process stuck in the kernel is not reaped until it returns;
    // the stop's caller waits meanwhile, so the wait is bounded.
    auto status = co_await core::with_timeout(child.wait(executor), runtime_defaults::kill_wait);
    if (!status)
        co_return fail(ErrorKind::StopFailed, status.error().message);
    co_return Result<> {};
}

asio::awaitable<Result<>> end_account_browser(core::Child& child, std::shared_ptr<StartAccountRequest const> request,
    RuntimeTimings timings, asio::thread_pool* pool)
{
    auto const began = Clock::now();
    // Looked at before anything is asked: a write that comes later holds every cookie set before the
    // stop. A disposable profile is removed after the stop, so its cookies are not waited for.
    std::optional<CookieStoreWatch> cookies;
    if (request && request->user_data_mode == UserDataMode::Persistent)
        cookies.emplace(request->user_data_path);
    auto exited = child.has_exited();
    if (!exited)
        co_return fail(ErrorKind::StopFailed, exited.error().message);
    if (!*exited) {
        bool const headless = request && request->headless;
        std::size_t asked = headless ? 0 : co_await ask_windows_within(pool, child.pid(), Windows::Close);
        // To the browser process alone: its helpers (the network service holds the cookies) must
        // live until it has written its profile out, and it ends them itself.
        if (asked == 0) {
            if (auto signalled = child.signal(SIGINT); !signalled)
                co_return fail(ErrorKind::StopFailed, signalled.error().message);
        }
        auto const quit_by = Clock::now() + timings.terminate_wait;
        bool ended = false;
        if (asked > 0) {
            // Closing its windows does not quit a browser that may run in the background (an
            // extension asked for that); SIGINT does, as for a headless one. A browser whose page
            // asks the user still shows that window and is left to the user.
            ended = co_await exits_within(
                child, std::min<Clock::duration>(runtime_defaults::windowless_wait, timings.terminate_wait));
            if (!ended) {
                auto const shown = co_await ask_windows_within(pool, child.pid(), Windows::Count);
                if (shown == 0) {
                    if (auto signalled = child.signal(SIGINT); !signalled)
                        co_return fail(ErrorKind::StopFailed, signalled.error().message);
                }
            }
        }
        if (!ended)
            ended = co_await exits_within(child, quit_by - Clock::now());
        // It holds its quit: SIGTERM now would lose the cookies its store has not written yet.
        // Chromium writes the store on its own within the wait; the user may also answer the
        // question meanwhile, which ends the browser cleanly at once.
        if (!ended && cookies) {
            auto const latest = began + timings.cookie_write_wait;
            while (!cookies->written() && Clock::now() < latest) {
                auto const next = std::min<Clock::duration>(runtime_defaults::cookie_write_poll, latest - Clock::now());
                if (co_await exits_within(child, next))
                    break;
            }
        }
    }
    // An ended browser has its leftovers killed and is reaped here; one still running is ended.
    if (auto killed = co_await kill_browser(child, timings.terminate_wait); !killed)
        co_return killed;
    if (request)
        remove_ended_browser_lock(request->user_data_path, child.pid());
    co_return Result<> {};
}

asio::awaitable<Result<AccountRuntimeRecord>> stop_account(
    RuntimeManager& manager, std::string account_id, std::optional<LeaseBinding> lease)
{
    auto gate = co_await manager.operation_gate().acquire_shared();
    std::optional<Ending> ending;
    while (!ending) {
        std::shared_ptr<core::AsyncMutex> busy;
        {
            auto runtimes = co_await manager.account_runtimes()->write();
            auto it = runtimes->find(account_id);
            if (it == runtimes->end())
                co_return fail(ErrorKind::NotRunning);
            auto& runtime = it->second;
            if (lease && *lease != runtime.lease)
                co_return fail(ErrorKind::StopFailed, runtime_messages::lease_mismatch);
            busy = runtime.ending;
            if (!busy)
                ending.emplace(begin_ending(runtime));
        }
        // Another stop or the lease watcher is ending the browser: once its outcome is recorded, the
        // runtime is looked at afresh (ended, or still running after a failed end).
        if (busy) {
            auto const recorded = co_await busy->lock();
        }
    }
    // The checks come with it: an exited browser is success, a failed check is not.
    auto ended
        = co_await end_account_browser(ending->child, ending->request, manager.timings(), manager.blocking_pool());
    AccountRuntimeRecord record;
    {
        auto runtimes = co_await manager.account_runtimes()->write();
        auto* runtime = finish_ending(*runtimes, account_id, *ending);
        if (!ended)
            co_return std::unexpected(ended.error());
        if (!runtime)
            co_return fail(ErrorKind::NotRunning);
        runtime->status = RuntimeStatus::Stopped;
        runtime->gateway.reset();
        record = runtime->record();
    }
    auto const request = ending->request;
    ending.reset();
    // The folder work runs with the account map released, on the blocking pool.
    // The closure captures by reference: g++ 12 may destroy a closure temporary of a co_await
    // operand twice, which would release an owning capture one time too many.
    auto const& stopped = *request;
    auto removed = co_await run_blocking(manager, [&stopped] { return remove_ephemeral_session_dir(stopped); });
    if (!removed)
        co_return fail(ErrorKind::StopFailed, removed.error());
    co_return record;
}

asio::awaitable<Result<>> renew_account_lease(RuntimeManager& manager, std::string account_id, LeaseBinding lease)
{
    auto gate = co_await manager.operation_gate().acquire_shared();
    auto runtimes = co_await manager.account_runtimes()->write();
    auto it = runtimes->find(account_id);
    if (it == runtimes->end())
        co_return fail(ErrorKind::NotRunning);
    auto& runtime = it->second;
    // The UI reads this refusal as "the runtime is gone": it reaches it as a launch failure.
    if (runtime.status != RuntimeStatus::Running || runtime.lease != lease)
        co_return fail(ErrorKind::LaunchFailed, runtime_messages::lease_mismatch);
    runtime.lease_deadline = Clock::now() + manager.timings().lease_window;
    co_return Result<> {};
}

asio::awaitable<AccountRuntimeRecord> register_account_runtime(RuntimeManager& manager,
    std::shared_ptr<StartAccountRequest const> request, core::Child child, std::optional<LocalProxyGateway> gateway)
{
    auto const account_id = request->account_id;
    auto const lease_session_id = request->lease.session_id;
    AccountRuntimeRecord record;
    {
        auto runtimes = co_await manager.account_runtimes()->write();
        AccountRuntime runtime { .request = request,
            .child = std::move(child),
            .pid = 0,
            .status = RuntimeStatus::Running,
            .lease = request->lease,
            .lease_deadline = Clock::now() + manager.timings().lease_window,
            .gateway = std::move(gateway),
            .syncing = false };
        runtime.pid = static_cast<std::uint32_t>(runtime.child.pid());
        record = runtime.record();
        // The replaced entry's child, gateway and request are dropped here.
        runtimes->insert_or_assign(account_id, std::move(runtime));
    }
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor,
        watch_account_browser(manager.account_runtimes(), account_id, lease_session_id, manager.timings(), &manager),
        [account_id](std::exception_ptr error) {
            if (!error)
                return;
            try {
                std::rethrow_exception(error);
            } catch (std::exception const& e) {
                std::cerr << "lease watcher of " << account_id << " ended: " << e.what() << '\n';
            } catch (...) {
                std::cerr << "lease watcher of " << account_id << " ended\n";
            }
        });
    co_return record;
}

asio::awaitable<void> watch_account_browser(std::shared_ptr<AccountMap> runtimes, std::string account_id,
    std::string lease_session_id, RuntimeTimings timings, RuntimeManager* manager)
{
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(timings.watch_period);
        auto [ec] = co_await timer.async_wait(core::use_tuple);
        if (ec)
            co_return; // the runtime is shutting down
        std::optional<Ending> ending;
        {
            auto map = co_await runtimes->write();
            auto it = map->find(account_id);
            // Gone, started again under another lease session, or already ended: another watcher or
            // nobody is in charge now.
            if (it == map->end() || it->second.lease.session_id != lease_session_id
                || it->second.status != RuntimeStatus::Running)
                co_return;
            auto& runtime = it->second;
            // A stop is ending the browser; what it records is seen on the next pass.
            if (runtime.ending || Clock::now() < runtime.lease_deadline)
                continue;
            ending.emplace(begin_ending(runtime));
        }
        auto* pool = manager ? manager->blocking_pool() : nullptr;
        auto stopped = co_await end_account_browser(ending->child, ending->request, timings, pool);
        std::shared_ptr<StartAccountRequest const> ended;
        {
            auto map = co_await runtimes->write();
            auto* runtime = finish_ending(*map, account_id, *ending);
            if (!runtime)
                co_return;
            // A failed end is tried again on the next pass.
            if (!stopped)
                continue;
            ended = mark_exited(*runtime);
        }
        remove_disposable_folder(manager, std::move(ended));
        co_return;
    }
}

asio::awaitable<void> end_ephemeral_sessions(RuntimeManager& manager)
{
    std::unordered_map<std::string, EphemeralSession> sessions;
    {
        auto map = co_await manager.ephemeral_sessions()->write();
        sessions.swap(*map);
    }
    for (auto& [session_id, session] : sessions) {
        (void)co_await kill_browser(session.child, manager.timings().terminate_wait);
        session.gateway.reset();
        if (session.request) {
            remove_ended_browser_lock(session.request->user_data_path, session.child.pid());
            (void)remove_ephemeral_session_dir(*session.request);
        }
    }
}

} // namespace vk::engine
