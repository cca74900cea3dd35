#pragma once

// The agent gateway's shared state: the links and the bound port, the web UI's heartbeat identity,
// the calls waiting for the web UI and the queue that carries them to it, and the operation slot.
//
// Lock order: operation slot, change lock or queue receiver first; then heartbeat before pending.
// Links (config) and heartbeat are never held together. The blocking locks below are held only
// for one lookup or update and never across a suspension.

#include <vk/core/async_one_shot.hpp>
#include <vk/core/async_queue.hpp>
#include <vk/core/async_semaphore.hpp>
#include <vk/core/json.hpp>
#include <vk/core/secret.hpp>
#include <vk/mcp/connection_file.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace vk::mcp {

namespace asio = boost::asio;

using SteadyTime = std::chrono::steady_clock::time_point;
using MonotonicClock = std::function<SteadyTime()>;
using WallClock = std::function<std::chrono::system_clock::time_point()>;

namespace texts {
inline constexpr std::string_view sign_in_required = "请打开 VellumKite 并登录后重试";
}

// The relay's waits; tests shorten them.
struct RelayTimings {
    std::chrono::milliseconds slot_wait { 5'000 };  // for the operation slot
    std::chrono::milliseconds deadline { 180'000 }; // for the web UI's result
    std::chrono::milliseconds pull_wait { 2'000 };  // of one mcp_next_request for a record
};

inline constexpr std::size_t request_queue_capacity = 16;
// An identity stays current while the whole seconds since its heartbeat are at most this.
inline constexpr std::chrono::seconds heartbeat_freshness { 29 };

// The record handed to the web UI.
struct McpRequest {
    std::string requestId;
    std::string tool;
    core::ordered_json arguments;
    Identity identity;
    std::uint64_t deadlineAt = 0; // Unix epoch milliseconds
};

// The sending end of one call's reply. Dropping it unsent ends the waiting call at once.
using ReplySender = core::OneShotSender<core::ordered_json>;

struct PendingRequest {
    core::Secret token; // the bearer token the call presented
    Identity identity;  // the current identity at dispatch
    SteadyTime deadline;
    ReplySender reply;
    // The tool called and, when its arguments name one, the `filePath`: the web UI's upload
    // command acts only for a pending `upload_media` call and only on the path that call named.
    std::string tool;
    std::optional<std::string> filePath;
};

// The bounded queue of records for the web UI. Offering never waits: a full queue refuses.
using RequestQueue = core::BoundedQueue<McpRequest>;

struct HeartbeatState {
    std::optional<Identity> identity;
    SteadyTime receivedAt {};
};

class RouteHandlers;

struct GatewayState {
    GatewayState(asio::any_io_executor executor_, std::filesystem::path config_path, Config config_,
                 RelayTimings timings_, MonotonicClock monotonic, WallClock wall);

    asio::any_io_executor executor;
    std::filesystem::path const configPath;

    mutable std::shared_mutex configLock;
    Config config;

    mutable std::shared_mutex heartbeatLock;
    HeartbeatState heartbeat;

    std::mutex pendingLock;
    std::unordered_map<std::string, PendingRequest> pending;

    RequestQueue queue;            // offering never waits
    core::AsyncMutex queueReceiver; // held by mcp_next_request for its whole run
    core::Semaphore operationSlot { 1 }; // fair: waiting calls get it in the order they began to wait
    core::Semaphore changeLock { 1 };

    RelayTimings const timings;
    MonotonicClock const monotonic_now;
    WallClock const wall_now;

    [[nodiscard]] std::uint16_t port() const;
    // Removes every pending call; each waiting call ends with "unknown_result".
    void drop_all_pending();
};

// The current fresh identity, or the text telling the user to open the program and sign in.
[[nodiscard]] std::expected<Identity, std::string> current_identity(GatewayState const& state);

// True when a link with exactly this token is bound to the current identity. The empty token,
// which a request without credentials becomes, never matches.
[[nodiscard]] bool check_link_token(GatewayState const& state, std::string_view token);

} // namespace vk::mcp
