#include <vk/core/json.hpp>

#include <algorithm>
#include <cmath>

namespace vk::core {

namespace {

// Finds the deepest nesting of arrays and objects without building anything, so that a hostile
// document cannot make the parser recurse deeply. Strings are skipped with their escapes.
bool within_depth(std::string_view text, std::size_t max_depth)
{
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char const c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
        case '"':
            in_string = true;
            break;
        case '[':
        case '{':
            if (++depth > max_depth)
                return false;
            break;
        case ']':
        case '}':
            if (depth > 0)
                --depth;
            break;
        default:
            break;
        }
    }
    return true;
}

// "line L, column C" of the byte at 1-based offset `byte` (one past the end at the end of input);
// columns count bytes.
std::string text_position(std::string_view text, std::size_t byte)
{
    std::size_t const offset = byte == 0 ? 0 : byte - 1;
    std::string_view const before = text.substr(0, std::min(offset, text.size()));
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < before.size(); ++i) {
        if (before[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(offset - line_start + 1);
}

template<typename Json>
Result<Json> parse_bounded(std::string_view text, std::size_t max_bytes, std::size_t max_depth)
{
    if (text.size() > max_bytes)
        return fail(ErrorKind::TooLarge, "JSON text is larger than " + std::to_string(max_bytes) + " bytes");
    if (!within_depth(text, max_depth))
        return fail(ErrorKind::InvalidInput, "JSON text is nested deeper than " + std::to_string(max_depth) + " levels");
    // Parse errors are reported by position only: nlohmann's own message quotes the input.
    try {
        return Json::parse(text.begin(), text.end());
    } catch (typename Json::parse_error const& error) {
        return fail(ErrorKind::InvalidInput, "invalid JSON text at " + text_position(text, error.byte));
    } catch (typename Json::exception const&) {
        // A number whose exponent overflows a double ("1e999999") is out_of_range, not a parse error.
        return fail(ErrorKind::InvalidInput, "invalid JSON text: a number is out of range");
    }
}

} // namespace

Result<json> parse_json(std::string_view text, std::size_t max_bytes, std::size_t max_depth)
{
    return parse_bounded<json>(text, max_bytes, max_depth);
}

Result<ordered_json> parse_ordered_json(std::string_view text, std::size_t max_bytes, std::size_t max_depth)
{
    return parse_bounded<ordered_json>(text, max_bytes, max_depth);
}

std::string to_text(json const& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }
std::string to_text(ordered_json const& value)
{
    return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}
std::string to_pretty_text(json const& value, int indent)
{
    return value.dump(indent, ' ', false, json::error_handler_t::replace);
}
std::string to_pretty_text(ordered_json const& value, int indent)
{
    return value.dump(indent, ' ', false, ordered_json::error_handler_t::replace);
}

std::optional<std::uint64_t> json_to_u64(json const& value)
{
    // nlohmann keeps every number written with a fraction or an exponent as a float, so 3.0 and
    // 1e2 are refused here along with real fractions.
    if (value.is_number_unsigned())
        return value.get_ref<json::number_unsigned_t const&>();
    if (value.is_number_integer()) {
        auto const v = value.get_ref<json::number_integer_t const&>();
        if (v >= 0)
            return static_cast<std::uint64_t>(v);
    }
    return std::nullopt;
}

std::optional<std::int64_t> json_to_i64(json const& value)
{
    if (value.is_number_unsigned()) {
        auto const v = value.get_ref<json::number_unsigned_t const&>();
        if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(v);
        return std::nullopt;
    }
    if (value.is_number_integer())
        return value.get_ref<json::number_integer_t const&>();
    return std::nullopt;
}

RecordReader::RecordReader(json const& value, std::string what)
    : m_value(value)
    , m_what(std::move(what))
{
    if (!m_value.is_object())
        m_error = Error { ErrorKind::InvalidInput, m_what + " must be a JSON object" };
}

Result<void> RecordReader::finish() const
{
    if (m_error)
        return std::unexpected(*m_error);
    return {};
}

void RecordReader::complain(std::string_view key, std::string_view expected)
{
    if (!m_error)
        m_error = Error { ErrorKind::InvalidInput,
                          m_what + ": \"" + std::string(key) + "\" must be " + std::string(expected) };
}

void RecordReader::complain_text(std::string message)
{
    if (!m_error)
        m_error = Error { ErrorKind::InvalidInput, std::move(message) };
}

bool RecordReader::has(std::string_view key) const
{
    if (!m_value.is_object())
        return false;
    auto it = m_value.find(key);
    return it != m_value.end() && !it->is_null();
}

json const* RecordReader::member(std::string_view key, bool required, std::string_view expected)
{
    if (m_error)
        return nullptr;
    auto it = m_value.find(key);
    if (it == m_value.end() || it->is_null()) {
        if (required)
            complain(key, expected);
        return nullptr;
    }
    return &*it;
}

std::string RecordReader::string(std::string_view key)
{
    return optional_string_impl(key, true).value_or(std::string {});
}

std::optional<std::string> RecordReader::optional_string(std::string_view key)
{
    return optional_string_impl(key, false);
}

std::optional<std::string> RecordReader::optional_string_impl(std::string_view key, bool required)
{
    auto const* value = member(key, required, "a string");
    if (!value)
        return std::nullopt;
    if (!value->is_string()) {
        complain(key, "a string");
        return std::nullopt;
    }
    return value->get_ref<std::string const&>();
}

Secret RecordReader::secret(std::string_view key) { return Secret(string(key)); }

std::optional<Secret> RecordReader::optional_secret(std::string_view key)
{
    auto text = optional_string(key);
    if (!text)
        return std::nullopt;
    return Secret(std::move(*text));
}

bool RecordReader::boolean(std::string_view key) { return optional_boolean_impl(key, true).value_or(false); }
std::optional<bool> RecordReader::optional_boolean(std::string_view key) { return optional_boolean_impl(key, false); }

std::optional<bool> RecordReader::optional_boolean_impl(std::string_view key, bool required)
{
    auto const* value = member(key, required, "a boolean");
    if (!value)
        return std::nullopt;
    if (!value->is_boolean()) {
        complain(key, "a boolean");
        return std::nullopt;
    }
    return value->get<bool>();
}

std::optional<std::uint64_t> RecordReader::read_u64(std::string_view key, bool required)
{
    constexpr std::string_view expected = "an unsigned integer";
    auto const* value = member(key, required, expected);
    if (!value)
        return std::nullopt;
    auto number = json_to_u64(*value);
    if (!number)
        complain(key, expected);
    return number;
}

std::optional<std::int64_t> RecordReader::read_i64(std::string_view key, bool required)
{
    constexpr std::string_view expected = "an integer";
    auto const* value = member(key, required, expected);
    if (!value)
        return std::nullopt;
    auto number = json_to_i64(*value);
    if (!number)
        complain(key, expected);
    return number;
}

std::uint64_t RecordReader::u64(std::string_view key) { return read_u64(key, true).value_or(0); }
std::optional<std::uint64_t> RecordReader::optional_u64(std::string_view key) { return read_u64(key, false); }
std::int64_t RecordReader::i64(std::string_view key) { return read_i64(key, true).value_or(0); }
std::optional<std::int64_t> RecordReader::optional_i64(std::string_view key) { return read_i64(key, false); }

std::optional<long double> RecordReader::bounded(std::string_view key, long double min, long double max, bool required)
{
    std::string expected = "an integer in " + std::to_string(static_cast<long long>(min)) + ".."
        + (max > static_cast<long double>(std::numeric_limits<long long>::max())
               ? std::to_string(static_cast<unsigned long long>(max))
               : std::to_string(static_cast<long long>(max)));
    auto const* value = member(key, required, expected);
    if (!value)
        return std::nullopt;
    long double number = 0;
    if (auto u = json_to_u64(*value))
        number = static_cast<long double>(*u);
    else if (auto i = json_to_i64(*value))
        number = static_cast<long double>(*i);
    else {
        complain(key, expected);
        return std::nullopt;
    }
    if (number < min || number > max) {
        complain(key, expected);
        return std::nullopt;
    }
    return number;
}

double RecordReader::number(std::string_view key) { return optional_number_impl(key, true).value_or(0.0); }
std::optional<double> RecordReader::optional_number(std::string_view key) { return optional_number_impl(key, false); }

std::optional<double> RecordReader::optional_number_impl(std::string_view key, bool required)
{
    auto const* value = member(key, required, "a number");
    if (!value)
        return std::nullopt;
    if (!value->is_number()) {
        complain(key, "a number");
        return std::nullopt;
    }
    return value->get<double>();
}

json RecordReader::any(std::string_view key)
{
    if (m_error)
        return nullptr;
    auto it = m_value.find(key);
    if (it == m_value.end()) {
        complain(key, "present");
        return nullptr;
    }
    return *it;
}

std::optional<json> RecordReader::optional_any(std::string_view key)
{
    if (m_error)
        return std::nullopt;
    auto it = m_value.find(key);
    if (it == m_value.end())
        return std::nullopt;
    return *it;
}

json const* RecordReader::typed_member(std::string_view key, bool required, json::value_t type)
{
    std::string_view const expected = type == json::value_t::object ? "an object" : "an array";
    auto const* value = member(key, required, expected);
    if (value && value->type() != type) {
        complain(key, expected);
        return nullptr;
    }
    return value;
}

json const* RecordReader::object(std::string_view key) { return typed_member(key, true, json::value_t::object); }
json const* RecordReader::optional_object(std::string_view key)
{
    return typed_member(key, false, json::value_t::object);
}
json const* RecordReader::array(std::string_view key) { return typed_member(key, true, json::value_t::array); }
json const* RecordReader::optional_array(std::string_view key)
{
    return typed_member(key, false, json::value_t::array);
}

std::string RecordReader::one_of(std::string_view key, std::initializer_list<std::string_view> allowed)
{
    std::string expected = "one of";
    for (auto const& name : allowed)
        expected += (expected.size() > 6 ? ", \"" : " \"") + std::string(name) + "\"";
    auto const* value = member(key, true, expected);
    if (!value)
        return {};
    if (value->is_string()) {
        auto const& text = value->get_ref<std::string const&>();
        for (auto const& name : allowed)
            if (text == name)
                return text;
    }
    complain(key, expected);
    return {};
}

} // namespace vk::core
