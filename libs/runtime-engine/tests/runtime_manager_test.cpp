#include <vk/engine/ephemeral.hpp>
#include <vk/engine/runtime_manager.hpp>

#include <vk/core/async_gate.hpp>
#include <vk/core/async_runtime.hpp>
#include <vk/core/async_timeout.hpp>
#include <vk/core/files.hpp>
#include <vk/test/file_text.hpp>
#include <vk/test/loopback.hpp>
#include <vk/test/paths.hpp>
#include <vk/test/scoped_env.hpp>
#include <vk/test/temp_home.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <linux/sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace fs = std::filesystem;
using namespace vk;
using namespace vk::engine;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Live (not zombie) processes whose process group is `pgid`, found in /proc.
std::vector<pid_t> live_group_members(pid_t pgid)
{
    std::vector<pid_t> members;
    for (auto const& entry : fs::directory_iterator("/proc")) {
        auto const name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), {});
        auto const close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(close + 1));
        char state = 0;
        long parent = 0;
        long group = 0;
        fields >> state >> parent >> group;
        if (fields && group == pgid && state != 'Z' && state != 'X')
            members.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return members;
}

// A group member killed with SIGKILL dies soon, not at once: wait, generously, for the group to empty.
std::vector<pid_t> group_left_after_kill(pid_t pgid)
{
    auto members = live_group_members(pgid);
    for (int i = 0; i < 1000 && !members.empty(); ++i) {
        ::usleep(10'000);
        members = live_group_members(pgid);
    }
    return members;
}

// A process of ours with exactly the id `pid`, leading its own process group as a browser does.
// clone3 with set_tid needs root (CAP_SYS_ADMIN), which the tests have; the id must be free.
pid_t occupy_pid(pid_t pid)
{
    clone_args args {};
    args.exit_signal = SIGCHLD;
    auto tid = static_cast<std::uint64_t>(pid);
    args.set_tid = reinterpret_cast<std::uint64_t>(&tid);
    args.set_tid_size = 1;
    long const child = ::syscall(SYS_clone3, &args, sizeof args);
    if (child == 0) {
        ::setpgid(0, 0);
        for (;;)
            ::pause();
    }
    return static_cast<pid_t>(child);
}

bool reaped(pid_t pid)
{
    return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

asio::awaitable<void> pause(std::chrono::steady_clock::duration duration)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(core::use_tuple);
}

// An X display whose server takes connections and then says nothing, or answers only the
// connection set-up: a Unix socket in the abstract namespace under the name display ":N" is
// looked up by. The kernel queues connections to it whether or not they are accepted.
class SilentDisplay {
public:
    enum class Answers : std::uint8_t { Nothing, SetupOnly };

    SilentDisplay(asio::any_io_executor executor, Answers answers)
        : m_acceptor(executor)
    {
        for (int number = 4000 + ::getpid() % 1000; number < 6000 && m_name.empty(); ++number) {
            auto const path = "/tmp/.X11-unix/X" + std::to_string(number);
            asio::local::stream_protocol::endpoint const endpoint(std::string(1, '\0') + path);
            boost::system::error_code error;
            m_acceptor.open(endpoint.protocol(), error);
            if (!error)
                (void)m_acceptor.bind(endpoint, error);
            if (!error)
                (void)m_acceptor.listen(asio::socket_base::max_listen_connections, error);
            if (!error)
                m_name = ":" + std::to_string(number);
            else
                m_acceptor.close(error);
        }
        if (answers == Answers::SetupOnly)
            asio::co_spawn(executor, answer_setups(), asio::detached);
    }

    // ":N", or empty when no free number was found.
    [[nodiscard]] std::string const& name() const { return m_name; }

private:
    // The answer of a server that takes the connection: one screen, no vendor name, no pixmap
    // formats, in this host's byte order (the order a client here asks for).
    static std::string accepted_setup()
    {
        std::string body;
        auto put = [&body](auto value) { body.append(reinterpret_cast<char const*>(&value), sizeof value); };
        for (std::uint32_t const field : { 0U, 0x04000000U, 0x001fffffU, 0U }) // release, id base and mask, motion
            put(field);
        put(std::uint16_t { 0 }); // vendor name length
        put(std::uint16_t { 0xffff }); // longest request
        for (std::uint8_t const field : { 1, 0, 0, 0, 32, 32, 8, 255, 0, 0, 0, 0 }) // screens, formats, layout, keys
            put(field);
        for (std::uint32_t const field : { 0x100U, 0x20U, 0xffffffU, 0U, 0U }) // root, colormap, white, black, events
            put(field);
        for (std::uint16_t const field : { 1024, 768, 270, 203, 1, 1 }) // size in pixels and mm, colormaps
            put(field);
        put(std::uint32_t { 0x21 }); // root visual
        for (std::uint8_t const field : { 0, 0, 24, 0 }) // backing stores, save unders, depth, depths listed
            put(field);
        std::string answer;
        answer += '\1'; // success
        answer += '\0';
        for (std::uint16_t const field : { 11, 0, static_cast<int>(body.size() / 4) }) // version 11.0, length
            answer.append(reinterpret_cast<char const*>(&field), sizeof field);
        return answer + body;
    }

    // Each client is told it may go on, then nothing more; the connection stays open until the
    // display is destroyed.
    asio::awaitable<void> answer_setups()
    {
        std::string const accepted = accepted_setup();
        for (;;) {
            auto [error, client] = co_await m_acceptor.async_accept(core::use_tuple);
            if (error)
                co_return;
            (void)co_await asio::async_write(client, asio::buffer(accepted), core::use_tuple);
            m_clients.push_back(std::move(client));
        }
    }

    asio::local::stream_protocol::acceptor m_acceptor;
    std::vector<asio::local::stream_protocol::socket> m_clients;
    std::string m_name;
};

class RuntimeManagerTest : public test::LoopbackTest {
protected:
    enum class Ends : std::uint8_t { WhenKilled, ByItself };

    RuntimeManagerTest()
        : m_manager(std::make_unique<RuntimeManager>(test::test_program("fake_browser"), m_timings))
    {
    }

    std::shared_ptr<StartAccountRequest> request(std::string const& account_id, std::uint64_t token = 7) const
    {
        auto request = std::make_shared<StartAccountRequest>();
        request->account_id = account_id;
        request->lease = LeaseBinding { "lease-" + account_id, "session-" + account_id, "device", token };
        request->user_data_path = (m_home.root() / account_id / "user-data").string();
        request->cache_path = (m_home.root() / account_id / "cache").string();
        return request;
    }

    // A fake browser with two helpers, started and ready (its helpers exist); `environment` steers
    // it further.
    core::Child start_browser(std::string const& name, Ends ends = Ends::WhenKilled,
        std::vector<std::pair<std::string, std::string>> const& environment = {})
    {
        core::ProcessOptions options;
        options.program = test::test_program("fake_browser");
        options.arguments = { "--user-data-dir=" + name };
        auto const record = m_home.root() / (name + ".args");
        options.environment_additions
            = { { "VK_FAKE_BROWSER_HELPERS", "2" }, { "VK_FAKE_BROWSER_RECORD", record.string() } };
        if (ends == Ends::ByItself)
            options.environment_additions.emplace_back("VK_FAKE_BROWSER_EXIT", "0");
        options.environment_additions.insert(
            options.environment_additions.end(), environment.begin(), environment.end());
        auto child = core::spawn(options);
        EXPECT_TRUE(child) << child.error().message;
        for (int i = 0; i < 3000 && !fs::exists(record); ++i)
            ::usleep(10'000);
        EXPECT_TRUE(fs::exists(record));
        return std::move(*child);
    }

    asio::awaitable<AccountRuntimeRecord> start(std::shared_ptr<StartAccountRequest> request, core::Child child)
    {
        co_return co_await register_account_runtime(*m_manager, std::move(request), std::move(child), std::nullopt);
    }

    // Polls the snapshot until the account shows `status`, within a generous deadline.
    asio::awaitable<RuntimeStatus> await_status(std::string account_id, RuntimeStatus status)
    {
        RuntimeStatus seen = RuntimeStatus::Starting;
        for (int i = 0; i < 300; ++i) {
            for (auto const& record : co_await get_local_runtime_state(*m_manager))
                if (record.account_id == account_id)
                    seen = record.status;
            if (seen == status)
                break;
            co_await pause(100ms);
        }
        co_return seen;
    }

    test::TempHome m_home;
    RuntimeTimings m_timings;
    std::unique_ptr<RuntimeManager> m_manager;
};

class ShortLeaseTest : public RuntimeManagerTest {
protected:
    ShortLeaseTest()
    {
        m_timings.lease_window = 1500ms;
        m_timings.watch_period = 200ms;
        m_manager = std::make_unique<RuntimeManager>(test::test_program("fake_browser"), m_timings);
    }
};

} // namespace

TEST_F(RuntimeManagerTest, StopWithoutLeaseEndsTheWholeGroup)
{
    auto browser = start_browser("a");
    pid_t const pid = browser.pid();
    ASSERT_EQ(live_group_members(pid).size(), 3u);
    run([&]() -> asio::awaitable<void> {
        EXPECT_THAT(co_await get_local_runtime_state(*m_manager), IsEmpty());
        auto started = co_await start(request("a"), std::move(browser));
        EXPECT_EQ(started, (AccountRuntimeRecord { "a", RuntimeStatus::Running, "lease-a", "session-a", 7 }));

        auto stopped = co_await stop_account(*m_manager, "a", std::nullopt);
        EXPECT_TRUE(stopped) << stopped.error().message;
        if (!stopped)
            co_return;
        EXPECT_EQ(stopped->status, RuntimeStatus::Stopped);
        EXPECT_TRUE(reaped(pid));
        EXPECT_THAT(group_left_after_kill(pid), IsEmpty());

        // Stopping again answers the same record and ends nothing.
        auto again = co_await stop_account(*m_manager, "a", std::nullopt);
        EXPECT_TRUE(again);
        if (!again)
            co_return;
        EXPECT_EQ(*again, *stopped);
        EXPECT_THAT(co_await get_local_runtime_state(*m_manager), ElementsAre(*stopped));
    }());
}

TEST_F(RuntimeManagerTest, SecondStopNeverSignalsTheReusedId)
{
    auto browser = start_browser("a");
    pid_t const pid = browser.pid();
    run([&]() -> asio::awaitable<void> {
        (void)co_await start(request("a"), std::move(browser));
        EXPECT_TRUE(co_await stop_account(*m_manager, "a", std::nullopt));
    }());
    ASSERT_TRUE(reaped(pid));
    ASSERT_THAT(group_left_after_kill(pid), IsEmpty());
    // Another browser now carries the old id, as the leader of its own group.
    // The id is free once the helpers' zombies are gone too.
    pid_t other = -1;
    for (int i = 0; i < 300 && (other = occupy_pid(pid)) < 0 && errno == EEXIST; ++i)
        ::usleep(10'000);
    ASSERT_EQ(other, pid) << std::strerror(errno);
    run([&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await stop_account(*m_manager, "a", std::nullopt)); }());
    EXPECT_EQ(::waitpid(other, nullptr, WNOHANG), 0) << "the unrelated process was signalled";
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
}

// A stop first asks the browser to quit as its user would (the stand-in has no window, so the ask
// is SIGINT, on which Chromium quits cleanly and writes its cookies); SIGTERM, which Chromium obeys
// without writing them, comes only when the browser has not quit within the terminate wait.
TEST_F(RuntimeManagerTest, StopAsksTheBrowserToQuitBeforeEndingIt)
{
    m_timings.terminate_wait = 300ms;
    m_timings.cookie_write_wait = 600ms;
    m_manager = std::make_unique<RuntimeManager>(test::test_program("fake_browser"), m_timings);
    auto const closed = (m_home.root() / "closed").string();
    auto const terminated = (m_home.root() / "terminated").string();
    struct Case {
        char const* name;
        std::vector<std::pair<std::string, std::string>> environment;
        bool quit;
        bool took_sigterm;
    };
    Case const cases[] = {
        { "quits when asked", { { "VK_FAKE_BROWSER_ON_CLOSE", closed }, { "VK_FAKE_BROWSER_ON_TERM", terminated } },
            true, false },
        { "holds its quit, ends on SIGTERM",
            { { "VK_FAKE_BROWSER_IGNORE_CLOSE", "1" }, { "VK_FAKE_BROWSER_ON_TERM", terminated } }, false, true },
        { "hangs",
            { { "VK_FAKE_BROWSER_IGNORE_CLOSE", "1" }, { "VK_FAKE_BROWSER_IGNORE_TERM", "1" },
                { "VK_FAKE_BROWSER_HELPERS", "2" } },
            false, false },
        // Helpers that outlive the browser are ended with it.
        { "quits when asked, its helpers stay",
            { { "VK_FAKE_BROWSER_ON_CLOSE", closed }, { "VK_FAKE_BROWSER_HELPERS", "2" },
                { "VK_FAKE_BROWSER_HELPERS_IGNORE_TERM", "1" } },
            true, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const ready = m_home.root() / "ready";
        core::ProcessOptions options;
        options.program = test::test_program("fake_browser");
        options.environment_additions = c.environment;
        options.environment_additions.emplace_back("VK_FAKE_BROWSER_RECORD", ready.string());
        auto child = core::spawn(options);
        ASSERT_TRUE(child);
        pid_t const pid = child->pid();
        // Written once the helpers exist and the handlers are in place.
        for (int i = 0; i < 3000 && !fs::exists(ready); ++i)
            ::usleep(10'000);
        ASSERT_TRUE(fs::exists(ready));
        run([&]() -> asio::awaitable<void> {
            (void)co_await start(request("a"), std::move(*child));
            auto stopped = co_await stop_account(*m_manager, "a", std::nullopt);
            EXPECT_TRUE(stopped) << stopped.error().message;
        }());
        EXPECT_TRUE(reaped(pid));
        EXPECT_EQ(fs::exists(closed), c.quit);
        EXPECT_EQ(fs::exists(terminated), c.took_sigterm);
        auto const left = group_left_after_kill(pid);
        EXPECT_THAT(left, IsEmpty());
        for (pid_t const member : left)
            ::kill(member, SIGKILL);
        fs::remove(closed);
        fs::remove(terminated);
        fs::remove(ready);
    }
}

// A display server that stops answering (stopped, hung) must not keep a blocking thread for each
// stop: the talk with it ends near its own limit, and the pool's one thread is free again for the
// stop's own folder work and whatever comes next.
TEST_F(RuntimeManagerTest, DisplayThatNeverAnswersHoldsNoThread)
{
    asio::thread_pool pool(1);
    m_manager->use_blocking_pool(pool);
    // The manager keeps a pointer to the pool: it goes first.
    struct Release {
        std::unique_ptr<RuntimeManager>& manager;
        ~Release() { manager.reset(); }
    } const release { m_manager };
    for (auto const answers : { SilentDisplay::Answers::Nothing, SilentDisplay::Answers::SetupOnly }) {
        SCOPED_TRACE(answers == SilentDisplay::Answers::Nothing ? "no answer at all" : "answers only its set-up");
        SilentDisplay display(executor(), answers);
        ASSERT_FALSE(display.name().empty());
        test::ScopedEnv const display_variable("DISPLAY", display.name().c_str());
        auto browser = start_browser("a");
        run(
            [&]() -> asio::awaitable<void> {
                (void)co_await start(request("a"), std::move(browser));
                auto const began = std::chrono::steady_clock::now();
                auto stopped = co_await stop_account(*m_manager, "a", std::nullopt);
                EXPECT_TRUE(stopped) << stopped.error().message;
                EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
                auto next = [] { return core::Result<int>(1); };
                auto ran = co_await core::with_timeout(
                    core::run_blocking_cancellable(pool.get_executor(), std::move(next)), 2s);
                EXPECT_TRUE(ran) << "the pool's thread is still taken";
            }(),
            15s);
    }
}

// A browser that holds its quit (a page's leave-site question, a download) is not ended with
// SIGTERM before its cookie store has been written since the stop began: Chromium writes it on its
// own every half minute, and SIGTERM loses what it has not written. The stand-in writes its store as
// Chromium does (journal filled, database written, journal emptied) and reports on SIGTERM whether
// that write was complete. The user may answer the question meanwhile: the browser then ends
// cleanly and nothing is signalled. The wait has a bound.
TEST_F(RuntimeManagerTest, StopOfABrowserThatHoldsItsQuitWaitsForItsCookieStore)
{
    m_timings.terminate_wait = 200ms;
    m_timings.cookie_write_wait = 3s;
    m_manager = std::make_unique<RuntimeManager>(test::test_program("fake_browser"), m_timings);
    auto const terminated = m_home.root() / "terminated";
    auto const profile = request("a")->user_data_path;
    struct Case {
        char const* name;
        std::vector<std::pair<std::string, std::string>> environment;
        char const* on_term; // what the SIGTERM mark says, or nullptr when none came
    };
    Case const cases[] = {
        { "writes its store after the terminate wait",
            { { "VK_FAKE_BROWSER_COOKIES", profile }, { "VK_FAKE_BROWSER_COOKIES_AFTER_MS", "700" } }, "stored" },
        { "its user answers the question",
            { { "VK_FAKE_BROWSER_EXIT", "0" }, { "VK_FAKE_BROWSER_EXIT_AFTER_MS", "700" } }, nullptr },
        { "never writes: ended at the bound", {}, "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto environment = c.environment;
        environment.emplace_back("VK_FAKE_BROWSER_IGNORE_CLOSE", "1");
        environment.emplace_back("VK_FAKE_BROWSER_ON_TERM", terminated.string());
        auto browser = start_browser("a", Ends::WhenKilled, environment);
        pid_t const pid = browser.pid();
        auto const started = std::chrono::steady_clock::now();
        run([&]() -> asio::awaitable<void> {
            (void)co_await start(request("a"), std::move(browser));
            auto stopped = co_await stop_account(*m_manager, "a", std::nullopt);
            EXPECT_TRUE(stopped) << stopped.error().message;
        }());
        EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << "the wait has no bound";
        EXPECT_TRUE(reaped(pid));
        EXPECT_EQ(fs::exists(terminated), c.on_term != nullptr);
        if (c.on_term) {
            EXPECT_EQ(test::read_text(terminated), c.on_term);
        }
        EXPECT_THAT(group_left_after_kill(pid), IsEmpty());
        fs::remove(terminated);
        fs::remove_all(profile);
        fs::remove(m_home.root() / "a.args");
    }
}

// A stop that waits for a browser holding its quit holds no other account: the snapshot, another
// account's start and stop answer at once, and a second stop of the same account waits for the
// first and answers the same record.
TEST_F(RuntimeManagerTest, StopOfABrowserThatHoldsItsQuitHoldsNoOtherAccount)
{
    m_timings.terminate_wait = 2s;
    m_timings.cookie_write_wait = 4s;
    m_manager = std::make_unique<RuntimeManager>(test::test_program("fake_browser"), m_timings);
    auto held = start_browser("a", Ends::WhenKilled, { { "VK_FAKE_BROWSER_IGNORE_CLOSE", "1" } });
    auto other = start_browser("b");
    pid_t const held_pid = held.pid();
    run([&]() -> asio::awaitable<void> {
        (void)co_await start(request("a"), std::move(held));
        std::optional<Result<AccountRuntimeRecord>> first;
        std::atomic<bool> first_done { false };
        auto stop_first = [&]() -> asio::awaitable<void> {
            first = co_await stop_account(*m_manager, "a", std::nullopt);
            first_done = true;
        };
        asio::co_spawn(co_await asio::this_coro::executor, stop_first(), asio::detached);
        co_await pause(300ms);
        auto const answers_quickly = [](auto started) { return std::chrono::steady_clock::now() - started < 1s; };

        auto started = std::chrono::steady_clock::now();
        auto const state = co_await get_local_runtime_state(*m_manager);
        EXPECT_TRUE(answers_quickly(started)) << "the snapshot waited for the stop";
        EXPECT_THAT(state, ElementsAre(::testing::Field(&AccountRuntimeRecord::status, RuntimeStatus::Running)));

        started = std::chrono::steady_clock::now();
        (void)co_await start(request("b"), std::move(other));
        auto const b_stopped = co_await stop_account(*m_manager, "b", std::nullopt);
        EXPECT_TRUE(answers_quickly(started)) << "another account's start and stop waited for the stop";
        EXPECT_TRUE(b_stopped);

        auto second = co_await stop_account(*m_manager, "a", std::nullopt);
        for (int i = 0; i < 100 && !first_done; ++i)
            co_await pause(100ms);
        EXPECT_TRUE(first_done && *first && second);
        if (!first || !*first || !second)
            co_return;
        EXPECT_EQ(second->status, RuntimeStatus::Stopped);
        EXPECT_EQ(**first, *second);
    }());
    EXPECT_TRUE(reaped(held_pid));
    EXPECT_THAT(group_left_after_kill(held_pid), IsEmpty());
}

// Chromium leaves its profile lock ("<host>-<pid>") when a signal ends it. The stop removes the
// lock of the browser it ended, and no other: one naming another process or another computer may
// belong to a browser that still uses the profile.
TEST_F(RuntimeManagerTest, StopRemovesTheLockItsBrowserLeft)
{
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    struct Case {
        char const* name;
        std::string (*target)(std::string const& host, pid_t pid);
        bool removed;
    };
    Case const cases[] = {
        { "this host, the ended browser", [](auto const& h, pid_t pid) { return h + "-" + std::to_string(pid); },
            true },
        { "this host, another process", [](auto const& h, pid_t) { return h + "-" + std::to_string(::getpid()); },
            false },
        { "another host, the same id", [](auto const&, pid_t pid) { return "other-host-" + std::to_string(pid); },
            false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const r = request("a");
        fs::create_directories(r->user_data_path);
        auto const lock = fs::path(r->user_data_path) / "SingletonLock";
        auto browser = start_browser("a");
        fs::create_symlink(c.target(host, browser.pid()), lock);
        run([&]() -> asio::awaitable<void> {
            (void)co_await start(r, std::move(browser));
            EXPECT_TRUE(co_await stop_account(*m_manager, "a", std::nullopt));
        }());
        EXPECT_EQ(!fs::is_symlink(lock), c.removed);
        fs::remove(lock);
    }
}

TEST_F(RuntimeManagerTest, StopChecksTheWholeLease)
{
    auto browser = start_browser("a");
    pid_t const pid = browser.pid();
    run([&]() -> asio::awaitable<void> {
        (void)co_await start(request("a", 7), std::move(browser));
        LeaseBinding lease { "lease-a", "session-a", "device", 8 };
        auto refused = co_await stop_account(*m_manager, "a", lease);
        EXPECT_FALSE(refused);
        if (refused)
            co_return;
        EXPECT_EQ(refused.error().kind, ErrorKind::StopFailed);
        EXPECT_EQ(refused.error().message, "failed to stop browser: runtime lease does not match active session");
        EXPECT_TRUE(core::is_process_alive(pid));
        EXPECT_EQ(co_await await_status("a", RuntimeStatus::Running), RuntimeStatus::Running);

        lease.fencing_token = 7;
        auto stopped = co_await stop_account(*m_manager, "a", lease);
        EXPECT_TRUE(stopped) << stopped.error().message;
        if (!stopped)
            co_return;
        EXPECT_EQ(stopped->status, RuntimeStatus::Stopped);

        auto unknown = co_await stop_account(*m_manager, "nobody", std::nullopt);
        EXPECT_FALSE(unknown);
        if (unknown)
            co_return;
        EXPECT_EQ(unknown.error().kind, ErrorKind::NotRunning);
        EXPECT_EQ(unknown.error().message, "account is not running locally");
    }());
    EXPECT_THAT(group_left_after_kill(pid), IsEmpty());
}

TEST_F(RuntimeManagerTest, BrowserThatEndsByItselfShowsExitedAndCannotBeRenewed)
{
    auto browser = start_browser("a", Ends::ByItself);
    pid_t const pid = browser.pid();
    run([&]() -> asio::awaitable<void> {
        auto const request = this->request("a");
        (void)co_await start(request, std::move(browser));
        EXPECT_EQ(co_await await_status("a", RuntimeStatus::Exited), RuntimeStatus::Exited);
        EXPECT_TRUE(reaped(pid));

        auto renewed = co_await renew_account_lease(*m_manager, "a", request->lease);
        EXPECT_FALSE(renewed);
        if (renewed)
            co_return;
        EXPECT_EQ(renewed.error().kind, ErrorKind::LaunchFailed);
        EXPECT_EQ(renewed.error().message, "failed to launch browser: runtime lease does not match active session");
        EXPECT_EQ(error_code(renewed.error().kind), "BROWSER_LAUNCH_FAILED");

        auto unknown = co_await renew_account_lease(*m_manager, "nobody", request->lease);
        EXPECT_FALSE(unknown);
        if (unknown)
            co_return;
        EXPECT_EQ(unknown.error().kind, ErrorKind::NotRunning);

        // The snapshot that saw the exit ended the helpers while their leader was still unreaped;
        // stopping the exited runtime then signals nothing.
        EXPECT_THAT(group_left_after_kill(pid), IsEmpty());
        auto stopped = co_await stop_account(*m_manager, "a", request->lease);
        EXPECT_TRUE(stopped);
    }());
}

TEST_F(RuntimeManagerTest, RenewNeedsTheSameLeaseOfARunningRuntime)
{
    run([&]() -> asio::awaitable<void> {
        auto const request = this->request("a");
        (void)co_await start(request, start_browser("a"));
        EXPECT_TRUE(co_await renew_account_lease(*m_manager, "a", request->lease));
        for (auto const& other : { LeaseBinding { "x", "session-a", "device", 7 },
                 LeaseBinding { "lease-a", "x", "device", 7 }, LeaseBinding { "lease-a", "session-a", "x", 7 },
                 LeaseBinding { "lease-a", "session-a", "device", 0 } }) {
            auto refused = co_await renew_account_lease(*m_manager, "a", other);
            EXPECT_FALSE(refused);
            if (refused)
                co_return;
            EXPECT_EQ(refused.error().kind, ErrorKind::LaunchFailed);
        }
        EXPECT_TRUE(co_await stop_account(*m_manager, "a", std::nullopt));
    }());
}

TEST_F(RuntimeManagerTest, ExitedDisposableRuntimeLosesItsFolderAtTheSnapshot)
{
    auto request = std::make_shared<StartAccountRequest>(*this->request("a"));
    auto const folder = m_home.root() / "accounts" / "a" / "ephemeral-sessions" / "session-a";
    request->user_data_mode = UserDataMode::Ephemeral;
    request->user_data_path = (folder / "user-data").string();
    request->cache_path = (folder / "cache").string();
    ASSERT_TRUE(create_ephemeral_session_dir(*request));
    auto browser = start_browser("a", Ends::ByItself);
    ASSERT_TRUE(record_ephemeral_browser(*request, static_cast<std::uint32_t>(browser.pid())));
    run([&]() -> asio::awaitable<void> {
        (void)co_await start(request, std::move(browser));
        EXPECT_EQ(co_await await_status("a", RuntimeStatus::Exited), RuntimeStatus::Exited);
        EXPECT_FALSE(fs::exists(folder));
    }());
}

TEST_F(ShortLeaseTest, ExpiredLeaseEndsTheBrowser)
{
    // The watcher ends the browser as a stop does: asked to quit first.
    auto const closed = m_home.root() / "closed";
    auto browser = start_browser("a", Ends::WhenKilled, { { "VK_FAKE_BROWSER_ON_CLOSE", closed.string() } });
    pid_t const pid = browser.pid();
    run([&]() -> asio::awaitable<void> {
        auto const request = this->request("a");
        auto const started = std::chrono::steady_clock::now();
        (void)co_await start(request, std::move(browser));
        EXPECT_EQ(co_await await_status("a", RuntimeStatus::Exited), RuntimeStatus::Exited);
        // Never before the deadline.
        EXPECT_GE(std::chrono::steady_clock::now() - started, m_timings.lease_window);
        EXPECT_TRUE(reaped(pid));
        EXPECT_TRUE(fs::exists(closed));
        EXPECT_THAT(group_left_after_kill(pid), IsEmpty());
    }());
}

TEST_F(ShortLeaseTest, WatcherLeavesARuntimeStartedAgainToItsOwnWatcher)
{
    run([&]() -> asio::awaitable<void> {
        auto first = request("a");
        (void)co_await start(first, start_browser("a1"));
        EXPECT_TRUE(co_await stop_account(*m_manager, "a", std::nullopt));
        // Started again under another lease session: the first watcher must not end it.
        auto second = request("a");
        second->lease.session_id = "session-2";
        (void)co_await start(second, start_browser("a2"));
        for (int i = 0; i < 5; ++i) {
            co_await pause(200ms);
            EXPECT_TRUE(co_await renew_account_lease(*m_manager, "a", second->lease));
        }
        EXPECT_EQ(co_await await_status("a", RuntimeStatus::Running), RuntimeStatus::Running);
        EXPECT_TRUE(co_await stop_account(*m_manager, "a", std::nullopt));
    }());
}

TEST_F(RuntimeManagerTest, ExitEndsEveryDisposableSession)
{
    auto const sessions = m_home.root() / "ephemeral-sessions";
    std::vector<pid_t> pids;
    std::vector<fs::path> folders;
    run([&]() -> asio::awaitable<void> {
        for (std::string const id : { "s1", "s2" }) {
            auto request = std::make_shared<StartAccountRequest>();
            request->user_data_mode = UserDataMode::Ephemeral;
            request->lease.session_id = id;
            request->user_data_path = (sessions / id / "user-data").string();
            request->cache_path = (sessions / id / "cache").string();
            EXPECT_TRUE(create_ephemeral_session_dir(*request));
            folders.push_back(sessions / id);
            auto child = start_browser(id);
            pids.push_back(child.pid());
            auto map = co_await m_manager->ephemeral_sessions()->write();
            map->insert_or_assign(
                id, EphemeralSession { .child = std::move(child), .session_id = id, .request = request });
        }
        auto gate = co_await m_manager->operation_gate().acquire_exclusive();
        co_await end_ephemeral_sessions(*m_manager);
        EXPECT_TRUE((co_await m_manager->ephemeral_sessions()->read())->empty());
    }());
    for (std::size_t i = 0; i < pids.size(); ++i) {
        EXPECT_TRUE(reaped(pids[i]));
        EXPECT_THAT(group_left_after_kill(pids[i]), IsEmpty());
        EXPECT_FALSE(fs::exists(folders[i]));
    }
}

TEST(ProfileMarks, MarkReleaseAndAsk)
{
    RuntimeManager manager(std::nullopt);
    EXPECT_FALSE(is_profile_active(manager, "a"));
    EXPECT_TRUE(mark_profile_active(manager, "a"));
    EXPECT_FALSE(mark_profile_active(manager, "a"));
    EXPECT_TRUE(is_profile_active(manager, "a"));
    release_profile_mark(manager.active_profiles(), "a");
    EXPECT_FALSE(is_profile_active(manager, "a"));
    EXPECT_TRUE(mark_profile_active(manager, "a"));
}
