#pragma once

// The agent links file "mcp-connections.json": its records, its strict reading and its written
// form.

#include <vk/core/json.hpp>
#include <vk/core/result.hpp>
#include <vk/core/secret.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vk::mcp {

inline constexpr std::string_view connection_file_name = "mcp-connections.json";

// The signed-in user as the web UI reports it. Compared byte for byte: no folding, no trimming.
struct Identity {
    std::string userId;
    std::string organizationId;
    friend bool operator==(Identity const&, Identity const&) = default;
};

// One client's access grant.
struct Link {
    core::Secret token; // the plain token; empty when the stored form could not be opened
    Identity identity;
    // The stored form of a protected token that could not be opened (another key, damaged bytes).
    // It is written back unchanged and the link never matches: treating its text as a plain token
    // would turn ciphertext that sits in the file into a valid credential.
    std::optional<std::string> unopened_token;
};

struct Config {
    std::uint16_t port = 0;
    std::unordered_map<std::string, Link> links;
};

// Reads an `Identity` given as a command argument (an object with the two texts; unknown members
// are ignored). Null means "no identity".
[[nodiscard]] core::Result<std::optional<Identity>> read_identity_argument(core::json const& value);

// Reads the connection file. A missing file (or folder) reads as port 0 and no links; any other
// failure, and a file that is not a valid `Config`, is an error. Plain tokens are accepted;
// protected ones are opened with the key beside the file.
[[nodiscard]] core::Result<Config> read_connection_file(std::filesystem::path const& path);

// The file's text: pretty JSON, members in the order port, links, and per link token, identity.
// Tokens are protected with the key beside `path` (created on first use); a failure to protect is
// an error, never a reason to write a token in clear.
[[nodiscard]] core::Result<std::string> connection_file_text(Config const& config,
                                                             std::filesystem::path const& path);

// Protects and writes the whole file through core::replace_file_atomically, creating missing
// folders 0700 first.
[[nodiscard]] core::Result<void> write_connection_file(Config const& config, std::filesystem::path const& path);

} // namespace vk::mcp
