#include "tree_writer.hpp"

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
    while (!bytes.empty()) {
        ssize_t const n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(core::io_error_text(errno));
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

} // namespace vk::engine::detail
