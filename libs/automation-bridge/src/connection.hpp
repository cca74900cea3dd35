#pragma once

#include <vk/bridge/automation_bridge.hpp>

namespace vk::bridge {

// Serves one accepted extension connection: pairing by nonce, then the message loop, then the
// clean-up. Every line to the extension is written by this connection alone, so lines never mix.
class ConnectionServer {
public:
    // Runs the connection as its own task on the socket's strand and reports an error end as one
    // "automation bridge connection: " line.
    static void spawn(asio::ip::tcp::socket socket, std::shared_ptr<AutomationBridge> bridge);
};

} // namespace vk::bridge
