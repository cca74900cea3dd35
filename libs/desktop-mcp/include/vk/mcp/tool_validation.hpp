#pragma once

// The check every agent tool call passes before it is queued for the web UI: a pure function of
// the tool name and the arguments that answers success or one fixed English text, which the
// endpoints hand to the agent unchanged.
//
// Standard JSON Schema validators disagree with this matcher at every edge that matters here
// (implicit length caps, integers as literals, "number" never matching, four UUID spellings), so
// the matcher is our own.
//
// Arguments must come from the JSON parser (core::parse_json): an integer schema accepts only a
// number the parser read from a literal without sign, fraction or exponent that fits 64 unsigned
// bits, which nlohmann keeps as an unsigned number ("-0" and "1.0" are held otherwise and fail).
// A value built in code must therefore hold whole numbers as std::uint64_t.

#include <vk/core/json.hpp>

#include <optional>
#include <string_view>

namespace vk::mcp {

namespace validation_texts {
inline constexpr std::string_view unknown_tool = "Unknown tool";
inline constexpr std::string_view invalid_tool_arguments = "Invalid tool arguments";
inline constexpr std::string_view not_an_object = "Arguments must be an object";
inline constexpr std::string_view missing_required = "Missing required argument";
inline constexpr std::string_view invalid_account_id = "Invalid accountId";
inline constexpr std::string_view invalid_browser_arguments = "Invalid browser arguments";
inline constexpr std::string_view unsupported_action = "Unsupported browser action";
inline constexpr std::string_view invalid_action_arguments = "Invalid action arguments";
inline constexpr std::string_view invalid_media_id = "Invalid mediaId";
inline constexpr std::string_view missing_wait_value = "Missing wait value";
inline constexpr std::string_view empty_wait_value = "Wait value must not be empty";
inline constexpr std::string_view unsupported_key = "Unsupported key";
inline constexpr std::string_view missing_tab_id = "Missing tabId";
inline constexpr std::string_view missing_dialog_id = "Missing dialogId";
inline constexpr std::string_view missing_download_id = "Missing downloadId";
inline constexpr std::string_view invalid_session_arguments = "Invalid browser session arguments";
inline constexpr std::string_view profile_and_proxy = "Specify either networkProfileId or proxy, not both";
inline constexpr std::string_view invalid_proxy_host = "Invalid proxy host";
inline constexpr std::string_view proxy_credentials_pair = "Proxy username and password must be provided together";
inline constexpr std::string_view invalid_url = "Invalid URL";
inline constexpr std::string_view unsupported_url = "Only HTTP(S) URLs without credentials are supported";
} // namespace validation_texts

// Nothing on success, else the refusal text (one of validation_texts, a static string).
using ValidationResult = std::optional<std::string_view>;

// Checks one call against the shared catalogue and the rules the schemas cannot express. Takes no
// lock and keeps no state.
[[nodiscard]] ValidationResult validate_tool_call(std::string_view tool, core::json const& arguments);

// Whether `value` matches `schema` by the catalogue's own rules: "enum" first, then "type"
// ("object", "string", "integer", "boolean", "array"; anything else never matches); strings are at
// most 5000 code points and arrays at most 40 items unless the schema says otherwise; only
// format "uuid" is checked.
[[nodiscard]] bool matches_schema(core::json const& value, core::json const& schema);

// Exactly one of "accountId" and "sessionId" is present, and it holds a UUID text.
[[nodiscard]] bool has_single_browser_target(core::json const& arguments);

// press_key's grammar: at most 80 bytes; distinct modifiers "Alt", "Meta", "Shift", "Control"
// joined by "+" before one key (a letter or digit, one of ',-./;=[\]` and the quote, or a named
// key such as "Enter" or "Plus").
[[nodiscard]] bool is_supported_key(std::string_view key);

// An absolute http or https URL (WHATWG parsing) with a host and without user name or password.
[[nodiscard]] ValidationResult check_web_url(std::string_view text);

// A wait condition that targets an element: "element_*", "checked" or "value_equals".
[[nodiscard]] bool is_element_condition(std::string_view condition);

} // namespace vk::mcp
