#pragma once

// Outsiders a loopback service must keep out: a child started the plain way (fork and exec,
// inheriting every descriptor not marked close-on-exec), and a client run by another local user.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vk::test {

// Starts process_probe with posix_spawn and no descriptor closed, as a library we do not control
// (the web view's process launcher, for one) would, and returns one line per socket it inherited
// beyond the standard streams. Empty when it inherited none.
[[nodiscard]] std::vector<std::string> sockets_a_plain_child_inherits();

// Whether this process may run programs as another user (it runs as root).
[[nodiscard]] bool can_act_as_other_user();

// Connects to 127.0.0.1:`port` as user nobody, sends `bytes`, and returns what the server sent
// back before it closed the connection or 10 s passed; nullopt when the client could not run.
[[nodiscard]] std::optional<std::string> exchange_as_other_user(std::uint16_t port, std::string const& bytes);

} // namespace vk::test
