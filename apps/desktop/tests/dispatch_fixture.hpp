/*
 * Runs commands through a real Dispatcher without a window, so that a test can compare the reply
 * with an expected one. SetUp builds a Dispatcher over a command table, and call() wraps a name
 * and arguments in an Invocation whose reply handle fulfils a promise, hands it to the dispatcher
 * and blocks on the matching future. Two worker threads run the io_context whose executor the
 * dispatcher gets, so task commands progress while the test thread waits. Reply also gets equality
 * and printing here, for the test macros.
 */
#pragma once

#include "commands/commands.hpp"
#include "dispatch/dispatcher.hpp"
#include "recording_shell.hpp"
#include "desktop/desktop_states.hpp"

#include <vk/bridge/automation_bridge.hpp>
#include <vk/core/async_runtime.hpp>
#include <vk/engine/runtime_manager.hpp>
#include <vk/mcp/commands.hpp>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace vk::desktop::test {

inline constexpr char const* app_origin = "vellumkite://app";

inline Caller main_window() { return Caller { "main", ViewKind::Window }; }

inline std::shared_ptr<ManagedStates> all_states()
{
    auto states = std::make_shared<ManagedStates>();
    states->manage(std::make_shared<UpdateState>());
    states->manage(std::make_shared<ExitState>());
    states->manage(std::make_shared<DownloadState>());
    states->manage(std::shared_ptr<engine::RuntimeManager>(engine::new_runtime_manager("/nonexistent/chrome")));
    // A bridge that was never started: nothing listens and no port file is written.
    states->manage(std::make_shared<bridge::AutomationBridge>(bridge::BridgeOptions {}, "/nonexistent/bridge.json", 0));
    states->manage(std::make_shared<McpServiceSlot>(std::string(mcp::texts::start_failed)));
    // The blocking pool of the commands that do file work there.
    states->manage(std::make_shared<core::Runtime>(1, 1));
    return states;
}

// A backend runtime of two threads, a dispatcher over the given table, and calls that wait for
// their reply under a generous deadline.
class DispatchFixture : public ::testing::Test {
protected:
    void SetUp() override { use_table(build_command_table()); }

    // The threads must be joined before the members go: they run m_io, and destroying a joinable
    // std::thread ends the process. stop() makes run() return even if a task is still suspended,
    // so a test may end with work pending.
    void TearDown() override
    {
        m_work.reset();
        m_io.stop();
        for (auto& thread : m_threads)
            thread.join();
    }

    // Replaces any earlier dispatcher; a derived fixture calls this from its own SetUp to install
    // another table.
    void use_table(std::shared_ptr<CommandTable const> table)
    {
        m_dispatcher.emplace(std::move(table), m_io.get_executor());
    }

    // The handle keeps a reference to the promise, so the promise has to live until the reply is
    // in. A second reply would make set_value throw.
    Invocation invocation(std::string name, Arguments arguments, std::promise<Reply>& promise,
                          Caller caller = main_window())
    {
        Invocation call;
        call.command = std::move(name);
        call.arguments = std::move(arguments);
        call.caller = std::move(caller);
        call.app = m_app;
        call.states = m_states;
        call.reply = ReplyHandle([&promise](Reply reply) { promise.set_value(std::move(reply)); });
        return call;
    }

    // Dispatches through the shell's entry and waits for the one reply.
    Reply call(std::string name, Arguments arguments = core::json::object(), Caller caller = main_window())
    {
        std::promise<Reply> promise;
        auto reply = promise.get_future();
        m_dispatcher->handle(invocation(std::move(name), std::move(arguments), promise, std::move(caller)));
        // On a timeout the caller gets a reply that matches no expected value, so the test fails
        // with a readable text and does not hang.
        if (reply.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            return Reply { ReplyKind::Rejection, "\"<no reply>\"" };
        return reply.get();
    }

    boost::asio::io_context m_io;
    // Keeps run() from returning while nothing is queued. It is declared before m_threads because
    // members are initialised in order and the threads start at once.
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_work {
        m_io.get_executor()
    };
    std::vector<std::thread> m_threads = [this] {
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([this] { m_io.run(); });
        return threads;
    }();
    std::shared_ptr<RecordingShell> m_shell = std::make_shared<RecordingShell>();
    std::shared_ptr<AppHandle const> m_app = std::make_shared<AppHandle>(AppHandle { {}, {}, {}, m_shell });
    std::shared_ptr<ManagedStates> m_states = all_states();
    std::optional<Dispatcher> m_dispatcher;
};

inline Reply rejected(std::string const& text) { return plain_rejection(text); }

} // namespace vk::desktop::test

namespace vk::desktop {
// Defined in the namespace of Reply, since argument-dependent lookup is how GoogleTest finds it
// and PrintTo.
inline bool operator==(Reply const& a, Reply const& b) { return a.kind == b.kind && a.json == b.json; }
inline void PrintTo(Reply const& reply, std::ostream* out)
{
    *out << (reply.kind == ReplyKind::Success ? "success " : "rejection ") << reply.json;
}
} // namespace vk::desktop
