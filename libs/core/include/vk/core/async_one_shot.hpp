#pragma once

// OneShot: one value, sent once from any thread, received once by a coroutine.

#include <vk/core/async_common.hpp>
#include <vk/core/async_timeout.hpp>
#include <vk/core/result.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vk::core {

namespace detail {

    template<typename T>
    class OneShotState {
    public:
        void send(T value)
        {
            WaiterPtr<std::optional<T>> receiver;
            {
                std::lock_guard lock(m_mutex);
                m_sender_gone = true;
                if (!m_receiver) {
                    m_value.emplace(std::move(value));
                    return;
                }
                receiver = std::move(m_receiver);
            }
            complete(receiver, {}, std::optional<T>(std::move(value)));
        }

        void drop_sender()
        {
            WaiterPtr<std::optional<T>> receiver;
            {
                std::lock_guard lock(m_mutex);
                m_sender_gone = true;
                receiver = std::move(m_receiver);
            }
            if (receiver)
                complete(receiver, {}, std::optional<T> {});
        }

        // nullopt when the sender is gone without a value, the value was taken, or another
        // receive is already waiting.
        void enqueue(WaiterPtr<std::optional<T>> waiter)
        {
            std::optional<T> value;
            boost::system::error_code error;
            {
                std::lock_guard lock(m_mutex);
                if (waiter->cancel_requested.load()) {
                    error = asio::error::operation_aborted;
                } else if (m_value) {
                    value = std::exchange(m_value, std::nullopt);
                } else if (!m_sender_gone && !m_receiver) {
                    m_receiver = std::move(waiter);
                    return;
                }
            }
            complete(waiter, error, std::move(value));
        }

        void cancel_waiter(WaiterPtr<std::optional<T>> const& waiter)
        {
            {
                std::lock_guard lock(m_mutex);
                if (m_receiver != waiter)
                    return;
                m_receiver.reset();
            }
            abort(waiter);
        }

    private:
        std::mutex m_mutex;
        std::optional<T> m_value;
        bool m_sender_gone = false;
        WaiterPtr<std::optional<T>> m_receiver;
    };

} // namespace detail

template<typename T>
class OneShotSender {
public:
    OneShotSender() = default;
    explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) : m_state(std::move(state)) { }
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&& other) noexcept
    {
        if (this != &other) {
            drop();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    // A sender dropped without sending wakes the receiver with Closed.
    ~OneShotSender() { drop(); }

    // From any thread; the first send counts, later ones are ignored.
    void send(T value)
    {
        if (auto state = std::exchange(m_state, nullptr))
            state->send(std::move(value));
    }

private:
    void drop()
    {
        if (auto state = std::exchange(m_state, nullptr))
            state->drop_sender();
    }

    std::shared_ptr<detail::OneShotState<T>> m_state;
};

template<typename T>
class OneShotReceiver {
public:
    OneShotReceiver() = default;
    explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state) : m_state(std::move(state)) { }

    // The value; ErrorKind::Closed when the sender was dropped without sending or the value was
    // already received. Cancelling the waiting coroutine (for example by with_timeout) leaves a
    // later value for the next receive().
    asio::awaitable<Result<T>> receive()
    {
        auto state = m_state; // keeps the state alive while this coroutine waits
        if (!state)
            co_return fail(ErrorKind::Closed, "nothing to receive");
        // A plain pointer: g++ 12 may destroy the temporaries of a co_await operand twice, which a
        // captured shared_ptr does not survive. The frame's `state` keeps the object alive.
        auto* raw_state = state.get();
        auto value = co_await detail::park<std::optional<T>>(
            *raw_state, [raw_state](detail::WaiterPtr<std::optional<T>> waiter) { raw_state->enqueue(std::move(waiter)); });
        if (!value)
            co_return fail(ErrorKind::Closed, "the sender is gone without a value");
        co_return std::move(*value);
    }

    // The same within `timeout`: an ErrorKind::Timeout error when no value came in time (a value
    // that came with the time-out is returned, never lost).
    asio::awaitable<Result<T>> receive(std::chrono::steady_clock::duration timeout)
    {
        auto state = m_state;
        if (!state)
            co_return fail(ErrorKind::Closed, "nothing to receive");
        auto* raw_state = state.get();
        auto value = co_await detail::park_for<std::optional<T>>(
            *raw_state,
            [raw_state](detail::WaiterPtr<std::optional<T>> waiter) { raw_state->enqueue(std::move(waiter)); },
            timeout);
        if (!value)
            co_return std::unexpected(detail::timeout_error(timeout));
        if (!*value)
            co_return fail(ErrorKind::Closed, "the sender is gone without a value");
        co_return std::move(**value);
    }

private:
    std::shared_ptr<detail::OneShotState<T>> m_state;
};

template<typename T>
struct OneShot {
    OneShotSender<T> sender;
    OneShotReceiver<T> receiver;
};

// auto [sender, receiver] = make_one_shot<int>();
template<typename T>
[[nodiscard]] OneShot<T> make_one_shot()
{
    auto state = std::make_shared<detail::OneShotState<T>>();
    return { OneShotSender<T>(state), OneShotReceiver<T>(state) };
}

} // namespace vk::core
