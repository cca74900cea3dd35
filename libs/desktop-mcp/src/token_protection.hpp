#pragma once

// Per-user protection of agent tokens at rest: libsodium secretbox with a random key kept in a
// 0600 file in the application-data folder. Protected values are written as a JSON text with a
// prefix, so that plain tokens from an older file are still told apart and read.

#include <vk/core/result.hpp>
#include <vk/core/secret.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vk::mcp::detail {

inline constexpr std::string_view protected_prefix = "vkdp1:";
inline constexpr std::string_view key_file_name = "data-protection.key";

class TokenProtection {
public:
    explicit TokenProtection(std::filesystem::path folder);

    enum class Form : std::uint8_t { Plain, Opened, Unopened };
    struct Read {
        Form form;
        core::Secret token; // empty for Unopened
    };
    // Plain values pass through; prefixed ones are opened with the key. A prefixed value that
    // cannot be opened (no key, another key, damaged) is Unopened.
    [[nodiscard]] Read unprotect(std::string_view stored);

    // Creates the key on first use. Never falls back to clear text.
    [[nodiscard]] core::Result<std::string> protect(core::Secret const& token);

private:
    [[nodiscard]] core::Result<void> load_key(bool create);

    std::filesystem::path m_folder;
    std::optional<std::string> m_key;
};

} // namespace vk::mcp::detail
