#pragma once

// Whether a browser still holds a profile folder, whoever started it: an account browser in window
// mode outlives a crashed program, so a fresh program finds it alive although its own runtime list
// is empty, and must neither start a second browser on that profile nor pack or swap it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk::engine {

// The lock Chromium keeps in the profile folder while it runs: a symbolic link whose target is
// "<host name>-<process id>" of the browser process. A browser that ends normally removes it; one
// that is killed leaves it behind.
inline constexpr std::string_view browser_lock_name = "SingletonLock";

// This computer's name as its programs give it (gethostname): the host part of a browser's lock and
// of a window's WM_CLIENT_MACHINE. Empty when it cannot be read.
[[nodiscard]] std::string this_host();

// The browser a profile's lock names.
struct BrowserLock {
    std::string host; // as the lock holds it; the host name may hold "-" itself
    std::int64_t pid = 0;
    friend bool operator==(BrowserLock const&, BrowserLock const&) = default;
};

// The lock of `profile` read as "<host name>-<process id>"; nothing when there is no lock,
// anything but a symbolic link, or a target of another form. Says nothing of whether that browser
// still lives.
[[nodiscard]] std::optional<BrowserLock> read_browser_lock(std::filesystem::path const& profile);

struct ProfileHolder {
    BrowserLock lock;
    bool other_host = false; // the lock names another host name than this computer's
};

// The browser that may still use the profile, by its lock:
// - on this computer, a live process with a "--user-data-dir" argument that names this very
//   folder: the same device and inode, however the path was spelled (a trailing "/" or "/.",
//   doubled slashes, a symbolic link on the way, a path relative to the browser's working
//   folder). A lock of a browser that has ended, or whose id now belongs to another program (or
//   to a browser of another profile), is stale and holds nothing;
// - under another host name: always. A computer that shares this folder (a network home) may run
//   that browser, and its processes cannot be seen from here; Chromium itself refuses such a
//   profile. The lock stays in force until that browser ends or the lock is removed by hand
//   (which the refusal texts below tell the user): packing or replacing a profile another
//   browser writes would lose data. This computer under an earlier host name looks the same.
// Blocking (a few small reads).
[[nodiscard]] std::optional<ProfileHolder> browser_holding_profile(std::filesystem::path const& profile);

// The accounts in `accounts_folder` (the data folder's "accounts", one folder per account, named by
// its lower-case id, with the profile in "user-data") whose profile a live browser on this
// computer holds that this program did not start, nor any program it started: a window browser of
// an earlier run that was killed outlives it, and nothing in this run's own lists knows of it. A
// lock under another host name is no browser of this computer and is left out. Sorted; empty when
// the folder is missing. Blocking (a few small reads per account).
[[nodiscard]] std::vector<std::string> accounts_held_outside(std::filesystem::path const& accounts_folder);

// The refusal of a profile whose lock names another host: that host and process, and how the
// profile is freed (close that browser, or remove the lock once that computer no longer uses the
// folder). The detail of the start's English engine error, and the commit's and restore's text
// for the UI.
[[nodiscard]] std::string held_elsewhere_detail(BrowserLock const& lock, std::filesystem::path const& profile);
[[nodiscard]] std::string held_elsewhere_message(BrowserLock const& lock, std::filesystem::path const& profile);

// Removes the profile's browser lock when it names this computer and `pid` and no process with that
// id runs any more: the lock of a browser the engine ended, which Chromium leaves behind when it is
// ended by a signal. With it go the other links Chromium keeps beside the lock ("SingletonSocket",
// "SingletonCookie") and the socket folder the first names, when that is Chromium's own folder
// directly in the temporary folder ($TMPDIR, else /tmp), owned by this user and not a link: only
// Chromium's entries in it are removed, and the folder once empty. Nothing is followed out of the
// temporary folder. A lock of another browser or another computer leaves everything. Blocking (a
// few small calls); what cannot be removed stays, as it would after a crash.
void remove_ended_browser_lock(std::filesystem::path const& profile, std::int64_t pid);

} // namespace vk::engine
