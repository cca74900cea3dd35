// The DevTools pipe as the cookie transfer reads it (cdp_call over a socket whose other end plays
// the browser and writes the input, then ends). The connection caps messages at 128 bytes, so that
// inputs of a few hundred bytes reach the limit as the 64 MiB of a real transfer does. Calls are
// made one after another until one ends the connection (a thousand at most):
// - each call sends one NUL-ended JSON object {"id","method","params"} with ids 1, 2, 3...;
// - each answer is that of a plain model of the framing: messages end at NUL bytes, texts that are
//   not JSON objects and messages with another "id" are skipped, the first message with the call's
//   id answers it ("error": a failure quoting it, else its "result" or null); a message longer than
//   the cap met on the way, or bytes after the last NUL longer than it, end the call with the
//   limit's text and the connection on our side; input that ends before an answer otherwise ends
//   the call with the closed text, and the connection counts as closed by the browser.
// Input layout: what the browser writes.

#include "../fuzz_target.hpp"

#include <vk/core/json.hpp>
#include <vk/engine/profile_sync/devtools.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

using namespace vk;
using core::json;

namespace {

constexpr std::string_view method = "Storage.getCookies";
constexpr std::size_t max_message_bytes = 128;

// How a call that got no answer ended the connection.
enum class End : std::uint8_t { Closed, Overlong };

// The model: messages end at NUL; what follows the last NUL is never a message.
std::vector<std::string_view> messages_of(std::string_view input)
{
    std::vector<std::string_view> out;
    for (auto end = input.find('\0'); end != std::string_view::npos; end = input.find('\0')) {
        out.push_back(input.substr(0, end));
        input.remove_prefix(end + 1);
    }
    return out;
}

std::string_view tail_of(std::string_view input)
{
    auto const last = input.rfind('\0');
    return last == std::string_view::npos ? input : input.substr(last + 1);
}

std::expected<std::expected<json, std::string>, End> model_call(
    std::vector<std::string_view> const& messages, std::string_view tail, std::size_t& next, std::uint64_t id)
{
    for (; next < messages.size(); ++next) {
        if (messages[next].size() > max_message_bytes)
            return std::unexpected(End::Overlong);
        auto reply = core::parse_json(messages[next], engine::devtools_defaults::max_message_bytes);
        if (!reply || !reply->is_object())
            continue;
        auto const found = reply->find("id");
        if (found == reply->end() || core::json_to_u64(*found) != id)
            continue;
        ++next;
        if (auto const error = reply->find("error"); error != reply->end())
            return std::expected<json, std::string>(std::unexpect, std::string(method) + ": " + core::to_text(*error));
        auto const result = reply->find("result");
        return result == reply->end() ? json(nullptr) : *result;
    }
    return std::unexpected(tail.size() > max_message_bytes ? End::Overlong : End::Closed);
}

std::string read_all(int fd)
{
    std::string out;
    char buffer[4096];
    for (;;) {
        auto const n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

} // namespace

VK_FUZZ_TARGET(devtools_pipe)
{
    auto const input = fuzz::as_text(data, size);
    int fds[2];
    VK_FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
    core::UniqueFd browser(fds[1]);
    int const room = 1 << 20;
    (void)::setsockopt(browser.get(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    for (std::size_t at = 0; at < input.size();) {
        auto const n = ::write(browser.get(), input.data() + at, input.size() - at);
        VK_FUZZ_CHECK(n > 0);
        at += static_cast<std::size_t>(n);
    }
    ::shutdown(browser.get(), SHUT_WR);

    auto const messages = messages_of(input);
    auto const tail = tail_of(input);
    std::size_t next = 0;
    std::uint64_t calls = 0;
    asio::io_context io;
    bool finished = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto connection
                = engine::DevToolsConnection::over_socket(io.get_executor(), core::UniqueFd(fds[0]), max_message_bytes);
            // The requests wait in the socket unread; a thousand fit its buffer.
            while (calls < 1000) {
                ++calls;
                core::json params = core::json::object();
                params["call"] = calls;
                auto answer = co_await engine::cdp_call(connection, std::string(method), params);
                auto const expected = model_call(messages, tail, next, calls);
                if (!expected) {
                    VK_FUZZ_CHECK(!answer);
                    bool const overlong = expected.error() == End::Overlong;
                    auto const text = overlong ? "a message exceeds " + std::to_string(max_message_bytes) + " bytes"
                                               : std::string("browser closed the debugging connection");
                    VK_FUZZ_CHECK(answer.error() == std::string(method) + ": " + text);
                    VK_FUZZ_CHECK(connection.closed());
                    VK_FUZZ_CHECK(connection.closed_by_browser() == !overlong);
                    break;
                }
                VK_FUZZ_CHECK(!connection.closed());
                VK_FUZZ_CHECK(answer.has_value() == expected->has_value());
                if (answer)
                    VK_FUZZ_CHECK(*answer == **expected);
                else
                    VK_FUZZ_CHECK(answer.error() == expected->error());
            }
            finished = true;
        },
        [](std::exception_ptr failure) { VK_FUZZ_CHECK(!failure); });
    io.run();
    VK_FUZZ_CHECK(finished);

    // What the browser was sent: one request per call, in order.
    auto const sent = read_all(browser.get());
    auto const requests = messages_of(sent);
    VK_FUZZ_CHECK(requests.size() == calls && sent.ends_with('\0'));
    for (std::uint64_t id = 1; id <= calls; ++id) {
        auto request = core::parse_json(requests[id - 1], 1 << 20);
        VK_FUZZ_CHECK(request);
        json const expected { { "id", id }, { "method", method }, { "params", { { "call", id } } } };
        VK_FUZZ_CHECK(*request == expected);
    }
    return 0;
}
