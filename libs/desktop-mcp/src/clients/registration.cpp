/*
 * Connects outside clients to the running gateway and takes them away again. A connect picks a
 * token for the client, hands it to Codex through its config file or to Claude Code through its
 * command-line program, then stores the link; a revoke drops the link first and cleans up outside
 * afterwards. Both hold the state's changeLock from start to end, work on a private copy of the
 * config, and write the connection file before the copy replaces the config in memory. So a failed
 * write leaves the running gateway as it was.
 */
#include <vk/mcp/clients.hpp>

#include "clients/claude_cli.hpp"

#include <vk/core/uuid.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include "refusal.hpp"

namespace vk::mcp {

namespace texts {
inline constexpr std::string_view unsupported_client = "不支持的客户端";
// register_claude picks one of the next three texts from how the add run ended.
inline constexpr std::string_view claude_timed_out = "Claude Code 配置超时，请重试";
inline constexpr std::string_view claude_not_run = "无法运行 Claude Code，请检查安装";
inline constexpr std::string_view claude_failed = "Claude Code 未能保存 MCP 配置，请检查安装版本和用户配置权限后重试";
inline constexpr std::string_view identity_changed = "登录状态已变化，请重新连接";
inline constexpr std::string_view links_unsaved = "无法保存 MCP 连接配置";
inline constexpr std::string_view revoke_unsaved = "无法保存撤销状态";
} // namespace texts

namespace {

using detail::Refusal;
using detail::refuse;

// Names outside this list are refused before any lock is taken. Only "codex" and "claude" have
// something registered outside; "other" and "api" get a link and a snippet for the user to apply.
constexpr std::array<std::string_view, 4> client_names { "codex", "claude", "other", "api" };

bool is_client_name(std::string_view client)
{
    return std::ranges::find(client_names, client) != client_names.end();
}

// Copies the value, so the result does not depend on the environment block afterwards. An unset
// variable gives nullopt while an empty one gives an empty string; codex_config_path treats both
// as absent.
std::optional<std::string> env(char const* name)
{
    char const* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// Two fresh version-4 UUIDs as 64 hexadecimal digits; nothing parses it, it is compared whole.
std::optional<std::string> new_link_token()
{
    std::string token;
    for (int i = 0; i < 2; ++i) {
        auto uuid = core::new_uuid_v4();
        if (!uuid)
            return std::nullopt;
        auto text = uuid->to_string();
        // Each UUID text has 36 characters; without its four hyphens 32 remain, so two of them
        // make 64.
        std::erase(text, '-');
        token += text;
    }
    return token;
}

// The copy is made while the shared lock is held. Callers can then edit it and wait on slow work
// without blocking readers of the live config.
Config copy_config(GatewayState const& state)
{
    std::shared_lock lock(state.configLock);
    return state.config;
}

// Both callers hold changeLock from copy_config up to this call, otherwise a change made in
// between would be overwritten. The exclusive lock lasts only for the move.
void replace_config(GatewayState& state, Config config)
{
    std::unique_lock lock(state.configLock);
    state.config = std::move(config);
}

// Name and scope must match those in claude_add_arguments, or the removal would look for a
// different entry from the one added.
std::vector<std::string> claude_remove_arguments()
{
    return { "mcp", "remove", std::string(server_name), "--scope", "user" };
}

// The header argument carries the token; the vector goes to the child as it is and is never logged.
// While the run lasts, other local users can read it in the process table (at most 15 s).
std::vector<std::string> claude_add_arguments(std::string const& url, std::string const& token)
{
    return { "mcp", "add", "--scope", "user", "--header", "Authorization: Bearer " + token, "--transport", "http",
        std::string(server_name), url };
}

// `options` is a reference, so the caller has to keep it alive until this coroutine finishes;
// connect_client does so by awaiting it at once. The url and token are held by value in the
// coroutine frame.
asio::awaitable<std::expected<void, std::string>> register_claude(
    std::string url, std::string token, RegistrationOptions const& options)
{
    auto program = find_claude_executable(options.environment);
    if (!program)
        co_return std::unexpected(program.error());
    // A hanging or failing removal costs its limit and no more: the add decides.
    (void)co_await detail::run_claude(
        *program, claude_remove_arguments(), options.claude.remove_before_add, options.environment);
    auto const added = co_await detail::run_claude(
        *program, claude_add_arguments(url, token), options.claude.add, options.environment);
    switch (added) {
    case detail::RunEnd::Succeeded:
        co_return std::expected<void, std::string> {};
    case detail::RunEnd::TimedOut:
        co_return refuse(texts::claude_timed_out);
    case detail::RunEnd::NotRun:
        co_return refuse(texts::claude_not_run);
    case detail::RunEnd::Failed:
        break;
    }
    co_return refuse(texts::claude_failed);
}

// Builds the reply of a successful connect. For "codex" and "claude" the token is already in
// place, so it is left out and the reply only says that the client is connected.
core::ordered_json snippet(std::string_view client, std::string const& endpoint, std::string const& token)
{
    std::string const authorization = "Bearer " + token;
    if (client == "other") {
        core::json server { { "type", "http" }, { "url", endpoint },
            { "headers", { { "Authorization", authorization } } } };
        return core::ordered_json(core::json { { "mcpServers", { { std::string(server_name), std::move(server) } } } });
    }
    if (client == "api") {
        // Relies on the endpoint ending in "/mcp", as connect_client builds it: an endpoint ending
        // in ":8080/mcp" gives a base ending in ":8080/api/v1".
        std::string base = endpoint.substr(0, endpoint.size() - std::string_view("/mcp").size()) + "/api/v1";
        return core::ordered_json(
            core::json { { "baseUrl", std::move(base) }, { "headers", { { "Authorization", authorization } } } });
    }
    return core::ordered_json { { "connected", true } };
}

// Returns the state, or null with the reason in `failure`: the text the slot holds, or
// start_failed when its pointer is empty. The raw pointer does not own the state, so the slot must
// keep it alive while the calling coroutine runs.
GatewayState* running(McpServiceSlot const& slot, std::string& failure)
{
    if (auto const* text = std::get_if<std::string>(&slot)) {
        failure = *text;
        return nullptr;
    }
    auto const& state = std::get<std::shared_ptr<GatewayState>>(slot);
    if (!state)
        failure = std::string(texts::start_failed);
    return state.get();
}

} // namespace

ClientEnvironment ClientEnvironment::from_process()
{
    // The values fill the members by position, so their order must follow the declaration.
    return ClientEnvironment { env("CODEX_HOME"), env("HOME"), env("PATH") };
}

asio::awaitable<CommandReply> connect_client(
    GatewayState& state, core::Runtime& runtime, std::string client, RegistrationOptions options)
{
    if (!is_client_name(client))
        co_return refuse(texts::unsupported_client);
    // Kept to the end of the coroutine. Without it, two changes could start from the same copy of
    // the config and the later one would undo the earlier.
    auto const change = co_await state.changeLock.acquire();

    auto const identity = current_identity(state);
    if (!identity)
        co_return std::unexpected(identity.error());
    Config config = copy_config(state);
    std::string const endpoint = "http://127.0.0.1:" + std::to_string(config.port) + "/mcp";

    // The same client under the same identity keeps its token, so registrations made with it stay good.
    std::optional<std::string> token;
    if (auto const found = config.links.find(client); found != config.links.end()) {
        auto const& link = found->second;
        // A link of another identity, with unopened_token set or with an empty token is not
        // reused; the client then gets a fresh token, which replaces the old link below.
        if (link.identity == *identity && !link.unopened_token && !link.token.expose().empty())
            token = std::string(link.token.expose());
    }
    if (!token)
        token = new_link_token();
    if (!token)
        co_return refuse(texts::links_unsaved);

    if (client == "codex") {
        // The lambda captures by reference, which holds because the coroutine frame stays alive
        // while it waits here.
        auto written
            = co_await runtime.run_blocking([&] { return write_codex_config(options.environment, endpoint, *token); });
        if (!written)
            co_return std::unexpected(written.error());
    } else if (client == "claude") {
        auto registered = co_await register_claude(endpoint, *token, options);
        if (!registered)
            co_return std::unexpected(registered.error());
    }

    // The registration above can take seconds, and the identity may change meanwhile. It is read
    // again so that a link is not stored under an identity that is no longer current.
    auto const still = current_identity(state);
    if (!still)
        co_return std::unexpected(still.error());
    if (*still != *identity)
        co_return refuse(texts::identity_changed);

    // Adds the link or overwrites the client's former one, in the copy only; the live config
    // changes after the file is written.
    config.links[client] = Link { core::Secret(*token), *identity, std::nullopt };
    auto saved = co_await runtime.run_blocking([&] { return write_connection_file(config, state.configPath); });
    if (!saved)
        co_return refuse(texts::links_unsaved);
    replace_config(state, std::move(config));
    co_return snippet(client, endpoint, *token);
}

asio::awaitable<CommandReply> revoke_client(
    GatewayState& state, core::Runtime& runtime, std::string client, RegistrationOptions options)
{
    if (!is_client_name(client))
        co_return refuse(texts::unsupported_client);
    auto const change = co_await state.changeLock.acquire();

    Config config = copy_config(state);
    // Erasing a client that has no link does nothing, so a repeated revoke runs through the same
    // steps and still replies with null.
    config.links.erase(client);
    auto saved = co_await runtime.run_blocking([&] { return write_connection_file(config, state.configPath); });
    if (!saved)
        co_return refuse(texts::revoke_unsaved);
    // Must come before the tokens are collected below, so that the revoked link no longer counts
    // as a holder.
    replace_config(state, std::move(config));

    // Calls made with a token no link holds any more end now; a token another client's link
    // still holds keeps its calls.
    std::unordered_set<std::string> tokens;
    {
        std::shared_lock lock(state.configLock);
        for (auto const& [name, link] : state.config.links)
            tokens.emplace(link.token.expose());
    }
    std::vector<PendingRequest> dropped; // destroyed after the lock: that ends their waiting calls
    {
        std::lock_guard lock(state.pendingLock);
        for (auto it = state.pending.begin(); it != state.pending.end();) {
            if (tokens.contains(std::string(it->second.token.expose()))) {
                ++it;
                continue;
            }
            // Moved out first, because erase destroys the element in the map.
            dropped.push_back(std::move(it->second));
            it = state.pending.erase(it);
        }
    }
    // Done before the outside removal, so the waiting calls end now and not after a slow run of
    // the command-line program.
    dropped.clear();

    // The outside removal never fails the revoke: the link is already gone.
    if (client == "codex") {
        (void)co_await runtime.run_blocking([&] { return remove_codex_config(options.environment); });
    } else if (client == "claude") {
        if (auto program = find_claude_executable(options.environment))
            (void)co_await detail::run_claude(
                *program, claude_remove_arguments(), options.claude.revoke, options.environment);
    }
    co_return core::ordered_json(nullptr);
}

asio::awaitable<CommandReply> mcp_connect(McpServiceSlot const& slot, core::Runtime& runtime, std::string client)
{
    std::string failure;
    auto* state = running(slot, failure);
    if (!state)
        co_return std::unexpected(failure);
    RegistrationOptions options; // named: see connect_client
    co_return co_await connect_client(*state, runtime, std::move(client), std::move(options));
}

asio::awaitable<CommandReply> mcp_revoke(McpServiceSlot const& slot, core::Runtime& runtime, std::string client)
{
    std::string failure;
    auto* state = running(slot, failure);
    if (!state)
        co_return std::unexpected(failure);
    RegistrationOptions options; // named: see connect_client
    co_return co_await revoke_client(*state, runtime, std::move(client), std::move(options));
}

} // namespace vk::mcp
