// A tool call's outcome as the web UI hands it back (the browser tools' outputs carry web-page
// content: titles, texts, URLs, screenshots), rendered for the agent by both endpoints:
// - "/mcp" (render_tool_result): "isError" is present, and true, exactly when the outcome's "state"
//   is not "finished" (or a finished screenshot is not one); a success is one text item holding the output (null when missing), a
//   failure one text item holding {"errorCode","message","observation"} with the outcome's code and
//   message when they are texts and "unknown_result" / "操作失败" otherwise; a finished
//   "browser_screenshot" becomes the image item (the data URL's payload and type, when the data URL
//   is a base64 JPEG or PNG of fewer than 8,000,000 characters) plus its metadata, the dialog it
//   reports, or the invalid-screenshot failure;
// - the HTTP API (api_outcome_reply): 200 with {"data": output}, or the failure's status (409, 503,
//   504 by code, else 422) with {"error": {"code","message","observation"}}.
// Every body written parses back to the values above.
// Input layout: bit 0 of the first byte names the tool ("browser_screenshot" or another); the rest
// is the outcome's JSON.

#include "../fuzz_target.hpp"

#include <vk/core/json.hpp>
#include <vk/mcp/http_api.hpp>
#include <vk/mcp/mcp_endpoint.hpp>
#include <vk/mcp/relay.hpp>

#include <algorithm>
#include <string>

using namespace vk;
using core::json;

namespace {

json member_or_null(json const& object, char const* key)
{
    if (!object.is_object())
        return nullptr;
    auto const found = object.find(key);
    return found == object.end() ? json(nullptr) : *found;
}

std::string text_or(json const& object, char const* key, std::string_view fallback)
{
    auto const value = member_or_null(object, key);
    return value.is_string() ? value.get<std::string>() : std::string(fallback);
}

json parse_text_item(json const& item)
{
    VK_FUZZ_CHECK(item.is_object() && item.size() == 2 && item.value("type", "") == "text");
    auto const text = item.find("text");
    VK_FUZZ_CHECK(text != item.end() && text->is_string());
    auto parsed = core::parse_json(text->get_ref<std::string const&>(), 1 << 24);
    VK_FUZZ_CHECK(parsed);
    return std::move(*parsed);
}

bool is_base64_character(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/'
        || c == '=';
}

void check_failure(json const& rendered, json const& outcome, json const& output)
{
    VK_FUZZ_CHECK(rendered.size() == 2 && rendered.value("isError", false) == true);
    auto const& content = rendered["content"];
    VK_FUZZ_CHECK(content.is_array() && content.size() == 1);
    auto const failure = parse_text_item(content[0]);
    json const expected { { "errorCode", text_or(outcome, "errorCode", mcp::codes::unknown_result) },
        { "message", text_or(outcome, "message", mcp::texts::operation_failed) }, { "observation", output } };
    VK_FUZZ_CHECK(failure == expected);
}

void check_screenshot(json const& rendered, json const& output)
{
    auto const data_url = member_or_null(output, "dataUrl");
    if (data_url.is_string() && !data_url.get_ref<std::string const&>().empty()) {
        auto const& url = data_url.get_ref<std::string const&>();
        std::string_view mime;
        std::string_view payload;
        for (std::string_view const type : { "image/jpeg", "image/png" }) {
            auto const prefix = "data:" + std::string(type) + ";base64,";
            if (url.starts_with(prefix)) {
                mime = type;
                payload = std::string_view(url).substr(prefix.size());
            }
        }
        bool const valid = !mime.empty() && !payload.empty() && payload.size() < 8'000'000
            && std::ranges::all_of(payload, is_base64_character);
        if (!valid) {
            VK_FUZZ_CHECK(rendered == mcp::invalid_screenshot_result());
            return;
        }
        VK_FUZZ_CHECK(rendered.size() == 1);
        auto const& content = rendered["content"];
        VK_FUZZ_CHECK(content.is_array() && content.size() == 2);
        VK_FUZZ_CHECK(content[0] == (json { { "type", "image" }, { "mimeType", mime }, { "data", payload } }));
        auto const metadata = parse_text_item(content[1]);
        VK_FUZZ_CHECK(metadata.is_object() && metadata.size() == 5 && metadata.contains("coordinateSpace"));
        for (char const* key : { "snapshotId", "tabId", "url", "viewport" })
            VK_FUZZ_CHECK(metadata[key] == member_or_null(output, key));
        return;
    }
    if (member_or_null(output, "dialog").is_object()) {
        VK_FUZZ_CHECK(rendered.size() == 1 && rendered["content"].is_array() && rendered["content"].size() == 1);
        VK_FUZZ_CHECK(parse_text_item(rendered["content"][0]) == output);
        return;
    }
    VK_FUZZ_CHECK(rendered == mcp::invalid_screenshot_result());
}

void check_api_reply(core::ordered_json const& outcome, bool finished, json const& output)
{
    auto const reply = mcp::api_outcome_reply(outcome);
    auto body = core::parse_json(reply.body(), 1 << 24);
    VK_FUZZ_CHECK(body);
    VK_FUZZ_CHECK(reply[boost::beast::http::field::content_type] == "application/json");
    if (finished) {
        VK_FUZZ_CHECK(reply.result_int() == 200);
        VK_FUZZ_CHECK(*body == (json { { "data", output } }));
        return;
    }
    json const plain(outcome);
    auto const code = text_or(plain, "errorCode", mcp::codes::unknown_result);
    unsigned const status = code == mcp::codes::desktop_busy ? 409
        : code == mcp::codes::desktop_unavailable            ? 503
        : code == mcp::codes::unknown_result                 ? 504
                                                             : 422;
    VK_FUZZ_CHECK(reply.result_int() == status);
    json const expected { { "error",
        { { "code", code }, { "message", text_or(plain, "message", mcp::texts::operation_failed) },
            { "observation", output } } } };
    VK_FUZZ_CHECK(*body == expected);
}

} // namespace

VK_FUZZ_TARGET(tool_results)
{
    if (size == 0)
        return 0;
    std::string_view const tool = (data[0] & 1) != 0 ? "browser_screenshot" : "browser_snapshot";
    auto outcome = core::parse_ordered_json(fuzz::as_text(data + 1, size - 1), 1 << 20);
    if (!outcome)
        return 0;
    json const plain(*outcome);
    bool const finished = member_or_null(plain, "state") == "finished";
    json const output = member_or_null(plain, "output");

    check_api_reply(*outcome, finished, output);
    auto const rendered = mcp::render_tool_result(tool, *outcome);
    VK_FUZZ_CHECK(rendered.is_object());
    // Whatever the page put in the output, the result is written as the agent will read it.
    auto reread = core::parse_json(core::to_text(rendered), 1 << 24);
    VK_FUZZ_CHECK(reread && *reread == rendered);
    if (!finished) {
        check_failure(rendered, plain, output);
        return 0;
    }
    if (tool == "browser_screenshot") {
        check_screenshot(rendered, output);
        return 0;
    }
    VK_FUZZ_CHECK(!rendered.contains("isError"));
    VK_FUZZ_CHECK(rendered.size() == 1 && rendered["content"].is_array() && rendered["content"].size() == 1);
    VK_FUZZ_CHECK(parse_text_item(rendered["content"][0]) == output);
    return 0;
}
