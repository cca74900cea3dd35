// The judgement of calls arriving over the app scheme: whatever the request facts, a command is
// only let through as a POST with our marker from the main window's app document, and never with
// a foreign Origin.
// Input layout: a flags byte, then method, path, origin and top-level URI separated by NULs.

#include "../fuzz_target.hpp"

#include "dispatch/ipc_request.hpp"

#include <array>
#include <string>

using namespace vk;

VK_FUZZ_TARGET(ipc_request)
{
    if (size == 0)
        return 0;
    std::array<std::string_view, 4> parts {};
    auto rest = fuzz::as_text(data + 1, size - 1);
    for (auto& part : parts) {
        auto const end = rest.find('\0');
        part = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view {} : rest.substr(end + 1);
    }
    desktop::IpcRequest request;
    request.method = parts[0];
    request.path = parts[1];
    if (data[0] & 1)
        request.origin = parts[2];
    request.has_marker = (data[0] & 2) != 0;
    request.from_main_window = (data[0] & 4) != 0;
    request.top_level_uri = parts[3];

    auto const verdict = desktop::judge_ipc_request(request);
    (void)desktop::origin_of(parts[3]);
    if (verdict.command) {
        VK_FUZZ_CHECK(request.method == "POST");
        VK_FUZZ_CHECK(request.has_marker && request.from_main_window);
        VK_FUZZ_CHECK(!request.origin || *request.origin == desktop::app_origin);
        auto const top = desktop::origin_of(request.top_level_uri);
        VK_FUZZ_CHECK(top && *top == desktop::app_origin);
        VK_FUZZ_CHECK(desktop::is_ipc_path(request.path));
    } else {
        VK_FUZZ_CHECK(!verdict.refusal.empty());
    }
    return 0;
}
