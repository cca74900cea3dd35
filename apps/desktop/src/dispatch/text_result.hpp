#pragma once

// The desktop program's plain-text failure: the form in which the shell's own commands, the
// updater, setup and the dispatcher's rejections fail. The text reaches the page as it is, so it
// never holds a secret.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace vk::desktop {

template <typename T = void> using TextResult = std::expected<T, std::string>;

[[nodiscard]] inline std::unexpected<std::string> refuse(std::string text)
{
    return std::unexpected(std::move(text));
}
[[nodiscard]] inline std::unexpected<std::string> refuse(std::string_view text)
{
    return std::unexpected(std::string(text));
}
[[nodiscard]] inline std::unexpected<std::string> refuse(char const* text)
{
    return std::unexpected(std::string(text));
}

} // namespace vk::desktop
