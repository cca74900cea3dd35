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

enum class FrameKind : std::uint8_t { TopLevel, Subframe };
enum class ViewKind : std::uint8_t { Window, Other };

// Who made the call, as the shell saw it before handing the call over.
struct Caller {
    std::string window_label;
    std::string origin; // the calling document's origin, e.g. "vellumkite://app"
    FrameKind frame = FrameKind::TopLevel;
    ViewKind view = ViewKind::Window;
};

// A page may post raw bytes instead of a JSON object; no named argument can be read from them.
struct RawBody {
    std::vector<std::uint8_t> bytes;
};

using Arguments = std::variant<core::json, RawBody>;

// One call from the page. The dispatcher takes it over; a task command moves it into its task.
struct Invocation {
    std::string command;
    Arguments arguments = core::json::object();
    Caller caller;
    std::shared_ptr<AppHandle const> app;
    std::shared_ptr<ManagedStates const> states;
    ReplyHandle reply;
};

} // namespace vk::desktop
