#pragma once

#include "dispatch/command_table.hpp"
#include "dispatch/invocation.hpp"

#include <boost/asio.hpp>

#include <memory>
#include <string>

namespace vk::desktop {

namespace asio = boost::asio;

inline constexpr std::string_view main_window_label = "main";

// Routes the page's calls to the command table. It keeps no state between calls and enforces no
// order: each call is matched, run and answered by itself.
class Dispatcher {
public:
    // Who may call was judged before a call gets here (judge_ipc_request, on the request's facts).
    Dispatcher(std::shared_ptr<CommandTable const> table, asio::any_io_executor backend);

    // Returns false, leaving the invocation untouched and unanswered, when the name is not in the
    // table. Otherwise the call has been answered (a synchronous command) or
    // handed to a task of the backend that will answer it, and the result is true.
    [[nodiscard]] bool dispatch_command(Invocation& invocation);

    // What the shell calls: dispatches, and refuses an unknown name with a plain text.
    void handle(Invocation invocation);

    [[nodiscard]] CommandTable const& table() const { return *m_table; }

private:
    std::shared_ptr<CommandTable const> m_table;
    asio::any_io_executor m_backend;
};

} // namespace vk::desktop
