#pragma once

#include <filesystem>
#include <string_view>

namespace vk::test {

// A fresh private folder under the system's temporary folder, removed with everything in it when
// the object goes away (links inside are removed, never followed).
class TempDir {
public:
    explicit TempDir(std::string_view stem = "vk-test");
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;
    ~TempDir();

    [[nodiscard]] std::filesystem::path const& path() const { return m_path; }
    [[nodiscard]] std::filesystem::path operator/(std::filesystem::path const& relative) const { return m_path / relative; }

private:
    std::filesystem::path m_path;
};

} // namespace vk::test
