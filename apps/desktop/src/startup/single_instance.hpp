#pragma once

// One running instance per user and data folder: the first process binds and listens on a Unix
// socket in the abstract namespace (nothing on disk to remove from under it); a later start hands
// its arguments and working folder over that socket and ends. Each side believes only a peer of our
// own user; the receiver caps what it reads and acts only once its acknowledgement went out. Should
// another user hold the name, a lock file and a socket in the per-user private folder stand in for it.

#include <vk/core/files.hpp>
#include <vk/core/result.hpp>

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vk::desktop {

namespace limits {
inline constexpr std::size_t hand_over_bytes = 1024 * 1024;
inline constexpr std::size_t hand_over_arguments = 4096;
} // namespace limits

// How every failure to hand a start over begins: the program is running already, so such a start
// has nothing to do with building the application.
inline constexpr std::string_view hand_over_failure = "VellumKite is already running, but this start could not be handed over to it: ";

struct HandOver {
    std::vector<std::string> arguments; // the program path first, in the order given
    std::string working_dir;
};

// Framing: u32 little-endian length of what follows, then u32 count, each argument as u32 length +
// bytes, then the working folder as u32 length + bytes. Arguments are bytes, not necessarily UTF-8.
[[nodiscard]] std::string encode_hand_over(HandOver const& hand_over);
// Reads the part after the leading length.
[[nodiscard]] core::Result<HandOver> decode_hand_over(std::string_view payload);

// The running instance's side: its listening socket (the name it holds for its whole life), and
// in the private folder's stand-in also the lock file.
struct PrimaryInstance {
    core::UniqueFd lock; // the stand-in only
    core::UniqueFd listener; // until serve_hand_overs takes it
    std::filesystem::path socket_path; // the stand-in only
    int listening_fd = -1; // the listener, as serve_hand_overs serves it
};

// GaveUp: a termination signal came while this start waited for the running instance to take its
// hand-over; nothing was handed over.
enum class InstanceRole : std::uint8_t { Primary, HandedOver, GaveUp };

struct InstanceClaim {
    InstanceRole role;
    std::optional<PrimaryInstance> primary; // set for Primary
    int signal = 0; // set for GaveUp: the signal's number
};

// Where an instance is found. The instance is named after what it protects, the data folder, by
// the folder's resolved path (core::instance_key: links followed; the folder itself may not exist
// yet, or may have been removed), so that starts that reach it by other spellings, or whose
// sessions name different private folders (or none), still meet. The private folder holds the
// stand-in only.
struct InstanceFolders {
    std::filesystem::path data;
    std::filesystem::path private_runtime;
};

// The termination signal (SIGINT, SIGTERM or SIGHUP) this process has received so far, 0 while none
// has come.
using ReceivedSignal = std::function<int()>;

// Becomes the running instance for `identifier` and the data folder, or hands `mine` to the one
// running and reports HandedOver once it has acknowledged. An instance that holds the name but
// does not take hand-overs (starting, or leaving) is waited for, within a bound; this start becomes
// the instance after it and any signal it received meanwhile is its own to act on. Once this start
// has reached the instance, a signal in `received_signal` ends the wait for its acknowledgement at
// once (GaveUp): a start that is handing over has nothing else to do with it, and an instance that
// does not answer would keep it waiting for seconds.
[[nodiscard]] core::Result<InstanceClaim> claim_single_instance(
    InstanceFolders const& folders, std::string_view identifier, HandOver const& mine,
    ReceivedSignal const& received_signal = {});

// Accepts hand-overs on `executor` for as long as the process runs; `received` is called on a
// thread of the executor, once per accepted hand-over.
void serve_hand_overs(boost::asio::any_io_executor executor, PrimaryInstance& primary,
                      std::function<void(HandOver)> received);

// The exit is granted: no further hand-over is taken. The name stays held until the process ends,
// so a start in the meantime waits for that end and then runs by itself, instead of handing its
// arguments to a program that is going away. Callable from any thread.
void stop_taking_hand_overs(PrimaryInstance const& primary);

// The deep link in a start's arguments: exactly two entries, the second a URL of one of `schemes`
// (compared without regard to case). Any other list gives nothing.
[[nodiscard]] std::optional<std::string> deep_link_from_arguments(std::span<std::string const> arguments,
                                                                  std::span<std::string_view const> schemes);

// What focus_existing_instance reaches of the shell. open_deep_link is empty when the deep-link
// handling is not registered; the window steps report nothing: their failures are ignored.
struct FocusTarget {
    std::function<void(std::string const& url)> open_deep_link;
    std::function<bool()> has_main_window;
    std::function<void()> show;
    std::function<void()> unminimize;
    std::function<void()> focus;
};

// Passes the arguments to the deep-link handling, then shows, un-minimises and focuses window
// "main", each step tried whatever happened to the one before. The working folder is not used.
void focus_existing_instance(FocusTarget const& target, std::span<std::string const> arguments,
                             std::string_view working_dir);

} // namespace vk::desktop
