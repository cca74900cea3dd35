/*
 * Owns one POSIX file descriptor, with -1 standing for none, and closes it on destruction or
 * replacement; a move leaves -1 in the source, so ownership passes instead of being shared.
 */
#pragma once

#include <unistd.h>

#include <utility>

namespace vk::engine::detail {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) { }
    UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) { }
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other)
            reset(std::exchange(other.m_fd, -1));
        return *this;
    }
    UniqueFd(UniqueFd const&) = delete;
    UniqueFd& operator=(UniqueFd const&) = delete;
    ~UniqueFd() { reset(); }

    [[nodiscard]] int get() const { return m_fd; }
    [[nodiscard]] bool valid() const { return m_fd >= 0; }
    // The argument must not be the descriptor already held, which is closed before the new value
    // is stored.
    void reset(int fd = -1)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }
    // Closes now and reports close's own failure (a delayed write error shows there).
    [[nodiscard]] int close()
    {
        // Emptied before the call, so the destructor does not close the number again even when
        // close fails.
        int const fd = std::exchange(m_fd, -1);
        return fd >= 0 ? ::close(fd) : 0;
    }

private:
    int m_fd = -1;
};

} // namespace vk::engine::detail
