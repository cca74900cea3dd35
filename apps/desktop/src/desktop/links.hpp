#pragma once

// Outside links: web pages, the program's download page and the two authorization pages are opened
// in the user's default browser through the desktop's opener (xdg-open). The URL is the opener's
// one argument; no shell ever sees it.

#include "dispatch/text_result.hpp"
#include <vk/core/async_runtime.hpp>
#include <vk/core/process.hpp>
#include <vk/core/url.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vk::desktop {

namespace link_texts {
inline constexpr std::string_view invalid_link = "链接格式无效";
inline constexpr std::string_view web_links_only = "仅支持 HTTP 或 HTTPS 网页链接";
inline constexpr std::string_view browser_failed = "无法打开链接，请检查系统默认浏览器后重试";
inline constexpr std::string_view task_failed = "无法打开链接，请重试";
inline constexpr std::string_view invalid_authorization = "授权地址无效";
inline constexpr std::string_view authorization_not_allowed = "不允许的授权地址";
inline constexpr std::string_view authorization_start_failed = "无法打开授权页面，请检查默认浏览器";
} // namespace link_texts

namespace link_limits {
inline constexpr std::size_t max_link_bytes = 8192;
// An opener still running after this long has started the browser in the foreground (xdg-open
// without a desktop environment does); the link counts as opened and the opener is left to run.
inline constexpr std::chrono::seconds opener_patience { 30 };
} // namespace link_limits


struct AuthorizationPage {
    std::string_view host; // lower case, as the URL parser leaves it
    std::string_view path;
};

// The two outside sign-in pages the platform may send the user to; hosts are build settings.
[[nodiscard]] std::span<AuthorizationPage const> allowed_authorization_pages();

// "https://<platform host>/downloads/linux-x64/latest".
[[nodiscard]] std::string desktop_download_page();

// At most 8192 bytes, no C0 or C1 control character (tabs and line feeds included, which the URL
// parser alone would drop), an absolute http or https URL without credentials.
[[nodiscard]] TextResult<core::Url> validate_web_link(std::string_view link);

// An https URL whose host and path are exactly one allowed pair, without credentials, port or
// fragment; any query.
[[nodiscard]] TextResult<core::Url> validate_authorization_page(std::string_view text);

// The first "xdg-open" that is an executable file in an absolute entry of `path_variable`
// (a relative entry would make the working folder decide what runs).
[[nodiscard]] std::optional<std::filesystem::path> find_opener(std::string_view path_variable);

// Validates, starts the opener on the blocking pool and waits for it (bounded by
// link_limits::opener_patience). A non-zero exit or a failed start is browser_failed.
[[nodiscard]] asio::awaitable<TextResult<>> open_external_link(core::Runtime& runtime, std::string link);

// Validates and starts the opener without waiting; its exit is reaped by a detached wait on the
// runtime's io threads.
[[nodiscard]] TextResult<> open_authorization_page(core::Runtime& runtime, std::string_view text);

} // namespace vk::desktop
