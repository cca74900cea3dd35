/*
 * Takes a call from its command name to its one reply. A synchronous command is parsed, run and
 * answered before dispatch_command returns; a task command is moved to the backend executor, where
 * the same steps run in a coroutine. Parsing waits until the name is matched, so an unknown
 * command costs no parse. An exception caught on either path is logged and becomes a general
 * rejection.
 */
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
    // Stays empty until the body has returned a reply, which is how the code after the handlers
    // tells failure from success.
    std::optional<Reply> reply;
    std::string failure;
    try {
        parse_arguments(invocation);
        // Both body and invocation live in this coroutine's frame, so they outlast the awaited
        // task, which holds the invocation by reference.
        reply = co_await body(invocation);
    } catch (std::exception const& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown exception";
    }
    // The exception text goes to stderr only; the caller learns just the command name.
    if (!reply) {
        std::fprintf(stderr, "command %s failed: %s\n", invocation.command.c_str(), failure.c_str());
        reply = plain_rejection("command \"" + invocation.command + "\" failed with an internal error");
    }
    invocation.reply.send(std::move(*reply));
}

} // namespace

void parse_arguments(Invocation& invocation)
{
    // Arguments in any other form are left alone, so a second call after parsing does nothing.
    auto* unparsed = std::get_if<UnparsedJson>(&invocation.arguments);
    if (!unparsed)
        return;
    // Empty text is not valid JSON, so it is taken as an object without keys instead of being
    // parsed.
    if (unparsed->text.empty()) {
        invocation.arguments = core::json::object();
    } else if (auto parsed = core::parse_json_members(unparsed->text, max_command_body_bytes)) {
        invocation.too_deep_arguments = std::move(parsed->too_deep);
        invocation.arguments = std::move(parsed->value);
    } else {
        // Copied before the assignment below, which destroys the text that unparsed points to.
        std::vector<std::uint8_t> bytes(unparsed->text.begin(), unparsed->text.end());
        invocation.arguments = RawBody { std::move(bytes), std::move(parsed).error().message };
    }
}

Dispatcher::Dispatcher(std::shared_ptr<CommandTable const> table, asio::any_io_executor backend)
    : m_table(std::move(table))
    , m_backend(std::move(backend))
{
}

bool Dispatcher::dispatch_command(Invocation& invocation)
{
    Command const* command = m_table->find(invocation.command);
    if (!command)
        return false;
    if (command->run == RunKind::Task) {
        // Nothing keeps the task: it owns the invocation and ends after its reply.
        asio::co_spawn(m_backend, run_task(command->task, std::move(invocation)), asio::detached);
        // The invocation has been moved from by now, so the caller must not use or answer it after
        // true.
        return true;
    }
    std::optional<Reply> reply;
    try {
        parse_arguments(invocation);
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
    // False means the invocation was not moved, so its name and reply can still be used here.
    if (!dispatch_command(invocation))
        invocation.reply.send(plain_rejection("command " + quoted_command_name(invocation.command) + " not found"));
}

} // namespace vk::desktop
