#pragma once

// Whether a browser still holds a profile folder, whoever started it: an account browser in window
// mode outlives a crashed program, so a fresh program finds it alive although its own runtime list
// is empty, and must neither start a second browser on that profile nor pack or swap it.

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace vk::engine {

// The lock Chromium keeps in the profile folder while it runs: a symbolic link whose target is
// "<host name>-<process id>" of the browser process. A browser that ends normally removes it; one
// that is killed leaves it behind.
inline constexpr std::string_view browser_lock_name = "SingletonLock";

// True when the profile's browser lock names a browser that may still use the profile:
// - on this computer, a live process whose command line carries "--user-data-dir=" with exactly
//   this profile path (as every browser the engine starts does). A lock of a browser that has
//   ended, or whose id now belongs to another program (or to a browser of another profile), is
//   stale and does not count;
// - on another computer (another host name): always. A computer that shares this folder (a
//   network home) may run that browser, and its processes cannot be seen from here; Chromium itself
//   refuses such a profile. A lock left that way stays in force until that browser ends or the
//   lock is removed by hand: packing or replacing a profile another browser writes would lose data.
// No lock, anything but a symbolic link, or a target of another form holds nothing. Blocking (a
// few small reads).
[[nodiscard]] bool profile_held_by_browser(std::filesystem::path const& profile);

// Removes the profile's browser lock when it names this computer and `pid` and no process with that
// id runs any more: the lock of a browser the engine ended, which Chromium leaves behind when it is
// ended by a signal. A lock of another browser or another computer stays. Blocking (a few small
// calls); a lock that cannot be removed stays, as it would after a crash.
void remove_ended_browser_lock(std::filesystem::path const& profile, std::int64_t pid);

} // namespace vk::engine
