#pragma once

// Runs a blocking call on the blocking pool and waits for its result without holding an io thread.
// Unlike a plain hop, the wait can be cancelled (a time limit, a dropped gateway): the caller goes
// on at once and the late result is dropped when the call finally returns.

#include <vk/core/async_one_shot.hpp>
#include <vk/core/result.hpp>

#include <type_traits>
#include <utility>

namespace vk::engine::proxy {

// `call` returns a core::Result; a cancelled wait throws like any cancelled Asio operation.
template <typename Call>
asio::awaitable<std::invoke_result_t<Call&>> blocking_call(asio::any_io_executor blocking, Call call)
{
    using R = std::invoke_result_t<Call&>;
    if (!blocking)
        co_return core::fail(core::ErrorKind::Io, "no blocking pool is configured");
    auto [sender, receiver] = core::make_one_shot<R>();
    asio::post(blocking, [sender = std::move(sender), call = std::move(call)]() mutable { sender.send(call()); });
    auto answer = co_await receiver.receive();
    if (!answer)
        co_return std::unexpected(std::move(answer).error());
    co_return std::move(*answer);
}

} // namespace vk::engine::proxy
