#pragma once

// TempHome: a fresh private folder (0700) for one test, with XDG_DATA_HOME, XDG_RUNTIME_DIR and
// HOME pointing at folders inside it until the object is destroyed; then the variables get their
// former values back and the folder is removed. Use it as a member of a fixture or as a local,
// created before any thread that reads the environment starts (setenv is not thread-safe).
//
//   vk::test::TempHome home;
//   // code under test that reads $XDG_DATA_HOME now writes below home.data_home()

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vk::test {

class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(TempHome const&) = delete;
    TempHome& operator=(TempHome const&) = delete;

    [[nodiscard]] std::filesystem::path const& root() const { return m_root; }
    [[nodiscard]] std::filesystem::path data_home() const { return m_root / "data"; }      // XDG_DATA_HOME
    [[nodiscard]] std::filesystem::path runtime_dir() const { return m_root / "runtime"; } // XDG_RUNTIME_DIR
    [[nodiscard]] std::filesystem::path home() const { return m_root / "home"; }           // HOME

private:
    struct SavedVariable {
        std::string name;
        std::optional<std::string> value;
    };

    void point(std::string name, std::filesystem::path const& folder);

    std::filesystem::path m_root;
    std::vector<SavedVariable> m_saved;
};

} // namespace vk::test
