#pragma once

// Writing an unpacked archive below one folder, and the path rule of archive entries.

#include <vk/engine/error.hpp>

#include <vk/core/files.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <cstdint>
#include <filesystem>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vk::engine::detail {

// A "/"-separated relative path whose every part is an ordinary name: not empty, no root, no
// "." or ".." part, and no NUL, ":" or "\" anywhere (Windows would read those as drives, streams
// or separators).
[[nodiscard]] bool is_plain_relative_path(std::string_view path);

// Writes all of `bytes`; the error is the system's text.
[[nodiscard]] MessageResult<> write_all(int fd, std::span<std::uint8_t const> bytes);

// Creates folders (0700) and files (0600, always new) below the destination. Folders are entered
// by descriptor without following links, so nothing is ever written outside the destination even
// if a link appears inside it. The folders of the last parent stay open: entries come in path
// order, so neighbours share most of them and an existing folder is rarely opened again.
class TreeWriter {
public:
    explicit TreeWriter(std::filesystem::path root)
        : m_root(std::move(root))
    {
    }

    MessageResult<core::UniqueFd> create_file(std::string_view path)
    {
        auto const slash = path.rfind('/');
        auto const parent = slash == std::string_view::npos ? std::string_view {} : path.substr(0, slash);
        auto const name = std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
        auto folder = open_parent(parent);
        if (!folder)
            return std::unexpected(folder.error());
        int const fd = ::openat(*folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            return std::unexpected(core::io_error_text(errno));
        return core::UniqueFd(fd);
    }

private:
    MessageResult<> open_root()
    {
        if (m_root_fd.valid())
            return {};
        int fd = ::open(m_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            std::filesystem::path partial;
            for (auto const& component : m_root) {
                partial /= component;
                if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
                    return std::unexpected(core::io_error_text(errno));
            }
            fd = ::open(m_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        }
        if (fd < 0)
            return std::unexpected(core::io_error_text(errno));
        m_root_fd.reset(fd);
        return {};
    }

    MessageResult<int> open_parent(std::string_view parent)
    {
        if (auto opened = open_root(); !opened)
            return std::unexpected(opened.error());
        // The folders the last parent shares with this one stay as they are; only the rest is
        // created and entered.
        std::size_t depth = 0;
        std::size_t shared = 0;
        for (auto const part : std::views::split(parent, '/')) {
            std::string_view const component(part.begin(), part.end());
            if (component.empty())
                break;
            if (depth == shared && depth < m_chain.size() && m_chain[depth].name == component)
                ++shared;
            ++depth;
        }
        m_chain.resize(shared);
        std::size_t index = 0;
        for (auto const part : std::views::split(parent, '/')) {
            if (index++ < shared)
                continue;
            std::string component(part.begin(), part.end());
            if (component.empty())
                break;
            int const at = m_chain.empty() ? m_root_fd.get() : m_chain.back().fd.get();
            if (::mkdirat(at, component.c_str(), 0700) != 0 && errno != EEXIST)
                return std::unexpected(core::io_error_text(errno));
            int const fd = ::openat(at, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0)
                return std::unexpected(core::io_error_text(errno));
            m_chain.push_back({ std::move(component), core::UniqueFd(fd) });
        }
        return m_chain.empty() ? m_root_fd.get() : m_chain.back().fd.get();
    }

    struct OpenFolder {
        std::string name;
        core::UniqueFd fd;
    };

    std::filesystem::path m_root;
    core::UniqueFd m_root_fd;
    std::vector<OpenFolder> m_chain; // the last parent's folders from the top down, each open
};

} // namespace vk::engine::detail
