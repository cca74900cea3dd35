/*
 * Checks a URL and hands it to xdg-open as a child process. The opener gets the parsed URL's href,
 * not the caller's text. open_external_link waits for the opener and reports a bad exit, while
 * open_authorization_page reports only whether it started. A child that outlives either call moves
 * into a detached reap.
 */
#include "desktop/links.hpp"
#include "dispatch/text_result.hpp"

#include <vk/core/async_timeout.hpp>

#include <boost/asio/detached.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <exception>
#include <utility>

namespace vk::desktop {

namespace {

// Works on bytes, so a C1 character is a pair: 0xC2 0x85 is refused, while 0xC2 0xA0 (no-break
// space) passes. In valid UTF-8 the byte after 0xC2 is at least 0x80, so testing the upper bound
// is enough.
bool has_control_character(std::string_view text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto const byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7f)
            return true;
        // U+0080..U+009F are 0xC2 0x80..0x9F in UTF-8.
        if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f)
            return true;
    }
    return false;
}

core::Result<core::Child> start_opener(std::string const& url)
{
    char const* path = std::getenv("PATH");
    // getenv returns null when PATH is unset, and a string_view must not be built from null.
    auto opener = find_opener(path ? path : "");
    if (!opener)
        return core::fail(core::ErrorKind::NotFound, "xdg-open is not on PATH");
    core::ProcessOptions options;
    options.program = *opener;
    options.arguments = { url };
    options.standard_output = core::StdioMode::Inherit;
    options.standard_error = core::StdioMode::Inherit;
    return core::spawn(options);
}

// Owns the child until it ends, so it is reaped and not killed with its owner.
asio::awaitable<void> reap(core::Child child)
{
    auto executor = co_await asio::this_coro::executor;
    (void)co_await child.wait(executor);
}

asio::awaitable<TextResult<>> start_and_wait(core::Runtime& runtime, std::string url)
{
    // posix_spawn may block on a loaded machine; the io threads must not.
    auto child = co_await runtime.run_blocking([&url] { return start_opener(url); });
    if (!child)
        co_return refuse(link_texts::browser_failed);
    auto executor = co_await asio::this_coro::executor;
    auto status = co_await core::with_timeout(child->wait(executor), link_limits::opener_patience);
    // A timeout is the one error that counts as opened. The child still runs and would be killed
    // on leaving this coroutine, so it moves to a detached reap first.
    if (!status && status.error().kind == core::ErrorKind::Timeout) {
        asio::co_spawn(runtime.executor(), reap(std::move(*child)), asio::detached);
        co_return TextResult<> {};
    }
    if (!status || !status->success())
        co_return refuse(link_texts::browser_failed);
    co_return TextResult<> {};
}

} // namespace

std::span<AuthorizationPage const> allowed_authorization_pages()
{
    static constexpr std::array pages {
        AuthorizationPage { VK_INSTAGRAM_AUTH_HOST, "/oauth/authorize" },
        AuthorizationPage { VK_TIKTOK_AUTH_HOST, "/v2/auth/authorize/" },
    };
    return pages;
}

std::string desktop_download_page()
{
    return std::string("https://") + VK_PLATFORM_HOST + "/downloads/linux-x64/latest";
}

TextResult<core::Url> validate_web_link(std::string_view link)
{
    if (link.size() > link_limits::max_link_bytes || has_control_character(link))
        return refuse(link_texts::invalid_link);
    auto url = core::parse_url(link);
    if (!url)
        return refuse(link_texts::invalid_link);
    if ((url->scheme() != "http" && url->scheme() != "https") || !url->username().empty() || !url->password().empty())
        return refuse(link_texts::web_links_only);
    return std::move(*url);
}

TextResult<core::Url> validate_authorization_page(std::string_view text)
{
    auto url = core::parse_url(text);
    if (!url)
        return refuse(link_texts::invalid_authorization);
    bool listed = false;
    // Host and path must match within the same entry, so one page's host with the other's path is
    // refused. The comparison is exact: "/oauth/authorize/" does not match "/oauth/authorize".
    for (auto const& page : allowed_authorization_pages())
        if (url->host() == page.host && url->path() == page.path)
            listed = true;
    if (url->scheme() != "https" || !listed || !url->username().empty() || !url->password().empty() || url->port()
        || url->fragment())
        return refuse(link_texts::authorization_not_allowed);
    return std::move(*url);
}

std::optional<std::filesystem::path> find_opener(std::string_view path_variable)
{
    // For "bin:/usr/bin" the first pass skips the relative "bin" and drops 4 bytes; the second
    // finds no colon, so substr takes the whole rest and the loop ends after it. An empty entry is
    // not absolute and is skipped too.
    for (;;) {
        auto const colon = path_variable.find(':');
        std::filesystem::path const entry { std::string(path_variable.substr(0, colon)) };
        if (entry.is_absolute()) {
            auto const candidate = entry / "xdg-open";
            struct stat info { };
            // stat follows symbolic links, so a link to a regular file counts. The S_ISREG test
            // keeps out a directory of that name, which could pass X_OK.
            if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)
                && ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (colon == std::string_view::npos)
            break;
        path_variable.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

asio::awaitable<TextResult<>> open_external_link(core::Runtime& runtime, std::string link)
{
    auto url = validate_web_link(link);
    if (!url)
        co_return std::unexpected(std::move(url).error());
    try {
        // Awaited inside the try, so that an exception from the blocking pool or the wait becomes
        // task_failed instead of reaching the caller.
        co_return co_await start_and_wait(runtime, url->href());
    } catch (std::exception const&) {
        co_return refuse(link_texts::task_failed);
    }
}

TextResult<> open_authorization_page(core::Runtime& runtime, std::string_view text)
{
    auto url = validate_authorization_page(text);
    if (!url)
        return std::unexpected(std::move(url).error());
    auto child = start_opener(url->href());
    if (!child)
        return refuse(link_texts::authorization_start_failed);
    asio::co_spawn(runtime.executor(), reap(std::move(*child)), asio::detached);
    return {};
}

} // namespace vk::desktop
