#pragma once

#include "startup/app_handle.hpp"
#include "dispatch/managed_states.hpp"
#include "dispatch/reply.hpp"

#include <vk/core/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace vk::desktop {

enum class ViewKind : std::uint8_t { Window, Other };

// The web view that made the call, as the shell saw it. Whether it may call at all was judged
// before the call reached the dispatcher.
struct Caller {
    std::string window_label;
    ViewKind view = ViewKind::Window;
};

// A page may post raw bytes instead of a JSON object; no named argument can be read from them.
// `unreadable` says why a body meant as JSON was not read (not JSON, nested deeper than the
// limit); empty for bytes that were never meant as JSON.
struct RawBody {
    std::vector<std::uint8_t> bytes;
    std::string unreadable;
};

// The body as it arrived. The dispatcher parses it once the command is known: a task command in
// its task, so the thread that delivers the page's calls never parses a large body.
struct UnparsedJson {
    std::string text;
};

using Arguments = std::variant<core::json, RawBody, UnparsedJson>;

// Bodies up to this size are read; an 8 MB screenshot in base64 is the largest the UI sends.
inline constexpr std::size_t max_command_body_bytes = 16 * 1024 * 1024;


// One call from the page. The dispatcher takes it over; a task command moves it into its task.
struct Invocation {
    std::string command;
    Arguments arguments = core::json::object();
    // Keys of the argument object whose values were nested deeper than the limit and left out
    // of it: they are refused as such, while the other arguments are read.
    std::vector<std::string> too_deep_arguments;
    Caller caller;
    std::shared_ptr<AppHandle const> app;
    std::shared_ptr<ManagedStates const> states;
    ReplyHandle reply;
};

// Replaces an unparsed body by its JSON value: an empty body is an empty object, one that cannot be
// read stays raw bytes with the reason (no named argument can be read from it). An object's members
// nested deeper than the limit are left out and listed, so that its other members are still read.
void parse_arguments(Invocation& invocation);

} // namespace vk::desktop
