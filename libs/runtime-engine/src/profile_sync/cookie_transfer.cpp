#include <vk/engine/profile_sync/cookie_transfer.hpp>

#include <vk/engine/launch/browser_launch.hpp>
#include <vk/engine/launch/profile_holder.hpp>
#include <vk/engine/profile_sync/devtools.hpp>
#include <vk/engine/profile_sync/profile_sync.hpp>
#include <vk/engine/profile_sync/sync_state.hpp>

#include <vk/core/async_timeout.hpp>
#include <vk/core/files.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iostream>

namespace vk::engine {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t max_cookie_file_bytes = devtools_defaults::max_message_bytes;

// The cookie databases a transfer replaces, with the files SQLite keeps beside them.
constexpr std::array<std::string_view, 2> cookie_databases { "Default/Cookies", "Default/Network/Cookies" };
constexpr std::array<std::string_view, 4> database_suffixes { "", "-journal", "-wal", "-shm" };
constexpr std::string_view aside_suffix = ".vellumkite-aside";
// Beside the profile: the cache and download folders of a transfer browser started without the
// account's own request.
constexpr std::string_view export_scratch_name = ".user-data-cookie-export";

void report(std::string_view what, std::string_view account_id, std::string_view message)
{
    // One write, so lines of concurrent commands never interleave.
    std::string line = std::string(what) + std::string(account_id) + ": " + std::string(message) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

struct TimerState {
    bool timed_out = false;
};

asio::awaitable<Result<core::json>> run_on_strand(
    RuntimeManager& manager, CookieTransferBrowser& browser, CookieTransferWork const& work, TransferEnd end)
{
    auto executor = co_await asio::this_coro::executor;
    auto timings = manager.timings();
    auto& child = browser.child;
    auto connection = DevToolsConnection::over_socket(executor, std::move(browser.devtools));
    // The limit ends the work by killing the browser: its end of the DevTools connection closes,
    // so every wait of the work ends at once. Timer and work share this strand, so the Child is
    // never used from two threads.
    auto state = std::make_shared<TimerState>();
    asio::steady_timer limit(executor, timings.cookie_transfer_limit);
    limit.async_wait([state, &child](boost::system::error_code ec) {
        if (ec)
            return;
        state->timed_out = true;
        (void)child.kill_group(SIGKILL);
    });
    auto outcome = co_await work(connection, child);
    limit.cancel();
    Result<core::json> result;
    if (state->timed_out)
        result = fail(ErrorKind::CookieSyncFailed, cookie_transfer_messages::timed_out);
    else if (!outcome)
        result = fail(ErrorKind::CookieSyncFailed, outcome.error());
    else
        result = std::move(*outcome);

    auto exited = co_await core::with_timeout(child.wait(executor), timings.cookie_transfer_exit_wait);
    if (!exited) {
        (void)child.kill_group(SIGKILL);
        (void)co_await core::with_timeout(child.wait(executor), runtime_defaults::kill_wait);
    }
    // Chromium writes what it took over DevTools to its databases while it shuts down: killed right
    // after answering Browser.close, or crashing on the way out, it leaves them without the cookies.
    if (result && end == TransferEnd::CleanExit) {
        if (!exited)
            result = fail(ErrorKind::CookieSyncFailed, cookie_transfer_messages::not_exited);
        else if (!exited->success())
            result = fail(ErrorKind::CookieSyncFailed, "headless browser exited with " + core::exit_code_text(*exited));
    }
    co_return result;
}

// Renames a database file out of the transfer browser's way; false when there was none.
Result<bool> move_aside(fs::path const& file)
{
    fs::path aside = file;
    aside += aside_suffix;
    if (::rename(file.c_str(), aside.c_str()) == 0)
        return true;
    if (errno == ENOENT)
        return false;
    return fail(ErrorKind::CookieSyncFailed, core::io_error_text(errno));
}

std::vector<fs::path> database_files(fs::path const& profile)
{
    std::vector<fs::path> files;
    for (auto const database : cookie_databases) {
        for (auto const suffix : database_suffixes)
            files.push_back(profile / (std::string(database) + std::string(suffix)));
    }
    return files;
}

void drop_aside(std::vector<fs::path> const& moved)
{
    for (auto const& file : moved) {
        fs::path aside = file;
        aside += aside_suffix;
        (void)::unlink(aside.c_str());
    }
}

// The transfer failed: whatever the transfer browser wrote goes, the old databases come back.
void restore_aside(std::vector<fs::path> const& moved, fs::path const& profile)
{
    for (auto const& file : database_files(profile))
        (void)::unlink(file.c_str());
    for (auto const& file : moved) {
        fs::path aside = file;
        aside += aside_suffix;
        (void)::rename(aside.c_str(), file.c_str());
    }
}

// Settles what an earlier import left when the program ended during it. An import that finished
// recorded the digest of the databases it wrote before it dropped the aside copies: those
// databases stay and the copies go. Anything else in their place was written by an import that
// never finished, so the copies come back over it.
void recover_aside(fs::path const& profile)
{
    std::vector<fs::path> moved;
    for (auto const& file : database_files(profile)) {
        fs::path aside = file;
        aside += aside_suffix;
        if (::access(aside.c_str(), F_OK) == 0)
            moved.push_back(file);
    }
    if (moved.empty())
        return;
    if (cookie_state_matches(profile))
        drop_aside(moved);
    else
        restore_aside(moved, profile);
}

// Whether the cookie file holds cookies the databases have not taken in. A file that the last
// export wrote or the last import read is older than whatever the browser stored after it (a window
// that outlived a crashed program included), so importing it again would replace newer cookies
// with older ones.
bool import_due(fs::path const& profile, std::string_view file)
{
    switch (cookie_file_state(profile, file)) {
    case CookieFileState::Unchanged:
        return false;
    case CookieFileState::Changed:
        return true;
    case CookieFileState::Unrecorded:
        break;
    }
    // A restored profile, or one from before the file was recorded: the databases tell. Changed
    // since the last transfer, they are a restored archive's, whose file comes with them.
    if (!cookie_state_matches(profile))
        return true;
    // The databases are those of the last transfer, so they hold this file's cookies. A failed
    // record only brings this question back at the next start.
    (void)record_cookie_file_state(profile, file);
    return false;
}

asio::awaitable<Result<>> import_saved_cookies(RuntimeManager& manager, StartAccountRequest const& request)
{
    fs::path const profile(request.user_data_path);
    recover_cookie_transfer_leftovers(profile);
    auto bytes = core::read_file(profile / devtools_defaults::cookie_file_name, max_cookie_file_bytes);
    if (!bytes)
        co_return Result<> {}; // nothing saved: nothing to import
    if (!import_due(profile, *bytes))
        co_return Result<> {};
    auto params = read_cookie_snapshot(*bytes);
    if (!params)
        co_return std::unexpected(params.error());

    std::vector<fs::path> moved;
    for (auto const& file : database_files(profile)) {
        auto aside = move_aside(file);
        if (!aside) {
            restore_aside(moved, profile);
            co_return std::unexpected(aside.error());
        }
        if (*aside)
            moved.push_back(file);
    }
    // Named, capturing by reference: g++ 12 may destroy a closure temporary of a co_await operand twice.
    auto const& cookies = *params;
    CookieTransferWork const work
        = [&cookies](DevToolsConnection& connection, core::Child& child) -> asio::awaitable<MessageResult<core::json>> {
        auto done = co_await import_cookies(connection, child, cookies);
        if (!done)
            co_return std::unexpected(done.error());
        co_return core::json(nullptr);
    };
    auto imported = co_await run_cookie_transfer_browser(manager, request, work, TransferEnd::CleanExit);
    if (!imported) {
        restore_aside(moved, profile);
        co_return std::unexpected(imported.error());
    }
    if (auto recorded = record_cookie_state(profile); !recorded) {
        restore_aside(moved, profile);
        co_return std::unexpected(recorded.error());
    }
    // After the databases' state, so an import cut short in between is judged by the databases
    // it wrote; a record that fails only makes the next start import this file once more.
    (void)record_cookie_file_state(profile, *bytes);
    drop_aside(moved);
    co_return Result<> {};
}

// Exports the cookies of the request's profile into the cookie file and records both states.
asio::awaitable<Result<>> export_profile_cookies(RuntimeManager& manager, StartAccountRequest const& request)
{
    CookieTransferWork const work
        = [](DevToolsConnection& connection, core::Child& child) { return export_cookies(connection, child); };
    auto cookies = co_await run_cookie_transfer_browser(manager, request, work, TransferEnd::AnyExit);
    if (!cookies)
        co_return std::unexpected(cookies.error());
    fs::path const profile(request.user_data_path);
    auto const text = cookie_export_file_text(*cookies);
    if (auto written = write_file_atomically(profile / devtools_defaults::cookie_file_name, text); !written)
        co_return written;
    if (auto recorded = record_cookie_state(profile); !recorded)
        co_return recorded;
    co_return record_cookie_file_state(profile, text);
}

// Whether the databases hold what no export has carried into the cookie file: they changed since
// the last transfer, and the file is the one that transfer wrote or read, so they have gone past
// it. That holds also when the profile is clean at a revision: a commit whose export failed packed
// the older file all the same. Without a file, only a browser that ran since the last restore or
// commit (the profile is not clean) makes them due: a restored archive's databases need no file of
// their own. A file that came with a restore and was never imported is not written over: the
// databases never took its cookies in.
bool unexported_databases(fs::path const& profile)
{
    if (!cookie_db_digest(profile) || cookie_state_matches(profile))
        return false;
    auto bytes = core::read_file(profile / devtools_defaults::cookie_file_name, max_cookie_file_bytes);
    if (bytes)
        return cookie_file_state(profile, *bytes) == CookieFileState::Unchanged;
    if (bytes.error().kind != core::ErrorKind::NotFound)
        return false;
    auto pending = has_pending_user_data(profile);
    return pending && *pending;
}

// After a failed export the databases are left counted as unexported (their state is not
// refreshed), so the next commit exports them again. The cookie file stays behind them meanwhile,
// and no start may import it over them: a file without a record, which a start judges by the
// databases' state, is recorded as the one they have gone past. Should that record fail, the
// databases' state is refreshed instead: the start still leaves them alone, though no commit
// without the runtime exports them again.
void hold_back_cookie_file(fs::path const& profile)
{
    auto bytes = core::read_file(profile / devtools_defaults::cookie_file_name, max_cookie_file_bytes);
    if (!bytes || cookie_file_state(profile, *bytes) != CookieFileState::Unrecorded)
        return;
    if (!record_cookie_file_state(profile, *bytes))
        (void)refresh_cookie_state(profile);
}

// The export of a profile whose browser this run of the program never started: one of an earlier
// run that crashed, whose window the user closed since. Its transfer browser gets the profile and a
// scratch folder for its cache and downloads; the fingerprint file and preferences it rewrites in
// the profile are rewritten by every launch anyway.
asio::awaitable<Result<>> export_without_runtime(
    RuntimeManager& manager, std::string account_id, LeaseBinding lease, fs::path profile)
{
    if (co_await profile_in_use_refusal(manager, account_id, profile))
        co_return fail(ErrorKind::CookieSyncFailed, cookie_transfer_messages::profile_in_use);
    fs::path const scratch = profile.parent_path() / export_scratch_name;
    StartAccountRequest request;
    request.account_id = std::move(account_id);
    request.user_data_path = profile.string();
    request.cache_path = (scratch / "cache").string();
    request.download_path = (scratch / "downloads").string();
    request.lease = std::move(lease);
    request.headless = true;
    auto exported = co_await export_profile_cookies(manager, request);
    (void)co_await run_blocking(manager, [&scratch] { return core::remove_tree(scratch); });
    co_return exported;
}

} // namespace

Result<CookieTransferBrowser> spawn_cookie_transfer_browser(RuntimeManager& manager, StartAccountRequest const& request)
{
    auto command = build_cookie_transfer_command(manager.browser_path(), request);
    if (!command)
        return std::unexpected(command.error());
    // One connected socket pair: the browser reads requests from its end as descriptor 3 and
    // writes replies to the same end as descriptor 4. Our end is close-on-exec, and sending on a
    // socket never raises SIGPIPE when the browser has gone.
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return fail(ErrorKind::CookieSyncFailed, "headless browser: " + core::io_error_text(errno));
    core::UniqueFd ours(ends[0]);
    core::UniqueFd browsers(ends[1]);
    auto options = command->process_options();
    options.passed_descriptors = { browsers.get(), browsers.get() };
    auto child = core::spawn(options);
    if (!child)
        return fail(ErrorKind::CookieSyncFailed, "headless browser: " + child.error().message);
    // Our copy of the browser's end closes here, so the browser's exit ends the connection.
    return CookieTransferBrowser { std::move(*child), std::move(ours) };
}

asio::awaitable<Result<core::json>> run_cookie_transfer_browser(
    RuntimeManager& manager, StartAccountRequest const& request, CookieTransferWork const& work, TransferEnd end)
{
    auto browser = spawn_cookie_transfer_browser(manager, request);
    if (!browser)
        co_return std::unexpected(browser.error());
    auto const pid = browser->child.pid();
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto run = run_on_strand(manager, *browser, work, end);
    auto result = co_await asio::co_spawn(strand, std::move(run), asio::use_awaitable);
    // A browser killed at the limit leaves its lock and its socket folder, as any that a signal ends.
    remove_ended_browser_lock(request.user_data_path, pid);
    co_return result;
}

void recover_cookie_transfer_leftovers(fs::path const& profile)
{
    recover_aside(profile);
    // An export's scratch folder is in use only while its commit holds the account's profile lock,
    // as the caller does: one found now was left by a program that ended during the export.
    (void)core::remove_tree(profile.parent_path() / export_scratch_name);
}

asio::awaitable<Result<>> export_runtime_cookies(RuntimeManager& manager, std::string account_id, LeaseBinding lease)
{
    std::shared_ptr<StartAccountRequest const> request;
    {
        auto runtimes = co_await manager.account_runtimes()->write();
        auto it = runtimes->find(account_id);
        if (it == runtimes->end())
            co_return fail(ErrorKind::NotRunning);
        auto& runtime = it->second;
        if (runtime.lease != lease)
            co_return fail(ErrorKind::CookieSyncFailed, runtime_messages::lease_mismatch);
        if (runtime.request->user_data_mode == UserDataMode::Ephemeral)
            co_return Result<> {};
        bool in_use = runtime.syncing || runtime.ending || is_profile_active(manager, account_id);
        if (!in_use) {
            auto exited = runtime.child.try_wait();
            in_use = !exited || !*exited;
        }
        if (in_use)
            co_return fail(ErrorKind::CookieSyncFailed, cookie_transfer_messages::profile_in_use);
        runtime.syncing = true;
        request = runtime.request;
    }

    auto outcome = co_await export_profile_cookies(manager, *request);

    {
        auto runtimes = co_await manager.account_runtimes()->write();
        if (auto it = runtimes->find(account_id); it != runtimes->end())
            it->second.syncing = false;
    }
    co_return outcome;
}

asio::awaitable<Result<>> export_cookies_for_commit(
    RuntimeManager& manager, std::string account_id, LeaseBinding lease, fs::path user_data_path)
{
    auto exported = co_await export_runtime_cookies(manager, account_id, lease);
    bool attempted = true;
    if (!exported && exported.error().kind == ErrorKind::NotRunning) {
        attempted = co_await run_blocking(manager, [&user_data_path] { return unexported_databases(user_data_path); });
        if (attempted)
            exported = co_await export_without_runtime(manager, account_id, std::move(lease), user_data_path);
    }
    if (exported)
        co_return exported;
    if (attempted)
        co_await run_blocking(manager, [&user_data_path] { hold_back_cookie_file(user_data_path); });
    else
        (void)refresh_cookie_state(user_data_path);
    report("cookie export failed for ", account_id, exported.error().message);
    co_return exported;
}

asio::awaitable<void> import_cookies_for_start(RuntimeManager& manager, StartAccountRequest const& request)
{
    auto imported = co_await import_saved_cookies(manager, request);
    if (!imported)
        report("cookie import failed for ", request.account_id, imported.error().message);
}

} // namespace vk::engine
