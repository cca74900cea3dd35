/*
 * Builds the replies to page calls and delivers each through its handle's sink. Both kinds of
 * rejection pass through rejection_reply, so a plain text is escaped as a JSON string there.
 */
#include "dispatch/reply.hpp"

namespace vk::desktop {

Reply success_reply(std::string json_text) { return Reply { ReplyKind::Success, std::move(json_text) }; }

Reply rejection_reply(core::ordered_json const& value) { return Reply { ReplyKind::Rejection, core::to_text(value) }; }

Reply plain_rejection(std::string text) { return rejection_reply(core::ordered_json(std::move(text))); }

std::string quoted_command_name(std::string_view name)
{
    constexpr std::size_t shown = 128;
    constexpr char digits[] = "0123456789ABCDEF";
    std::string text = "\"";
    for (std::size_t i = 0; i < name.size() && i < shown; ++i) {
        auto const c = static_cast<unsigned char>(name[i]);
        // A percent sign stays as it is, so "a%20b" is shown unchanged and not as "a%2520b".
        bool const plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'
            || c == '.' || c == '-' || c == '%';
        if (plain) {
            text += static_cast<char>(c);
        } else {
            text += '%';
            // The high half of the byte comes first: a blank, 0x20, becomes "%20".
            text += digits[c >> 4];
            text += digits[c & 0xF];
        }
    }
    if (name.size() > shown)
        text += "...";
    return text + "\"";
}

void ReplyHandle::send(Reply reply)
{
    if (!m_sink)
        return;
    auto sink = std::move(m_sink);
    // A moved-from function has an unspecified state, so it is cleared explicitly, and before the
    // call: answered() is already true while the sink runs.
    m_sink = nullptr;
    sink(std::move(reply));
}

} // namespace vk::desktop
