#pragma once

// Field offsets of a tar header block, shared by the writer and the reader.

#include <cstddef>

namespace vk::engine::tar::field {

struct Field {
    std::size_t offset;
    std::size_t size;
};

inline constexpr Field name { 0, 100 };
inline constexpr Field mode { 100, 8 };
inline constexpr Field uid { 108, 8 };
inline constexpr Field gid { 116, 8 };
inline constexpr Field size { 124, 12 };
inline constexpr Field mtime { 136, 12 };
inline constexpr Field checksum { 148, 8 };
inline constexpr std::size_t type = 156;
inline constexpr Field magic { 257, 6 };
inline constexpr Field version { 263, 2 };
inline constexpr Field uname { 265, 32 };
inline constexpr Field gname { 297, 32 };
inline constexpr Field prefix { 345, 155 }; // POSIX ustar only; GNU keeps other data there

} // namespace vk::engine::tar::field
