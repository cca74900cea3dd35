#pragma once

// Semantic versions (2.0.0): parsing and precedence. The program's own version and the versions
// of releases are compared with it.

#include <vk/core/result.hpp>

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vk::desktop {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release; // dot-separated identifiers, empty when none
    std::vector<std::string> build;       // build metadata; no part of precedence

    [[nodiscard]] std::string to_string() const;
};

// Strict: no leading "v", no blanks, no leading zeros in numeric parts, no empty identifiers.
[[nodiscard]] core::Result<SemVer> parse_semver(std::string_view text);

// Precedence: build metadata is ignored, so two versions that differ only there compare equal.
[[nodiscard]] std::strong_ordering compare_precedence(SemVer const& a, SemVer const& b);

} // namespace vk::desktop
