#include "dispatch/dispatcher.hpp"

#include <cstdio>
#include <exception>
#include <optional>

namespace vk::desktop {

namespace {

// The edge where a task's exceptions stop: nlohmann and std::filesystem throw, and a call must
// still be answered exactly once.
asio::awaitable<void> run_task(std::function<asio::awaitable<Reply>(Invocation&)> body, Invocation invocation)
{
    std::optional<Reply> reply;
    std::string failure;
    try {
        reply = co_await body(invocation);
    } catch (std::exception const& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown exception";
    }
    if (!reply) {
        std::fprintf(stderr, "command %s failed: %s\n", invocation.command.c_str(), failure.c_str());
        reply = plain_rejection("command \"" + invocation.command + "\" failed with an internal error");
    }
    invocation.reply.send(std::move(*reply));
}

} // namespace

Dispatcher::Dispatcher(std::shared_ptr<CommandTable const> table, asio::any_io_executor backend, std::string app_origin)
    : m_table(std::move(table))
    , m_backend(std::move(backend))
    , m_app_origin(std::move(app_origin))
{
}

bool Dispatcher::caller_allowed(Caller const& caller) const
{
    // A subframe or another origin can reach our scheme handler as well; only the UI's own
    // top-level document may act for the user.
    return caller.view == ViewKind::Window && caller.frame == FrameKind::TopLevel
        && caller.window_label == main_window_label && caller.origin == m_app_origin;
}

bool Dispatcher::dispatch_command(Invocation& invocation)
{
    if (!caller_allowed(invocation.caller)) {
        invocation.reply.send(plain_rejection("command \"" + invocation.command
                                              + "\" refused: commands are accepted only from the application's "
                                                "own page in window \"main\""));
        return true;
    }
    Command const* command = m_table->find(invocation.command);
    if (!command)
        return false;
    if (command->run == RunKind::Task) {
        // Nothing keeps the task: it owns the invocation and ends after its reply.
        asio::co_spawn(m_backend, run_task(command->task, std::move(invocation)), asio::detached);
        return true;
    }
    std::optional<Reply> reply;
    try {
        reply = command->sync(invocation);
    } catch (std::exception const& e) {
        std::fprintf(stderr, "command %s failed: %s\n", invocation.command.c_str(), e.what());
    }
    if (!reply)
        reply = plain_rejection("command \"" + invocation.command + "\" failed with an internal error");
    invocation.reply.send(std::move(*reply));
    return true;
}

void Dispatcher::handle(Invocation invocation)
{
    if (!dispatch_command(invocation))
        invocation.reply.send(plain_rejection("command \"" + invocation.command + "\" not found"));
}

} // namespace vk::desktop
