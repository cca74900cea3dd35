#pragma once

// The outbound queue of one connection and the reply slot of one pending command.

#include <vk/bridge/automation_bridge.hpp>

#include <boost/asio/experimental/concurrent_channel.hpp>

namespace vk::bridge::detail {

inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using LineChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

// Lines queued for one connection's writer. The channel's own close() would drop what is still
// buffered, so the end of all senders is signalled by a flag plus an end marker instead: the writer
// drains what was queued before it ends.
class Outbound {
public:
    Outbound(asio::any_io_executor executor, std::size_t capacity) : m_channel(std::move(executor), capacity) { }

    LineChannel& channel() { return m_channel; }
    [[nodiscard]] bool senders_gone() const { return m_senders_gone.load(); }

    void on_senders_gone()
    {
        m_senders_gone = true;
        // Skipped once the writer is gone: while the runtime shuts down, the channel's waiting
        // receive may already have been destroyed without the channel knowing.
        if (!m_receiving.load())
            return;
        // May fail when the buffer is full; the writer then sees the flag after its next line.
        (void)m_channel.try_send(asio::error::eof, std::string {});
    }

    // The connection has ended: refuse new lines and wake senders waiting for room.
    void stop_receiving()
    {
        m_receiving = false;
        m_channel.close();
        m_channel.cancel();
    }

    // Marks the end of the writer however it ends, its coroutine being destroyed included.
    class WriterGuard {
    public:
        explicit WriterGuard(std::shared_ptr<Outbound> outbound) : m_outbound(std::move(outbound)) { }
        WriterGuard(WriterGuard const&) = delete;
        WriterGuard& operator=(WriterGuard const&) = delete;
        ~WriterGuard() { m_outbound->m_receiving = false; }

    private:
        std::shared_ptr<Outbound> m_outbound;
    };

private:
    LineChannel m_channel;
    std::atomic<bool> m_senders_gone { false };
    std::atomic<bool> m_receiving { true };
};

// Shared by every copy of one connection's BridgeSender; its end is the end of all senders.
class SenderRef {
public:
    explicit SenderRef(std::shared_ptr<Outbound> outbound) : m_outbound(std::move(outbound)) { }
    SenderRef(SenderRef const&) = delete;
    SenderRef& operator=(SenderRef const&) = delete;
    ~SenderRef() { m_outbound->on_senders_gone(); }

    [[nodiscard]] Outbound& outbound() const { return *m_outbound; }

private:
    std::shared_ptr<Outbound> m_outbound;
};

struct ReplySlot {
    explicit ReplySlot(asio::any_io_executor executor) : channel(std::move(executor), 1) { }
    asio::experimental::concurrent_channel<void(boost::system::error_code, json)> channel;
};

} // namespace vk::bridge::detail
