#pragma once

// Runs of Claude Code's command-line program, the only way to change its registration.

#include <vk/mcp/clients.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vk::mcp::detail {

enum class RunEnd : std::uint8_t { Succeeded, Failed, NotRun, TimedOut };

// Starts `program` with `arguments` (an argument vector, never a shell line), standard streams on
// /dev/null, and kills its process group when `limit` passes. The arguments may carry a token:
// they are never written anywhere.
[[nodiscard]] asio::awaitable<RunEnd> run_claude(std::filesystem::path program, std::vector<std::string> arguments,
    std::chrono::milliseconds limit, ClientEnvironment environment);

} // namespace vk::mcp::detail
