#pragma once

#include "dispatch/invocation.hpp"
#include "dispatch/reply.hpp"

#include <boost/asio.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vk::desktop {

namespace asio = boost::asio;

enum class RunKind : std::uint8_t {
    Sync, // read, run and answered within the dispatch call, on the caller's thread
    Task, // a task of the backend runtime that answers when it ends
};

// One bound command: reads its parameters from the invocation, runs its body and encodes the
// outcome. It never answers the call itself; the dispatcher sends the reply it returns.
struct Command {
    std::string name;
    RunKind run = RunKind::Sync;
    std::function<Reply(Invocation&)> sync;
    std::function<asio::awaitable<Reply>(Invocation&)> task;
};

// The one list of command names. Lookup selects the names of the given byte length first and
// compares only those, byte for byte.
class CommandTable {
public:
    // A name registered twice is a programming error and throws std::logic_error.
    void add(Command command);

    [[nodiscard]] Command const* find(std::string_view name) const;
    [[nodiscard]] std::vector<std::string_view> names() const;
    [[nodiscard]] std::size_t size() const { return m_size; }

private:
    std::vector<std::vector<Command>> m_by_length; // index: name length in bytes
    std::size_t m_size = 0;
};

} // namespace vk::desktop
