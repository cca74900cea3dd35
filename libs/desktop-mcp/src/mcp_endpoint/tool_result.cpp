/*
 * Turns a tool call's outcome into the JSON result sent to the agent: a content array, plus
 * isError on failure. render_tool_result splits the outcome with read_tool_outcome and sends the
 * output as one text item holding serialized JSON. A successful browser_screenshot goes through
 * render_screenshot instead, which yields an image item followed by its metadata, the dialog that
 * blocked it, or the invalid_screenshot error.
 */
#include <vk/mcp/mcp_endpoint.hpp>
#include <vk/mcp/relay.hpp>

#include <algorithm>
#include <array>

namespace vk::mcp {

namespace {

using core::json;

// Counts base64 characters after the prefix, not decoded bytes: four characters carry three bytes,
// so this admits just under 6,000,000 image bytes.
constexpr std::size_t max_screenshot_payload = 7'999'999;

json text_item(std::string text)
{
    return json { { "type", "text" }, { "text", std::move(text) } };
}

// '=' is accepted at any position, so "A=BC" passes: padding and length are left to the decoder.
bool is_base64_character(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/'
        || c == '=';
}

// Both members are views: payload points into the string given to read_data_url, which must
// outlive this struct.
struct ScreenshotData {
    std::string_view mime_type;
    std::string_view payload;
};

// Only the prefix, the alphabet and the size are checked: the agent decodes the image itself.
std::optional<ScreenshotData> read_data_url(std::string_view url)
{
    struct Form {
        std::string_view prefix;
        std::string_view mime_type;
    };
    static constexpr std::array<Form, 2> forms { Form { "data:image/jpeg;base64,", "image/jpeg" },
        Form { "data:image/png;base64,", "image/png" } };
    for (auto const& form : forms) {
        // The match is exact and case-sensitive: "data:image/jpg;base64," fits neither form and
        // ends in nullopt.
        if (!url.starts_with(form.prefix))
            continue;
        auto const payload = url.substr(form.prefix.size());
        if (payload.empty() || payload.size() > max_screenshot_payload
            || !std::ranges::all_of(payload, is_base64_character))
            return std::nullopt;
        return ScreenshotData { form.mime_type, payload };
    }
    return std::nullopt;
}

// An absent key becomes null, so the screenshot metadata has the same keys whatever the output
// lacks.
json member_or_null(json const& object, char const* key)
{
    auto const found = object.find(key);
    return found == object.end() ? json(nullptr) : *found;
}

json render_screenshot(json const& output)
{
    auto const* data_url = output.is_object() && output.contains("dataUrl") ? &output["dataUrl"] : nullptr;
    // A missing, non-string or empty dataUrl falls through to the dialog check; a non-empty one
    // that is malformed fails at once, even beside a dialog.
    if (data_url && data_url->is_string() && !data_url->get_ref<std::string const&>().empty()) {
        auto const data = read_data_url(data_url->get_ref<std::string const&>());
        if (!data)
            return invalid_screenshot_result();
        json metadata {
            { "coordinateSpace", "viewport CSS pixels; scale image coordinates using viewport width/height" },
            { "snapshotId", member_or_null(output, "snapshotId") },
            { "tabId", member_or_null(output, "tabId") },
            { "url", member_or_null(output, "url") },
            { "viewport", member_or_null(output, "viewport") },
        };
        json image { { "type", "image" }, { "mimeType", data->mime_type }, { "data", data->payload } };
        return json { { "content", json::array({ std::move(image), text_item(core::to_text(metadata)) }) } };
    }
    // A screenshot blocked by an open dialog reports the dialog instead of an image.
    if (output.is_object() && output.contains("dialog") && output["dialog"].is_object())
        return json { { "content", json::array({ text_item(core::to_text(output)) }) } };
    return invalid_screenshot_result();
}

} // namespace

// Carries no observation, unlike the failures built in render_tool_result, so the rejected output
// is not echoed back.
json invalid_screenshot_result()
{
    json const failure { { "errorCode", "invalid_screenshot" }, { "message", "截图格式无效" } };
    return json { { "content", json::array({ text_item(core::to_text(failure)) }) }, { "isError", true } };
}

json render_tool_result(std::string_view tool, core::ordered_json outcome)
{
    auto view = read_tool_outcome(outcome);
    outcome = nullptr; // the output moved into the view is the only copy still needed
    // Written with sorted keys, like every JSON the gateway sends.
    json output(std::move(view.output));
    if (view.succeeded) {
        // Reached on success only: a failed screenshot keeps its own error code and message below.
        if (tool == "browser_screenshot")
            return render_screenshot(output);
        return json { { "content", json::array({ text_item(core::to_text(output)) }) } };
    }
    json const failure {
        { "errorCode", std::move(view.errorCode) },
        { "message", std::move(view.message) },
        { "observation", std::move(output) },
    };
    return json { { "content", json::array({ text_item(core::to_text(failure)) }) }, { "isError", true } };
}

} // namespace vk::mcp
