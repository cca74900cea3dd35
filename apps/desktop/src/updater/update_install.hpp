#pragma once

// Installing the kept package: refused while an account browser starts or runs, re-checked with
// the platform server and against the digest taken at download, then handed over: the tarball is
// unpacked beside the install folder, the folders are swapped by rename, the new program is
// started detached with our arguments, and only then does this program leave.

#include "updater/update_state.hpp"
#include "updater/updates.hpp"
#include "dispatch/text_result.hpp"

#include <vk/core/async_runtime.hpp>
#include <vk/core/process.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vk::desktop {

namespace update_texts {
inline constexpr std::string_view nothing_downloaded = "请先下载更新包";
inline constexpr std::string_view other_release = "下载版本与当前选择不一致，请重新下载";
inline constexpr std::string_view browsers_running = "请先在账号列表停止本机浏览器、完成任务并同步数据，再安装更新";
inline constexpr std::string_view release_changed = "更新信息已改变，请重新下载";
inline constexpr std::string_view digest_mismatch = "缓存更新包校验失败，请重新下载";
} // namespace update_texts

// What an installation needs of the browser runtime engine.
struct RuntimeAccess {
    // The runtime operation gate, exclusively, until the returned hold is dropped.
    std::function<asio::awaitable<std::shared_ptr<void>>()> hold_gate_exclusively;
    // Whether an account browser is starting or running; called with the gate held.
    std::function<asio::awaitable<bool>()> account_browser_active;
    // Stops every disposable session; called with the gate held, right before leaving.
    std::function<asio::awaitable<void>()> end_disposable_sessions;
};

struct InstallTarget {
    std::filesystem::path install_dir; // the folder of the running program
    std::string program_name; // started from the new folder
    std::vector<std::string> arguments; // our own, the program path left out
    // Runs the new program once this process is gone; replaced only by tests.
    std::filesystem::path launcher = "/bin/sh";
    // Takes the started program and ends this process with status 0. In the program it does not
    // return; the started program must not be destroyed (that would kill it).
    std::function<void(core::Child)> leave;

    // The running program's folder, file name and arguments (from /proc/self).
    [[nodiscard]] static core::Result<InstallTarget> of_this_program();
};

struct InstallContext {
    core::Runtime* runtime = nullptr;
    UpdaterSettings settings;
    InstallTarget target;
};

// Command install_desktop_update. Returns only on failure (or when a test's `leave` returns); no
// failure changes the kept package or the install folder.
[[nodiscard]] asio::awaitable<TextResult<>> install_update(
    InstallContext context, UpdateState& state, RuntimeAccess runtime_access, std::string release_id);

struct Replacement {
    core::Child program; // the new version, waiting for this process to end before it runs
    std::filesystem::path leftovers; // the folder that now holds the previous installation
};

// The environment variable through which the new version learns where the previous installation
// was kept. The previous installation stays until the new version has started, so a new build
// that cannot start still leaves a working program behind.
inline constexpr char const* previous_installation_variable = "VELLUMKITE_PREVIOUS_INSTALLATION";

// At start-up: removes the previous installation that `noted` names, but only a folder the
// installer made beside `install_dir` (".<install folder name>.update-XXXXXX"); anything else is
// left alone. Returns whether a folder was removed.
bool remove_previous_installation(std::filesystem::path const& install_dir, std::string_view noted);

// The hand-over alone, with the gate held: unpack beside the install folder, swap the folders by
// rename, start the new program. On failure the install folder is as it was.
[[nodiscard]] TextResult<Replacement> replace_installation(
    std::string_view package, InstallTarget const& target);

} // namespace vk::desktop
