#include <vk/mcp/http_api.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

namespace vk::mcp {

namespace {

std::vector<std::string_view> split(std::string_view path)
{
    std::vector<std::string_view> segments;
    for (;;) {
        auto const slash = path.find('/');
        segments.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos)
            return segments;
        path.remove_prefix(slash + 1);
    }
}

// An unsigned decimal that fits 64 bits, with at most one leading "+".
std::optional<std::uint64_t> read_unsigned(std::string_view text)
{
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t value = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc {} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

constexpr std::array<std::string_view, 18> page_actions { "click", "double_click", "right_click", "hover", "focus",
    "drag", "fill", "type_text", "press_key", "set_checked", "select_option", "scroll", "click_at", "wheel", "navigate",
    "open_new_tab", "upload", "wait_for" };
constexpr std::array<std::string_view, 5> tab_operations { "back", "close", "select", "reload", "forward" };

ApiRoute route(std::string_view method, std::string_view tool, core::json arguments = core::json::object())
{
    return ApiRoute { method, tool, std::move(arguments) };
}

} // namespace

std::optional<ApiRoute> resolve_browser_route(
    std::string_view id_name, std::string_view id, std::span<std::string_view const> rest)
{
    core::json arguments { { std::string(id_name), std::string(id) } };
    auto with = [&](std::initializer_list<std::pair<char const*, core::json>> added) {
        core::json all = arguments;
        for (auto const& [key, value] : added)
            all[key] = value;
        return all;
    };
    if (rest.size() == 1) {
        auto const name = rest[0];
        if (name == "snapshot")
            return route("GET", "browser_snapshot", arguments);
        if (name == "screenshot")
            return route("GET", "browser_screenshot", arguments);
        if (name == "locator")
            return route("GET", "get_element_locator", arguments);
        if (name == "tabs")
            return route("GET", "browser_tabs", with({ { "action", "list" } }));
        if (name == "dialog")
            return route("GET", "browser_dialog", with({ { "action", "inspect" } }));
        if (name == "downloads")
            return route("GET", "browser_downloads", with({ { "action", "list" } }));
        std::string action(name);
        std::ranges::replace(action, '-', '_');
        if (std::ranges::find(page_actions, action) == page_actions.end())
            return std::nullopt;
        return route("POST", "browser_action", with({ { "action", action } }));
    }
    if (rest.size() == 2) {
        if (rest[0] == "downloads") {
            auto const download = read_unsigned(rest[1]);
            if (!download)
                return std::nullopt;
            return route("GET", "browser_downloads", with({ { "downloadId", *download }, { "action", "get" } }));
        }
        if (rest[0] == "dialog" && (rest[1] == "accept" || rest[1] == "dismiss"))
            return route("POST", "browser_dialog", with({ { "action", std::string(rest[1]) } }));
        return std::nullopt;
    }
    if (rest.size() == 3) {
        if (rest[0] == "downloads" && rest[2] == "wait") {
            auto const download = read_unsigned(rest[1]);
            if (!download)
                return std::nullopt;
            return route("POST", "browser_downloads", with({ { "downloadId", *download }, { "action", "wait" } }));
        }
        if (rest[0] == "tabs" && std::ranges::find(tab_operations, rest[2]) != tab_operations.end()) {
            auto const tab = read_unsigned(rest[1]);
            if (!tab)
                return std::nullopt;
            return route("POST", "browser_tabs", with({ { "tabId", *tab }, { "action", std::string(rest[2]) } }));
        }
    }
    return std::nullopt;
}

std::optional<ApiRoute> resolve_api_route(std::string_view path, std::string_view method)
{
    auto const s = split(path);
    auto const id = [](std::string_view name, std::string_view value) {
        return core::json { { std::string(name), std::string(value) } };
    };
    switch (s.size()) {
    case 1:
        if (s[0] == "accounts")
            return route("GET", "list_accounts");
        if (s[0] == "sessions")
            return method == "POST" ? route("POST", "start_browser_session") : route("GET", "list_browser_sessions");
        if (s[0] == "contents")
            return method == "POST" ? route("POST", "create_content") : route("GET", "search_contents");
        if (s[0] == "media")
            return route("POST", "upload_media");
        return std::nullopt;
    case 2:
        if (s[0] == "sessions")
            return route("DELETE", "stop_browser_session", id("sessionId", s[1]));
        if (s[0] == "contents")
            return method == "PATCH" ? route("PATCH", "update_content", id("contentId", s[1]))
                                     : route("GET", "get_content", id("contentId", s[1]));
        if (s[0] == "automation" && s[1] == "schema")
            return route("GET", "get_automation_schema");
        if (s[0] == "automation" && s[1] == "scripts")
            return route("POST", "create_automation_script");
        if (s[0] == "automation" && s[1] == "runs")
            return route("GET", "list_automation_runs");
        return std::nullopt;
    case 3:
        if (s[0] == "accounts" && s[2] == "start")
            return route("POST", "start_account", id("accountId", s[1]));
        if (s[0] == "accounts" && s[2] == "stop")
            return route("POST", "stop_account", id("accountId", s[1]));
        if (s[0] == "sessions" && s[2] == "stop")
            return route("POST", "stop_browser_session", id("sessionId", s[1]));
        if (s[0] == "contents" && (s[2] == "copy" || s[2] == "archive" || s[2] == "restore")) {
            auto const found = s[2] == "copy" ? "copy_content"
                : s[2] == "archive"           ? "archive_content"
                                              : "restore_content";
            return route("POST", found, id("contentId", s[1]));
        }
        if (s[0] == "automation" && s[1] == "scripts") {
            // "validate" is never a script id.
            if (s[2] == "validate")
                return route("POST", "validate_automation_script");
            return method == "PATCH" ? route("PATCH", "update_automation_script", id("scriptId", s[2]))
                                     : route("GET", "get_automation_script", id("scriptId", s[2]));
        }
        if (s[0] == "automation" && s[1] == "runs")
            return route("GET", "get_automation_run", id("runId", s[2]));
        return std::nullopt;
    default:
        break;
    }
    if (s.size() == 4 && s[0] == "automation" && s[1] == "scripts" && s[3] == "runs")
        return route("POST", "run_automation_script", id("scriptId", s[2]));
    if (s.size() >= 4 && s.size() <= 6 && s[2] == "browser" && (s[0] == "accounts" || s[0] == "sessions")) {
        auto const rest = std::span(s).subspan(3);
        return resolve_browser_route(s[0] == "accounts" ? "accountId" : "sessionId", s[1], rest);
    }
    return std::nullopt;
}

std::string_view allowed_methods(std::string_view path, ApiRoute const& route)
{
    if (path == "sessions" || path == "contents")
        return "GET, POST";
    if (path.starts_with("contents/") && std::ranges::count(path, '/') == 1)
        return "GET, PATCH";
    if (route.tool == "get_automation_script" || route.tool == "update_automation_script")
        return "GET, PATCH";
    return route.method;
}

} // namespace vk::mcp
