/*
 * Turns the query string, JSON body and path arguments of an API request into one JSON object of
 * tool arguments. GET routes take their arguments from the query and other methods from the body;
 * using the wrong place is refused with a status, a code and a message. Query values are text, so
 * the tool's input schema decides which of them are read as JSON. Path arguments are merged last
 * and may not be repeated in the payload.
 */
#include <vk/mcp/http_api.hpp>
#include <vk/mcp/tool_catalogue.hpp>

#include <vk/core/encoding.hpp>
#include <vk/core/utf8.hpp>

#include <algorithm>

namespace vk::mcp {

namespace api_texts {
inline constexpr std::string_view get_with_body = "GET parameters must be in the query string";
inline constexpr std::string_view write_with_query = "Use a JSON body for write parameters";
inline constexpr std::string_view duplicate_query = "Duplicate query parameter";
inline constexpr std::string_view repeated_path_argument = "Path parameters must not be repeated in the payload";
inline constexpr std::string_view not_json = "Content-Type must be application/json";
inline constexpr std::string_view not_an_object = "Expected a JSON object";
} // namespace api_texts

namespace {

// Handed to the JSON parser as its size limit, both for a body and for a single query value.
constexpr std::size_t max_body_bytes = 524'288;

std::unexpected<ApiRefusal> refuse(unsigned status, std::string_view code, std::string_view message)
{
    return std::unexpected(ApiRefusal { status, code, std::string(message) });
}

} // namespace

std::string percent_decode(std::string_view text, bool plus_is_space)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char const c = text[i];
        if (c == '+' && plus_is_space) {
            // With plus_is_space, "a+b%20c" becomes "a b c"; without it the plus stays.
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && core::hex_value(text[i + 1]) >= 0
            && core::hex_value(text[i + 2]) >= 0) {
            // For "%41" this is 4 * 16 + 1 = 65, the letter A. The output is not scanned again, so
            // "%2541" gives "%41".
            out.push_back(static_cast<char>(core::hex_value(text[i + 1]) * 16 + core::hex_value(text[i + 2])));
            i += 2;
        } else {
            // An incomplete or malformed escape such as "%4" or "%zz" is kept as it stands instead
            // of failing.
            out.push_back(c);
        }
    }
    return out;
}

namespace {

// The declared JSON type of one argument of the tool, if any.
std::string_view declared_type(std::string_view tool, std::string const& name)
{
    auto const* descriptor = find_tool(tool);
    // An unknown tool, a missing schema part or a type that is not a single string gives an empty
    // view, and the caller then keeps the value as text.
    if (!descriptor)
        return {};
    auto const schema = descriptor->find("inputSchema");
    if (schema == descriptor->end() || !schema->is_object())
        return {};
    auto const properties = schema->find("properties");
    if (properties == schema->end() || !properties->is_object())
        return {};
    auto const property = properties->find(name);
    if (property == properties->end() || !property->is_object())
        return {};
    auto const type = property->find("type");
    if (type == property->end() || !type->is_string())
        return {};
    // The view points into the tool's descriptor and is not a copy, so it is valid only while the
    // descriptor is.
    return type->get_ref<std::string const&>();
}

} // namespace

std::vector<std::pair<std::string, std::string>> decode_form_pairs(std::string_view query)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!query.empty()) {
        // Splitting comes before decoding, so an encoded "%26" stays part of a value.
        // "a=1&&b&c=x=y" gives a with "1", b with an empty value and c with "x=y".
        auto const amp = query.find('&');
        auto const pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view {} : query.substr(amp + 1);
        if (pair.empty())
            continue;
        auto const equals = pair.find('=');
        auto const name = pair.substr(0, equals);
        auto const value = equals == std::string_view::npos ? std::string_view {} : pair.substr(equals + 1);
        // Escapes can produce bytes that are not valid UTF-8, so the replacement has to follow the
        // decoding.
        pairs.emplace_back(core::replace_invalid_utf8(percent_decode(name, true)),
            core::replace_invalid_utf8(percent_decode(value, true)));
    }
    return pairs;
}

bool is_json_content_type(std::optional<std::string_view> value)
{
    if (!value)
        return false;
    // Parameters after the semicolon are ignored: "Application/JSON ; charset=utf-8" is cut,
    // trimmed and then matches without regard to ASCII case.
    auto type = value->substr(0, value->find(';'));
    auto const blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!type.empty() && blank(type.front()))
        type.remove_prefix(1);
    while (!type.empty() && blank(type.back()))
        type.remove_suffix(1);
    constexpr std::string_view expected = "application/json";
    return type.size() == expected.size() && std::ranges::equal(type, expected, [](char a, char b) {
        return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
    });
}

// Needs only to know whether a body follows, not its bytes, so it can be called before a body is
// read. read_api_arguments applies the same rules again.
std::optional<ApiRefusal> refuse_api_payload(ApiRoute const& route, std::string_view raw_query,
    BodyFollows body_follows, std::optional<std::string_view> content_type)
{
    if (route.method == "GET") {
        if (body_follows == BodyFollows::Yes)
            return ApiRefusal { 400, "invalid_arguments", std::string(api_texts::get_with_body) };
        return std::nullopt;
    }
    if (!raw_query.empty())
        return ApiRefusal { 400, "invalid_arguments", std::string(api_texts::write_with_query) };
    // The content type matters only when there is a body; a write without one passes and ends up
    // with an empty object plus its path arguments.
    if (body_follows == BodyFollows::Yes && !is_json_content_type(content_type))
        return ApiRefusal { 415, "unsupported_media_type", std::string(api_texts::not_json) };
    return std::nullopt;
}

std::expected<core::json, ApiRefusal> read_api_arguments(ApiRoute const& route, std::string_view raw_query,
    std::string_view body, std::optional<std::string_view> content_type)
{
    auto const follows = body.empty() ? BodyFollows::No : BodyFollows::Yes;
    if (auto refusal = refuse_api_payload(route, raw_query, follows, content_type))
        return std::unexpected(std::move(*refusal));
    core::json arguments = core::json::object();
    if (route.method == "GET") {
        for (auto& [name, value] : decode_form_pairs(raw_query)) {
            // Names are compared after decoding, so "a=1&%61=2" counts as a duplicate.
            if (arguments.contains(name))
                return refuse(400, "invalid_arguments", api_texts::duplicate_query);
            auto const type = declared_type(route.tool, name);
            // Only integer and boolean arguments are read as JSON; the validator judges the result.
            if (type == "integer" || type == "boolean") {
                // For an integer argument "5" becomes the number 5, while "abc" does not parse and
                // falls through to be stored as a string. A string argument "5" stays text.
                if (auto parsed = core::parse_json(value, max_body_bytes)) {
                    arguments[name] = std::move(*parsed);
                    continue;
                }
            }
            arguments[name] = std::move(value);
        }
    } else if (!body.empty()) {
        auto parsed = core::parse_json(body, max_body_bytes);
        // Valid JSON that is not an object, such as an array, gets the same refusal as broken
        // JSON, because arguments are looked up by name.
        if (!parsed || !parsed->is_object())
            return refuse(400, "invalid_json", api_texts::not_an_object);
        arguments = std::move(*parsed);
    }
    for (auto const& [name, value] : route.pathArguments.items()) {
        // A clash is refused rather than resolved, so a payload cannot replace a value taken from
        // the path, even with an equal one.
        if (arguments.contains(name))
            return refuse(400, "invalid_arguments", api_texts::repeated_path_argument);
        arguments[name] = value;
    }
    return arguments;
}

} // namespace vk::mcp
