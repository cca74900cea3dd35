// The cookie file a profile carries (written on other machines, read at account start) and the
// set-cookie parameters made from it:
// - the file is read exactly when it is a JSON object whose "cookies" is an array, and "cookie
//   snapshot is invalid" is the answer when it is JSON of another shape;
// - every cookie that is an object with a text "name" and "domain" and no opaque partition becomes
//   one parameter, in order, and nothing else does;
// - a parameter copies only the importable members, unchanged, and "expires" only for a cookie that
//   is not a session cookie;
// - a parameter is its own parameter, and the parameters written back as a cookie file read the
//   same again.

#include "../fuzz_target.hpp"

#include <vk/engine/profile_sync/devtools.hpp>

#include <algorithm>
#include <array>
#include <string>

using namespace vk;
using core::json;

namespace {

constexpr std::array<std::string_view, 12> importable { "name", "value", "domain", "path", "secure", "httpOnly",
    "sameSite", "priority", "sourceScheme", "sourcePort", "partitionKey", "expires" };

bool is_importable(json const& cookie)
{
    if (!cookie.is_object())
        return false;
    if (auto it = cookie.find("partitionKeyOpaque"); it != cookie.end() && *it == true)
        return false;
    auto const name = cookie.find("name");
    auto const domain = cookie.find("domain");
    return name != cookie.end() && name->is_string() && domain != cookie.end() && domain->is_string();
}

void check_param(json const& cookie, json const& param)
{
    VK_FUZZ_CHECK(param.is_object());
    auto const session_member = cookie.find("session");
    bool const session = session_member != cookie.end() && *session_member == true;
    for (auto const& [key, value] : param.items()) {
        VK_FUZZ_CHECK(std::find(importable.begin(), importable.end(), key) != importable.end());
        VK_FUZZ_CHECK(cookie.contains(key) && cookie[key] == value);
    }
    for (auto const key : importable) {
        std::string const name(key);
        bool const wanted = cookie.contains(name) && (name != "expires" || !session);
        VK_FUZZ_CHECK(param.contains(name) == wanted);
    }
    auto again = engine::cookie_to_set_param(param);
    VK_FUZZ_CHECK(again && *again == param);
}

} // namespace

VK_FUZZ_TARGET(cookie_snapshot)
{
    auto const bytes = fuzz::as_text(data, size);
    auto params = engine::read_cookie_snapshot(bytes);
    auto const value = core::parse_json(bytes, engine::devtools_defaults::max_message_bytes);
    bool const shaped = value && value->is_object() && value->contains("cookies") && (*value)["cookies"].is_array();
    if (!params) {
        VK_FUZZ_CHECK(params.error().kind == engine::ErrorKind::CookieSyncFailed);
        VK_FUZZ_CHECK(!shaped);
        VK_FUZZ_CHECK(params.error().message
            == "failed to sync cookies: " + (value ? std::string("cookie snapshot is invalid") : value.error().message));
        return 0;
    }
    VK_FUZZ_CHECK(shaped);
    auto const& cookies = (*value)["cookies"];
    std::size_t at = 0;
    for (auto const& cookie : cookies) {
        auto param = engine::cookie_to_set_param(cookie);
        VK_FUZZ_CHECK(param.has_value() == is_importable(cookie));
        if (!param)
            continue;
        VK_FUZZ_CHECK(at < params->size() && (*params)[at] == *param);
        check_param(cookie, *param);
        ++at;
    }
    VK_FUZZ_CHECK(at == params->size());

    // What the commit's export writes from these cookies is read as the same parameters.
    auto again = engine::read_cookie_snapshot(engine::cookie_export_file_text(cookies));
    VK_FUZZ_CHECK(again && *again == *params);
    return 0;
}
