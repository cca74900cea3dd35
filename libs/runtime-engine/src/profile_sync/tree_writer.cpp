/*
 * Checks archive paths by their text alone, without looking at the disk, and wraps the descriptor
 * write so that its failure arrives as plain text.
 */
#include "tree_writer.hpp"

#include <vk/core/files.hpp>

#include <unistd.h>

#include <cerrno>
#include <ranges>

namespace vk::engine::detail {

bool is_plain_relative_path(std::string_view path)
{
    if (path.empty() || path.find_first_of(std::string_view(":\\\0", 3)) != std::string_view::npos)
        return false;
    // A leading "/" (a root) shows as an empty first component.
    for (auto const part : std::views::split(path, '/')) {
        // Parts are compared whole, so "..a" passes while "a/../b" fails; "a//b" and "a/" fail
        // through an empty part.
        std::string_view const component(part.begin(), part.end());
        if (component.empty() || component == "." || component == "..")
            return false;
    }
    return true;
}

MessageResult<> write_all(int fd, std::span<std::uint8_t const> bytes)
{
    std::string_view const text(reinterpret_cast<char const*>(bytes.data()), bytes.size());
    if (auto written = core::write_all(fd, text); !written)
        return std::unexpected(written.error().message);
    return {};
}

} // namespace vk::engine::detail
