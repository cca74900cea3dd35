#pragma once

// Files and folders on the local disk: atomic replacement, private folders, deletion that never
// follows symbolic links, bounded reads, and the path checks applied to paths that come from outside.

#include <vk/core/result.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vk::core {

// Owns one file descriptor and closes it on destruction. -1 means "none".
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept
        : m_fd(fd)
    {
    }
    UniqueFd(UniqueFd&& other) noexcept
        : m_fd(other.release())
    {
    }
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(UniqueFd const&) = delete;
    UniqueFd& operator=(UniqueFd const&) = delete;
    ~UniqueFd() { reset(); }

    [[nodiscard]] int get() const noexcept { return m_fd; }
    [[nodiscard]] bool valid() const noexcept { return m_fd >= 0; }
    explicit operator bool() const noexcept { return valid(); }
    [[nodiscard]] int release() noexcept;
    void reset(int fd = -1) noexcept;
    // Closes now and returns close()'s own result: a delayed write error shows only there.
    [[nodiscard]] int close() noexcept;

private:
    int m_fd { -1 };
};

// Writes all of `bytes` to `fd`, retrying short writes and interruptions. The error's message is
// the system's own text (io_error_text), for the caller to put in context.
[[nodiscard]] Result<void> write_all(int fd, std::string_view bytes);

// The same for a socket, with one deadline for the whole of `bytes` however many writes that
// takes, so a peer that reads slowly cannot stretch it. Sends without blocking and waits for room
// with poll(), so the descriptor may stay blocking for another thread reading it. A Timeout error
// when the deadline passes; a peer that has gone is an error, never a signal.
[[nodiscard]] Result<void> write_all(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline);

// Waits until `fd` is ready for `events` (poll()'s POLLIN, POLLOUT) and answers the events it is
// ready for, POLLHUP and POLLERR included. A Timeout error when the deadline passes first.
[[nodiscard]] Result<short> wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline);

// The steps of replace_file_atomically at which a test may inject a failure.
enum class ReplaceStep : std::uint8_t { Create, Write, Flush, Rename };
// Returns an errno value to fail the step with, or nothing to let it run.
using ReplaceFault = std::function<std::optional<int>(ReplaceStep)>;

// A whole file mapped read-only, to read a large file in place instead of copying it into memory.
// The file must not shrink while mapped (that would fault the reader).
class MappedFile {
public:
    // Maps what `fd` holds now; the descriptor may be closed afterwards.
    [[nodiscard]] static Result<MappedFile> map(int fd);
    [[nodiscard]] static Result<MappedFile> open(std::filesystem::path const& path);

    MappedFile() = default;
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(MappedFile const&) = delete;
    MappedFile& operator=(MappedFile const&) = delete;
    ~MappedFile();

    [[nodiscard]] std::string_view bytes() const noexcept { return { static_cast<char const*>(m_data), m_size }; }

private:
    MappedFile(void* data, std::size_t size) noexcept
        : m_data(data)
        , m_size(size)
    {
    }

    void* m_data = nullptr;
    std::size_t m_size = 0;
};

// Replaces `path` with `bytes` so that a concurrent reader sees either the old file or the new one,
// never a mix: a sibling temporary file is created exclusively with mode 0600, written fully,
// flushed to disk and renamed over the target. The temporary file is removed on any failure. The
// result has mode 0600 unless another `mode` is given (a file the user owns keeps its own mode);
// a symbolic link at `path` is replaced, not followed. The parent folder must exist. `fault` is
// for tests only.
[[nodiscard]] Result<void> replace_file_atomically(std::filesystem::path const& path, std::string_view bytes,
                                                   unsigned mode = 0600, ReplaceFault const& fault = {});

// Removes the temporary files that replace_file_atomically leaves beside `path` when the program
// is killed before its rename. Only for a caller that knows no replacement of `path` runs at the
// same time: it would take that replacement's file away. Missing leftovers are no error.
[[nodiscard]] Result<void> remove_replacement_leftovers(std::filesystem::path const& path);

// Writes `bytes` to `path` in place: created with mode 0600, or truncated and set to 0600 when it
// exists. For files that are rewritten whole on every use and need no crash safety; a symbolic
// link at `path` is refused (ELOOP), never written through. With FileSync::ToDisk the bytes are
// forced to stable storage before the file is closed, for a caller that renames it into place.
enum class FileSync : std::uint8_t { None, ToDisk };
[[nodiscard]] Result<void> write_private_file(std::filesystem::path const& path, std::string_view bytes,
                                              FileSync sync = FileSync::None);

// Creates `path` and any missing parents (like `mkdir -p`); every folder created here gets mode
// 0700 whatever the umask. Folders that already exist are accepted unchanged; a non-folder in the
// way is an error.
[[nodiscard]] Result<void> create_private_dir(std::filesystem::path const& path);

// Deletes `path` and, if it is a folder, everything below it. Symbolic links are removed as links
// and never followed, at the root as well as below it. A missing `path` counts as removed. Refuses
// a path whose last component is empty, "." or "..", and so refuses "/".
[[nodiscard]] Result<void> remove_tree(std::filesystem::path const& path);

enum class FinalLink : std::uint8_t {
    Follow,
    // A symbolic link as the last component is refused (Unsafe), and so is anything but a
    // regular file of our own user: for files another process could have swapped or planted.
    Refuse,
};

// Reads a whole file. A file larger than `max_bytes` is refused (TooLarge) before its contents are
// allocated; files whose size the kernel does not report (/proc) are bounded while reading.
// A missing file is NotFound.
[[nodiscard]] Result<std::string> read_file(std::filesystem::path const& path, std::size_t max_bytes,
                                            FinalLink final_link = FinalLink::Follow);

// True for the one canonical spelling of an absolute path: it starts with "/", has no empty, "."
// or ".." components, no NUL, and no trailing "/" — except "/" itself, the root.
// "/a/b" passes; "a/b", "", "/a/", "//a", "/a//b", "/a/./b", "/a/../b" do not.
[[nodiscard]] bool is_normalised_absolute(std::string_view path);

// True when `path` lies strictly below `folder`, compared component by component: "/a/b/c" is
// inside "/a/b", while "/a/bc" and "/a/b" itself are not. Both must be normalised absolute paths
// (is_normalised_absolute), otherwise the answer is false.
[[nodiscard]] bool is_inside(std::string_view path, std::string_view folder);

// True when `id` is one ordinary path component: not empty, not "." or "..", and without "/" or NUL.
[[nodiscard]] bool is_single_component(std::string_view id);

} // namespace vk::core
