#pragma once

// The outbound queue of one connection: lines for the extension, written by the connection alone.

#include <vk/bridge/automation_bridge.hpp>
#include <vk/core/async_queue.hpp>

namespace vk::bridge::detail {

using OutboundQueue = core::BoundedQueue<std::string>;

// Shared by every copy of one connection's BridgeSender. When the last copy goes the queue closes:
// the connection still writes what was queued, then ends cleanly. The connection closes it too
// when it ends, which fails every sender waiting for room and every later send.
class SenderRef {
public:
    explicit SenderRef(std::shared_ptr<OutboundQueue> queue)
        : m_queue(std::move(queue))
    {
    }
    SenderRef(SenderRef const&) = delete;
    SenderRef& operator=(SenderRef const&) = delete;
    ~SenderRef() { m_queue->close(); }

    [[nodiscard]] OutboundQueue& queue() const { return *m_queue; }

private:
    std::shared_ptr<OutboundQueue> m_queue;
};

} // namespace vk::bridge::detail
