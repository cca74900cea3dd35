#include "tree_writer.hpp"

#include <vk/core/files.hpp>

#include <unistd.h>

#include <cerrno>

namespace vk::engine::detail {

bool is_plain_relative_path(std::string_view path)
{
    if (path.empty() || path.find_first_of(std::string_view(":\\\0", 3)) != std::string_view::npos)
        return false;
    // A leading "/" (a root) shows as an empty first component.
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        auto const component = path.substr(start, end - start);
        if (component.empty() || component == "." || component == "..")
            return false;
        start = end + 1;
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
