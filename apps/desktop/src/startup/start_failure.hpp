#pragma once

// What a start that cannot go on tells the user to do. The advice comes from looking at the
// folders and the environment themselves, not from the wording of the failure that stopped the
// start: a file where a folder must be is moved away, a folder that cannot be written is made
// writable, a private folder open to others is closed, a display that does not answer is named.

#include <vk/core/result.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vk::desktop {

enum class FolderUse : std::uint8_t {
    Data, // written to: the folder and every folder above it that is still to be made
    Private, // as Data, and a real folder of our own user that no one else may enter
};

// What to do about `folder` (an absolute path) for `use`: "move the file … away", "make … writable",
// "chmod 700 …"; nothing when the folders as they are explain no failure.
[[nodiscard]] std::optional<std::string> folder_advice(std::filesystem::path const& folder, FolderUse use);

// Whether this process can write into the existing `folder`; the error names it and the cause.
[[nodiscard]] core::Result<void> check_writable_folder(std::filesystem::path const& folder);

// Why no display could be opened, naming the display the environment asked for.
[[nodiscard]] std::string display_failure_text();

} // namespace vk::desktop
