#pragma once

// Strict JSON reading and the two written forms.
//
// Outside data is never read with nlohmann's get<T>(), at() or value(): those silently turn 8080.9
// into 8080 and 70000 into 4464 for a 16-bit field. RecordReader reads each member by its exact
// JSON type and keeps the first complaint, which names the key and the expected type and never
// quotes the value (values may be passwords or tokens).

#include <vk/core/result.hpp>
#include <vk/core/secret.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk::core {

using json = nlohmann::json;                 // objects written with sorted keys
using ordered_json = nlohmann::ordered_json; // records written in declared member order

namespace limits {
inline constexpr std::size_t json_depth = 128;
}

// Parses text of at most max_bytes with a nesting-depth limit. The error text never contains
// input bytes. A lone surrogate's escape ("\ud800", as JSON.stringify writes a lone surrogate)
// reads as U+FFFD: no UTF-8 string can hold it.
[[nodiscard]] Result<json> parse_json(std::string_view text, std::size_t max_bytes,
                                      std::size_t max_depth = limits::json_depth);
[[nodiscard]] Result<ordered_json> parse_ordered_json(std::string_view text, std::size_t max_bytes,
                                                      std::size_t max_depth = limits::json_depth);

// An object of which each member is read that can be: a member whose value would take the text
// deeper than max_depth (the object itself being the first level) is left out of `value`, and its
// key is in `too_deep`. Text that is not an object is read as parse_json reads it.
struct JsonMembers {
    json value;
    std::vector<std::string> too_deep;
};
[[nodiscard]] Result<JsonMembers> parse_json_members(std::string_view text, std::size_t max_bytes,
                                                     std::size_t max_depth = limits::json_depth);

// Compact text. Invalid UTF-8 in strings is replaced by U+FFFD instead of throwing.
[[nodiscard]] std::string to_text(json const& value);
[[nodiscard]] std::string to_text(ordered_json const& value);
// Appends what to_text writes, straight into `out`: a value put into a longer line is written once.
void append_text(std::string& out, json const& value);
// Appends `text` as to_text writes a JSON string, without the quotation marks around it, so a
// long text can be put into a line without first being copied into a json value. Text that is
// not valid UTF-8 takes the same U+FFFD replacements as in to_text.
void append_json_string_body(std::string& out, std::string_view text);
// The length of `text` written so, counting each invalid UTF-8 byte as one.
[[nodiscard]] std::size_t json_string_body_length(std::string_view text);
// Pretty text with the given indent (files meant for people).
[[nodiscard]] std::string to_pretty_text(json const& value, int indent = 2);
[[nodiscard]] std::string to_pretty_text(ordered_json const& value, int indent = 2);

// Reads the members of one JSON object. Each accessor returns a default value once a complaint
// has been recorded; finish() reports the first complaint. Missing keys and null both mean
// "absent" for the optional_* accessors; the required ones refuse both.
//
// Complaints read: `<what>: "<key>" must be <expected>` (e.g. `proxy profile: "port" must be an
// integer in 1..65535`), or `<what> must be a JSON object` for a non-object.
class RecordReader {
public:
    RecordReader(json const& value, std::string what);

    [[nodiscard]] bool ok() const { return !m_error.has_value(); }
    [[nodiscard]] Result<void> finish() const;
    [[nodiscard]] std::optional<Error> const& error() const { return m_error; }

    // Text, only from a JSON string.
    std::string string(std::string_view key);
    std::optional<std::string> optional_string(std::string_view key);
    Secret secret(std::string_view key);
    std::optional<Secret> optional_secret(std::string_view key);

    bool boolean(std::string_view key);
    std::optional<bool> optional_boolean(std::string_view key);

    // Unsigned 64-bit over 0..18446744073709551615. Refuses negatives, fractions and every
    // number written with a fraction or an exponent (3.0, 1e2), strings and null.
    std::uint64_t u64(std::string_view key);
    std::optional<std::uint64_t> optional_u64(std::string_view key);

    // Signed 64-bit, with the same refusals.
    std::int64_t i64(std::string_view key);
    std::optional<std::int64_t> optional_i64(std::string_view key);

    // An integer inside [min, max], read as T.
    template<typename T>
    T integer(std::string_view key, T min = std::numeric_limits<T>::min(), T max = std::numeric_limits<T>::max())
    {
        auto value = bounded(key, static_cast<long double>(min), static_cast<long double>(max), true);
        return value ? static_cast<T>(*value) : T {};
    }
    template<typename T>
    std::optional<T> optional_integer(std::string_view key, T min = std::numeric_limits<T>::min(),
                                      T max = std::numeric_limits<T>::max())
    {
        auto value = bounded(key, static_cast<long double>(min), static_cast<long double>(max), false);
        return value ? std::optional<T>(static_cast<T>(*value)) : std::nullopt;
    }

    double number(std::string_view key);
    std::optional<double> optional_number(std::string_view key);

    // Any JSON value; the key must be present (null counts as present).
    json any(std::string_view key);
    // Any JSON value or absent (missing).
    std::optional<json> optional_any(std::string_view key);

    // A member that must be an object / array; returned by pointer into the read value, or nullptr
    // once a complaint is recorded.
    json const* object(std::string_view key);
    json const* optional_object(std::string_view key); // missing or null → nullptr, no complaint
    json const* array(std::string_view key);
    json const* optional_array(std::string_view key);

    // One of the given texts.
    std::string one_of(std::string_view key, std::initializer_list<std::string_view> allowed);

    // Records a complaint about key (e.g. from a nested reader or a rule across members).
    void complain(std::string_view key, std::string_view expected);
    void complain_text(std::string message);

    [[nodiscard]] bool has(std::string_view key) const; // present and not null
    [[nodiscard]] std::string const& what() const { return m_what; }

private:
    json const* member(std::string_view key, bool required, std::string_view expected);
    std::optional<long double> bounded(std::string_view key, long double min, long double max, bool required);
    std::optional<std::uint64_t> read_u64(std::string_view key, bool required);
    std::optional<std::int64_t> read_i64(std::string_view key, bool required);
    std::optional<std::string> optional_string_impl(std::string_view key, bool required);
    std::optional<bool> optional_boolean_impl(std::string_view key, bool required);
    std::optional<double> optional_number_impl(std::string_view key, bool required);
    json const* typed_member(std::string_view key, bool required, json::value_t type);

    json const& m_value;
    std::string m_what;
    std::optional<Error> m_error;
};

// Reads a JSON number as an unsigned 64-bit integer with the refusals described above.
[[nodiscard]] std::optional<std::uint64_t> json_to_u64(json const& value);
[[nodiscard]] std::optional<std::int64_t> json_to_i64(json const& value);

} // namespace vk::core
