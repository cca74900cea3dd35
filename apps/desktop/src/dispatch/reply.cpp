#include "dispatch/reply.hpp"

namespace vk::desktop {

Reply success_reply(std::string json_text) { return Reply { ReplyKind::Success, std::move(json_text) }; }

Reply rejection_reply(core::ordered_json const& value) { return Reply { ReplyKind::Rejection, core::to_text(value) }; }

Reply plain_rejection(std::string text) { return rejection_reply(core::ordered_json(std::move(text))); }

void ReplyHandle::send(Reply reply)
{
    if (!m_sink)
        return;
    auto sink = std::move(m_sink);
    m_sink = nullptr;
    sink(std::move(reply));
}

} // namespace vk::desktop
