#pragma once

#include <vk/core/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vk::desktop {

enum class ReplyKind : std::uint8_t { Success, Rejection };

// What goes back to the page for one call: a success body (the result's JSON text) or a rejection
// value (a JSON object such as {"code","message"} or a JSON string), also as JSON text.
struct Reply {
    ReplyKind kind;
    std::string json;
};

[[nodiscard]] Reply success_reply(std::string json_text);
[[nodiscard]] Reply rejection_reply(core::ordered_json const& value);
// A plain-text error: the rejection value is the text as a JSON string.
[[nodiscard]] Reply plain_rejection(std::string text);

// A command name as a reply text shows it: bytes other than letters, digits and "_.-%" as %XX
// escapes, at most 128 of them, within double quotes. The name comes from the page and may be
// anything.
[[nodiscard]] std::string quoted_command_name(std::string_view name);

// Answers one call at most once. The shell gives each call a sink that carries the reply back to
// the page's thread; answering moves the sink out, so a second answer is dropped.
class ReplyHandle {
public:
    using Sink = std::function<void(Reply)>;

    ReplyHandle() = default;
    explicit ReplyHandle(Sink sink) : m_sink(std::move(sink)) { }
    ReplyHandle(ReplyHandle&&) = default;
    ReplyHandle& operator=(ReplyHandle&&) = default;

    void send(Reply reply);
    [[nodiscard]] bool answered() const { return !m_sink; }

private:
    Sink m_sink;
};

} // namespace vk::desktop
