#pragma once

// Who is at the other end of a loopback TCP connection. Every loopback service of the program
// (proxy gateway, automation bridge, agent gateway) closes connections from other local users
// before they count against any cap, so no other user can use an account's gateway or lock the
// owner out. The kernel's socket-diagnostics interface answers for the peer's socket by its exact
// address pair, without reading the whole socket table. Callable from any thread: each thread that
// asks keeps one close-on-exec diagnostics socket open until it ends, and opens a new one when that
// socket fails.

#include "result.hpp"

#include <sys/types.h>

namespace vk::core {

// The owner's uid of the socket at the other end of the connected TCP socket `fd`. Works only for
// peers on this machine (loopback); a peer the kernel does not know (gone already, or remote) is
// NotFound.
[[nodiscard]] Result<uid_t> tcp_peer_uid(int fd);

// True when the peer of `fd` is a socket of this process's effective user. Any failure to find
// out counts as a stranger.
[[nodiscard]] bool tcp_peer_is_own_user(int fd);

} // namespace vk::core
