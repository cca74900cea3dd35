/*
 * Drives check_can_leave and finish_exit against a RuntimeManager whose browsers are real child
 * processes running a fake program. The fixture starts those processes and writes them straight
 * into the manager's account and session maps, so a test can set up combinations of status and
 * process state at will. Each test then runs the commands and compares the returned refusal text
 * with the effects: the exiting flag, the calls the shell recorded, and the session processes and
 * folders. The two gate tests run coroutines side by side on one strand and use futures that time
 * out to show who waits for whom.
 */
#include "desktop/exit_commands.hpp"
#include "recording_shell.hpp"

#include <vk/engine/ephemeral.hpp>
#include <vk/test/loopback.hpp>
#include <vk/test/paths.hpp>
#include <vk/test/temp_home.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

namespace vk::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using engine::RuntimeStatus;
using test::RecordingShell;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Calls = std::vector<RecordingShell::Call>;
class ExitSequence : public ::vk::test::LoopbackTest {
protected:
    ExitSequence()
        : m_manager(std::make_unique<engine::RuntimeManager>(::vk::test::test_program("fake_browser")))
    {
    }

    enum class Ends : std::uint8_t { WhenKilled, ByItself };

    // Starts a fake browser and returns once it has shown signs of life: its record file exists,
    // polled every 10 ms for up to 30 s (3000 rounds). With ByItself it also waits for the process
    // to end, so a test never races against a browser that is still shutting down.
    core::Child start_browser(std::string const& name, Ends ends = Ends::WhenKilled)
    {
        core::ProcessOptions options;
        options.program = ::vk::test::test_program("fake_browser");
        options.arguments = { "--user-data-dir=" + name };
        auto const record = m_home.root() / (name + ".args");
        options.environment_additions = { { "VK_FAKE_BROWSER_RECORD", record.string() } };
        if (ends == Ends::ByItself)
            options.environment_additions.emplace_back("VK_FAKE_BROWSER_EXIT", "0");
        auto child = core::spawn(options);
        EXPECT_TRUE(child) << child.error().message;
        for (int i = 0; i < 3000 && !fs::exists(record); ++i)
            ::usleep(10'000);
        // An ended child stays a zombie until its parent reaps it, and kill with signal 0 still
        // succeeds on a zombie. Without the zombie check this loop would run its full 30 s.
        if (ends == Ends::ByItself)
            for (int i = 0; i < 3000 && ::kill(child->pid(), 0) == 0 && !zombie(child->pid()); ++i)
                ::usleep(10'000);
        return std::move(*child);
    }

    static bool zombie(pid_t pid)
    {
        // WNOWAIT leaves the exit status in place, so the Child that owns the process can still
        // reap it. With WNOHANG, waitid also returns 0 when nothing has ended; the zeroed info
        // then keeps si_pid at 0, which is why the pid is compared too.
        siginfo_t info {};
        return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
    }

    enum class Shows : std::uint8_t { Window, Nothing };

    // Puts the account into the map with whatever status the caller names, without checking it
    // against the process. That is how a Running entry with a dead browser comes about. An id
    // already in the map is replaced.
    void add_account(
        std::string const& id, RuntimeStatus status, Ends ends = Ends::WhenKilled, Shows shows = Shows::Window)
    {
        auto request = std::make_shared<engine::StartAccountRequest>();
        request->account_id = id;
        request->headless = shows == Shows::Nothing;
        auto child = start_browser(id, ends);
        // Read the pid before the child is moved into the runtime below.
        auto const pid = static_cast<std::uint32_t>(child.pid());
        engine::AccountRuntime runtime { .request = request, .child = std::move(child), .pid = pid, .status = status };
        // The closure is a temporary that lives until the end of this statement, so its captures
        // stay valid because run finishes the coroutine before returning.
        run([&]() -> asio::awaitable<void> {
            auto map = co_await m_manager->account_runtimes()->write();
            map->insert_or_assign(id, std::move(runtime));
        }());
    }

    // A disposable session with its folder; `browser` may be a child that cannot be asked about.
    fs::path add_session(std::string const& id, core::Child browser, bool valid_folder = true)
    {
        auto request = std::make_shared<engine::StartAccountRequest>();
        request->user_data_mode = engine::UserDataMode::Ephemeral;
        request->lease.session_id = id;
        auto const folder = m_home.root() / "ephemeral-sessions" / id;
        request->user_data_path = (folder / "user-data").string();
        // With valid_folder false the cache path lies outside the session's folder: for "stuck",
        // user data is under ephemeral-sessions/stuck while the cache is elsewhere, directly under
        // the home root. The user data folder is then created by hand, so there is something on
        // disk that can be left behind.
        request->cache_path = (valid_folder ? folder / "cache" : m_home.root() / "elsewhere").string();
        if (valid_folder)
            EXPECT_TRUE(engine::create_ephemeral_session_dir(*request));
        else
            fs::create_directories(folder / "user-data");
        run([&]() -> asio::awaitable<void> {
            auto map = co_await m_manager->ephemeral_sessions()->write();
            map->insert_or_assign(
                id, engine::EphemeralSession { .child = std::move(browser), .session_id = id, .request = request });
        }());
        return folder;
    }

    std::size_t session_count()
    {
        return run([&]() -> asio::awaitable<std::size_t> {
            co_return (co_await m_manager->ephemeral_sessions()->read())->size();
        }());
    }

    ::vk::test::TempHome m_home;
    // Held by pointer so that a test looping over cases can swap in a fresh manager with empty
    // maps.
    std::unique_ptr<engine::RuntimeManager> m_manager;
    RecordingShell m_shell;
    ExitState m_state;
};

TEST_F(ExitSequence, AccountRuntimesStartingOrRunningRefuseBothCommands)
{
    struct Case {
        char const* name;
        RuntimeStatus status;
        Ends ends;
        bool refused;
    };
    // Status alone does not decide: Running refuses with a live browser but lets the exit through
    // once the process has ended.
    Case const cases[] = {
        { "starting", RuntimeStatus::Starting, Ends::WhenKilled, true },
        { "running", RuntimeStatus::Running, Ends::WhenKilled, true },
        { "running, browser gone", RuntimeStatus::Running, Ends::ByItself, false },
        { "exited", RuntimeStatus::Exited, Ends::ByItself, false },
        { "stopped", RuntimeStatus::Stopped, Ends::ByItself, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        m_manager = std::make_unique<engine::RuntimeManager>(::vk::test::test_program("fake_browser"));
        RecordingShell shell;
        // The state outlives each case, and an accepted exit leaves exiting true. Without this
        // reset the "exited" case would pass its check on the value left by the case before it.
        m_state.exiting = false;
        add_account("a", c.status, c.ends);
        auto session = start_browser("s");
        pid_t const session_pid = session.pid();
        auto const folder = add_session("s", std::move(session));

        auto checked = run(check_can_leave(m_shell, *m_manager, m_state));
        auto finished = run(finish_exit(shell, *m_manager, m_state));
        if (c.refused) {
            ASSERT_FALSE(checked);
            ASSERT_FALSE(finished);
            EXPECT_EQ(checked.error(), exit_texts::browsers_running);
            EXPECT_EQ(finished.error(), exit_texts::browsers_running);
            EXPECT_FALSE(m_state.exiting);
            EXPECT_THAT(shell.calls(), IsEmpty());
            // Nothing was touched: the disposable session still runs, in the map, with its folder.
            EXPECT_EQ(session_count(), 1u);
            EXPECT_EQ(::kill(session_pid, 0), 0);
            EXPECT_TRUE(fs::exists(folder));
        } else {
            EXPECT_TRUE(checked);
            EXPECT_TRUE(finished);
            EXPECT_TRUE(m_state.exiting);
            EXPECT_EQ(shell.calls(), Calls { RecordingShell::Quit { 0 } });
            EXPECT_EQ(session_count(), 0u);
            EXPECT_FALSE(fs::exists(folder));
        }
        // After a refused case session "s" is still in the map with a live browser. End it here,
        // because the next case replaces the manager and creates the same id and folder again.
        run(engine::end_ephemeral_sessions(*m_manager));
    }
}

TEST_F(ExitSequence, DisposableSessionsNeverHoldTheExitBack)
{
    auto running = start_browser("running");
    pid_t const running_pid = running.pid();
    auto const running_folder = add_session("running", std::move(running));
    auto const ended_folder = add_session("ended", start_browser("ended", Ends::ByItself));
    // A browser that cannot even be asked about, and a folder that cannot be removed: ignored.
    core::Child unreachable = start_browser("unreachable");
    // Moving the child out leaves an empty handle to store in the session, while kept goes on
    // owning the process until the test ends.
    core::Child kept = std::move(unreachable);
    auto const unreachable_folder = add_session("unreachable", std::move(unreachable));
    auto const stuck_folder = add_session("stuck", start_browser("stuck"), false);

    EXPECT_TRUE(run(check_can_leave(m_shell, *m_manager, m_state)));
    auto finished = run(finish_exit(m_shell, *m_manager, m_state));
    EXPECT_TRUE(finished) << finished.error();
    EXPECT_TRUE(m_state.exiting);
    EXPECT_EQ(m_shell.calls(), Calls { RecordingShell::Quit { 0 } });
    EXPECT_EQ(session_count(), 0u);
    // A result of 0 would mean the browser still runs, and its own pid would mean it had ended but
    // nobody had reaped it; -1 means it is no longer a child of this process.
    EXPECT_EQ(::waitpid(running_pid, nullptr, WNOHANG), -1); // killed and reaped
    EXPECT_FALSE(fs::exists(running_folder));
    EXPECT_FALSE(fs::exists(ended_folder));
    EXPECT_FALSE(fs::exists(unreachable_folder));
    EXPECT_TRUE(fs::exists(stuck_folder));

    // A second finish finds nothing and asks again; harmless.
    EXPECT_TRUE(run(finish_exit(m_shell, *m_manager, m_state)));
    EXPECT_EQ(m_shell.calls(), (Calls { RecordingShell::Quit { 0 }, RecordingShell::Quit { 0 } }));
}

TEST_F(ExitSequence, AStartQueuedBehindTheExitSeesExiting)
{
    EXPECT_FALSE(refuse_start_while_exiting(m_state));
    // A command holds the gate shared; the exit queues exclusively, then a browser start queues.
    auto command = run(m_manager->operation_gate().acquire_shared());
    // Sharing one strand makes the coroutines start in the order they are spawned, so finish_exit
    // is queued at the gate before the start asks for it.
    auto strand = asio::make_strand(executor());
    auto finished = asio::co_spawn(strand, finish_exit(m_shell, *m_manager, m_state), asio::use_future);
    // Named, so that the captures the coroutine reads outlive it.
    auto const queued_start = [&]() -> asio::awaitable<std::optional<std::string_view>> {
        auto gate = co_await m_manager->operation_gate().acquire_shared();
        co_return refuse_start_while_exiting(m_state);
    };
    auto start = asio::co_spawn(strand, queued_start(), asio::use_future);
    // The gate is held only shared at this point, so a second shared request has to wait just
    // because the exclusive one is ahead of it.
    ASSERT_EQ(start.wait_for(300ms), std::future_status::timeout);
    EXPECT_FALSE(m_state.exiting);
    // Dropping the shared hold lets finish_exit in first. It sets exiting before it gives up the
    // gate, so the start that follows gets the exiting text instead of going ahead.
    command = {};
    ASSERT_EQ(finished.wait_for(60s), std::future_status::ready);
    ASSERT_EQ(start.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(finished.get());
    EXPECT_EQ(start.get(), exit_texts::exiting);
}

// A headless browser shows no window: the refusal used to send the user to close one.
TEST_F(ExitSequence, TheRefusalSaysHowToEndWhatRuns)
{
    struct Case {
        char const* name;
        std::vector<Shows> browsers;
        std::string_view refusal;
    };
    // All browsers here are running, so the check refuses in each case and just the text differs,
    // chosen by the headless flag that add_account derives from Shows.
    Case const cases[] = {
        { "a window browser", { Shows::Window }, exit_texts::browsers_running },
        { "a headless browser", { Shows::Nothing }, exit_texts::background_browsers_running },
        { "both", { Shows::Window, Shows::Nothing }, exit_texts::browsers_running_both },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        m_manager = std::make_unique<engine::RuntimeManager>(::vk::test::test_program("fake_browser"));
        for (std::size_t i = 0; i < c.browsers.size(); ++i)
            add_account("a" + std::to_string(i), RuntimeStatus::Running, Ends::WhenKilled, c.browsers[i]);
        auto checked = run(check_can_leave(m_shell, *m_manager, m_state));
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), c.refusal);
    }
}

// The check used to queue for the gate while a transfer held it, and every command made after it
// queued behind the check until the transfer ended, long after the page had cancelled its question.
TEST_F(ExitSequence, ACheckWaitingForATransferHoldsNoPlaceInTheGate)
{
    auto strand = asio::make_strand(executor());
    // Made in place: an entry cannot move.
    std::unique_ptr<TransfersInFlight::Entry> transfer(
        new TransfersInFlight::Entry(m_state.transfers.enter("restore_account_user_data", "a")));
    // The transfer is registered and the gate held before the check is spawned, so the check meets
    // a transfer already under way.
    auto restore = run(m_manager->operation_gate().acquire_shared());
    auto checked = asio::co_spawn(strand, check_can_leave(m_shell, *m_manager, m_state), asio::use_future);
    ASSERT_EQ(checked.wait_for(300ms), std::future_status::timeout);

    auto const later_command = [&]() -> asio::awaitable<bool> {
        auto gate = co_await m_manager->operation_gate().acquire_shared();
        co_return static_cast<bool>(gate);
    };
    auto command = asio::co_spawn(strand, later_command(), asio::use_future);
    // A shared request is granted beside the restore's shared hold unless an exclusive one waits
    // between them. Being ready here therefore shows that the check has not queued.
    ASSERT_EQ(command.wait_for(10s), std::future_status::ready) << "a command waits behind the exit check";
    EXPECT_TRUE(command.get());
    EXPECT_EQ(checked.wait_for(0s), std::future_status::timeout);

    // The transfer ends: the check asks for the gate, and answers once the transfer's hold is gone.
    restore = {};
    // Destroying the entry now ends the transfer; left to the end of the scope, it would still be
    // in flight during the wait below.
    transfer.reset();
    ASSERT_EQ(checked.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(checked.get());
}

} // namespace
} // namespace vk::desktop
