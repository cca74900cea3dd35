// The desktop shell's own commands. Every failure of theirs is a plain text.

#include "commands/commands.hpp"
#include "commands/signatures.hpp"

namespace vk::desktop {

namespace {

using PlainResult = std::expected<void, std::string>;
// The error is a bare string, not a CommandError with a code; T is what a successful call would
// carry.
template<typename T>
using PlainValue = std::expected<T, std::string>;

PlainValue<core::ordered_json> desktop_update_info(AppHandle const&) { return std::unexpected(not_available("desktop_update_info")); }

// Its parameters have no names because nothing reads them. Being a coroutine, it gives its refusal
// when the task is awaited, not when the function is called.
asio::awaitable<PlainResult> download_desktop_update(AppHandle const&, UpdateState&, std::string)
{
    co_return std::unexpected(not_available("download_desktop_update"));
}

asio::awaitable<PlainResult> install_desktop_update(AppHandle const&, UpdateState&, engine::RuntimeManager&, std::string)
{
    co_return std::unexpected(not_available("install_desktop_update"));
}

asio::awaitable<PlainResult> open_desktop_installer() { co_return std::unexpected(not_available("open_desktop_installer")); }

asio::awaitable<PlainResult> open_external_url(std::string)
{
    co_return std::unexpected(not_available("open_external_url"));
}

// An ordinary function, so its refusal is ready on return, whereas `open_external_url` delivers
// the same kind of text through a task.
PlainResult open_platform_authorization(std::string) { return std::unexpected(not_available("open_platform_authorization")); }

// Answers with an error rather than a value, so a caller that checks the result does not take it
// as leave to exit.
asio::awaitable<PlainResult> check_desktop_can_leave(engine::RuntimeManager&)
{
    co_return std::unexpected(not_available("check_desktop_can_leave"));
}

// Fails without touching ExitState: `exiting` keeps its value and browser starts are not blocked
// by this call.
asio::awaitable<PlainResult> finish_desktop_exit(AppHandle const&, engine::RuntimeManager&, ExitState&)
{
    co_return std::unexpected(not_available("finish_desktop_exit"));
}

// The result type has room for three outcomes: an error text, an empty optional and a string. This
// body yields just the first and opens no dialog.
asio::awaitable<PlainValue<std::optional<std::string>>> choose_download_destination(WindowHandle, DownloadState&,
                                                                                    std::string)
{
    co_return std::unexpected(not_available("choose_download_destination"));
}

// Refuses before looking at the token or the URL, so no reservation in DownloadState changes.
PlainResult register_download_destination(DownloadState&, std::string, std::string)
{
    return std::unexpected(not_available("register_download_destination"));
}

// Always null: an unknown token is as good as a forgotten one.
void release_download_destination(DownloadState& downloads, std::string token) { downloads.forget_download(token); }

} // namespace

// An ordered object keeps "status" ahead of "service" in the written reply.
core::ordered_json to_json(HealthStatus const& health)
{
    return { { "status", health.status }, { "service", health.service } };
}

// Returns the default field values of HealthStatus and inspects no state, so an answer shows that
// commands are being dispatched, not that any subsystem works.
HealthStatus health() { return HealthStatus {}; }

// Bodies that return an awaitable go through `task_command`, the others through `sync_command`.
// Changing a body from one kind to the other means changing its row here and its signature too.
void register_shell_commands(CommandTable& table)
{
    namespace sig = signatures;
    // The name is written here as well as in the signature, so a rename has to touch both.
    table.add(sync_command("health", &health, sig::health()));
    table.add(sync_command("desktop_update_info", &desktop_update_info, sig::desktop_update_info()));
    table.add(task_command("download_desktop_update", &download_desktop_update, sig::download_desktop_update()));
    table.add(task_command("install_desktop_update", &install_desktop_update, sig::install_desktop_update()));
    table.add(task_command("open_desktop_installer", &open_desktop_installer, sig::open_desktop_installer()));
    table.add(task_command("open_external_url", &open_external_url, sig::open_external_url()));
    table.add(sync_command("open_platform_authorization", &open_platform_authorization,
                           sig::open_platform_authorization()));
    table.add(task_command("check_desktop_can_leave", &check_desktop_can_leave, sig::check_desktop_can_leave()));
    table.add(task_command("finish_desktop_exit", &finish_desktop_exit, sig::finish_desktop_exit()));
    table.add(task_command("choose_download_destination", &choose_download_destination,
                           sig::choose_download_destination()));
    table.add(sync_command("register_download_destination", &register_download_destination,
                           sig::register_download_destination()));
    table.add(sync_command("release_download_destination", &release_download_destination,
                           sig::release_download_destination()));
}

} // namespace vk::desktop
