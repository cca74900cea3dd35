/*
 * Parses a complete JSON text into a tree of Value nodes by recursive descent, then compares that
 * tree with a JSON library's value or turns it into one. read() runs a one-use Reader whose
 * methods share a single position in the text; the first failure passes straight up and leaves no
 * result. Numbers stay as their literal text in the tree, and as_u64 and as_i64 decide later
 * whether one is an exact integer. equals() and to_json() apply the same order of number checks,
 * so both agree on which kind a literal becomes.
 */
#pragma once

// A JSON reader written apart from the product's, straight from RFC 8259's grammar, so that a
// target checks what a reader took from its input against a second reading instead of against
// the same reader. It holds to what the product promises beyond the grammar: nesting of at most
// 128 levels, a leading byte order mark ignored, a lone surrogate's escape read as U+FFFD, a
// number past the range of a double refused, and of repeated keys the last one counting.

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk::fuzz::strict {

// One node of the tree, owning copies of its text so that it does not depend on the input. `kind`
// tells which of the other fields count. In an object keys[i] belongs to items[i], so the two
// vectors must grow together.
struct Value {
    enum class Kind : std::uint8_t { Null, Boolean, Number, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::string text;              // a string's UTF-8, or a number's literal as written
    std::vector<std::string> keys; // an object's keys, in order, repeats included
    std::vector<Value> items;      // an array's items, or an object's values beside `keys`
};

namespace detail {

// Holds a view of the text, which must outlive it, and a position that only moves forward. The
// read methods return false on a breach of the grammar and may leave `out` half filled; document()
// then drops it all.
class Reader {
public:
    Reader(std::string_view text, std::size_t max_depth)
        : m_text(text)
        , m_max_depth(max_depth)
    {
    }

    // Takes exactly one value with optional space around it. An empty text fails, and so does
    // anything left over: in "01" the number ends after the 0 and the remaining 1 is refused here.
    std::optional<Value> document()
    {
        if (m_text.starts_with("\xEF\xBB\xBF"))
            m_at = 3;
        Value value;
        if (!read_value(value, 0))
            return std::nullopt;
        skip_space();
        if (m_at != m_text.size())
            return std::nullopt;
        return value;
    }

private:
    // peek() does not check the end, so more() has to hold before it is called.
    bool more() const { return m_at < m_text.size(); }
    char peek() const { return m_text[m_at]; }

    void skip_space()
    {
        while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
            ++m_at;
    }

    // Looks no further than the word itself; in "truex" the x is left for the caller, which
    // refuses it.
    bool literal(std::string_view word)
    {
        if (!m_text.substr(m_at).starts_with(word))
            return false;
        m_at += word.size();
        return true;
    }

    // `depth` is the number of arrays and objects already open around this value. With a limit of
    // 128, the 128th opening bracket is met at depth 127 and passes, while the 129th is met at
    // depth 128 and fails. This also bounds the recursion.
    bool read_value(Value& out, std::size_t depth)
    {
        skip_space();
        if (!more())
            return false;
        switch (peek()) {
        case '{':
            return depth < m_max_depth && read_object(out, depth + 1);
        case '[':
            return depth < m_max_depth && read_array(out, depth + 1);
        case '"':
            out.kind = Value::Kind::String;
            return read_string(out.text);
        case 't':
            out.kind = Value::Kind::Boolean;
            out.boolean = true;
            return literal("true");
        case 'f':
            out.kind = Value::Kind::Boolean;
            return literal("false");
        case 'n':
            return literal("null");
        default:
            return read_number(out);
        }
    }

    // Starts on the opening brace. Only an empty object may close before a key: after a comma the
    // loop demands a quote, so {"a":1,} fails.
    bool read_object(Value& out, std::size_t depth)
    {
        out.kind = Value::Kind::Object;
        ++m_at;
        skip_space();
        if (more() && peek() == '}') {
            ++m_at;
            return true;
        }
        for (;;) {
            skip_space();
            std::string key;
            if (!more() || peek() != '"' || !read_string(key))
                return false;
            skip_space();
            if (!more() || peek() != ':')
                return false;
            ++m_at;
            Value item;
            if (!read_value(item, depth))
                return false;
            // Repeated keys are all kept in the order they came; which one counts is settled by
            // member().
            out.keys.push_back(std::move(key));
            out.items.push_back(std::move(item));
            skip_space();
            if (!more())
                return false;
            if (peek() == '}') {
                ++m_at;
                return true;
            }
            if (peek() != ',')
                return false;
            ++m_at;
        }
    }

    // Starts on the opening bracket. After a comma another value must follow, so in [1,]
    // read_value meets the closing bracket, tries it as a number and fails.
    bool read_array(Value& out, std::size_t depth)
    {
        out.kind = Value::Kind::Array;
        ++m_at;
        skip_space();
        if (more() && peek() == ']') {
            ++m_at;
            return true;
        }
        for (;;) {
            Value item;
            if (!read_value(item, depth))
                return false;
            out.items.push_back(std::move(item));
            skip_space();
            if (!more())
                return false;
            if (peek() == ']') {
                ++m_at;
                return true;
            }
            if (peek() != ',')
                return false;
            ++m_at;
        }
    }

    // Splits the code point into groups of six bits behind a lead byte that tells the length:
    // U+00E9 becomes C3 A9. Callers pass no surrogates, since read_string joins or replaces them
    // first.
    static void append_utf8(std::string& out, std::uint32_t code)
    {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    // Four hex digits after "\u" at m_at.
    std::optional<std::uint32_t> unit_at(std::size_t at) const
    {
        // The six characters are the backslash, the u and the digits. The position is not moved,
        // so read_string can look ahead for a second escape and leave it unread when it does not
        // fit.
        if (at + 6 > m_text.size() || m_text[at] != '\\' || m_text[at + 1] != 'u')
            return std::nullopt;
        std::uint32_t unit = 0;
        for (std::size_t i = at + 2; i < at + 6; ++i) {
            char const c = m_text[i];
            // Each digit shifts the sum by four bits: 00e9 ends as 14 * 16 + 9 = 233.
            unit *= 16;
            if (c >= '0' && c <= '9')
                unit += static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                unit += static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                unit += static_cast<std::uint32_t>(c - 'A' + 10);
            else
                return std::nullopt;
        }
        return unit;
    }

    // One UTF-8 sequence as Unicode 15 table 3-7 allows it, copied to `out`.
    bool copy_utf8(std::string& out)
    {
        auto const byte = [&](std::size_t i) { return static_cast<unsigned char>(m_text[m_at + i]); };
        unsigned char const lead = byte(0);
        std::size_t length = 0;
        // The range allowed for the second byte, narrowed for four lead bytes. E0 and F0 would
        // otherwise allow overlong forms, ED surrogates and F4 code points above U+10FFFF; ED A0
        // 80 fails because A0 is above 9F.
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        // The length is checked first, so byte(1) and the later bytes lie within the text.
        if (m_at + length > m_text.size() || byte(1) < low || byte(1) > high)
            return false;
        for (std::size_t i = 2; i < length; ++i)
            if (byte(i) < 0x80 || byte(i) > 0xBF)
                return false;
        out.append(m_text.substr(m_at, length));
        m_at += length;
        return true;
    }

    // Starts on the opening quote and appends the decoded text to `out`, ending just past the
    // closing quote. Raw control characters below 0x20 are refused, and so is a text that ends
    // before the quote.
    bool read_string(std::string& out)
    {
        ++m_at;
        for (;;) {
            if (!more())
                return false;
            auto const c = static_cast<unsigned char>(peek());
            if (c == '"') {
                ++m_at;
                return true;
            }
            if (c < 0x20)
                return false;
            if (c >= 0x80) {
                if (!copy_utf8(out))
                    return false;
                continue;
            }
            if (c != '\\') {
                out += static_cast<char>(c);
                ++m_at;
                continue;
            }
            if (m_at + 1 >= m_text.size())
                return false;
            char const escaped = m_text[m_at + 1];
            std::string_view const simple = "\"\\/bfnrt";
            // Matches `simple` place by place: n is at index 5 there and a line feed is at index 5
            // here. The two must stay in step.
            std::string_view const meant = "\"\\/\b\f\n\r\t";
            if (auto const i = simple.find(escaped); i != std::string_view::npos) {
                out += meant[i];
                m_at += 2;
                continue;
            }
            auto const unit = unit_at(m_at);
            if (!unit)
                return false;
            m_at += 6;
            if (*unit >= 0xD800 && *unit <= 0xDBFF) {
                // A high surrogate needs a low one right after it. D83D and DE00 give 0x10000 +
                // (0x3D << 10) + 0x200 = U+1F600.
                auto const second = unit_at(m_at);
                if (second && *second >= 0xDC00 && *second <= 0xDFFF) {
                    m_at += 6;
                    append_utf8(out, 0x10000 + ((*unit - 0xD800) << 10) + (*second - 0xDC00));
                    continue;
                }
                append_utf8(out, 0xFFFD);
            } else if (*unit >= 0xDC00 && *unit <= 0xDFFF) {
                append_utf8(out, 0xFFFD);
            } else {
                append_utf8(out, *unit);
            }
        }
    }

    // Moves past a run of digits and is false when there is none, which refuses "1." and "1e".
    bool digits()
    {
        std::size_t const start = m_at;
        while (more() && peek() >= '0' && peek() <= '9')
            ++m_at;
        return m_at > start;
    }

    // A leading 0 stands alone, and a minus sign needs a digit after it. The literal is stored
    // unchanged, since converting it here would lose the difference between 1 and 1.0 and the
    // exact digits of large integers.
    bool read_number(Value& out)
    {
        std::size_t const start = m_at;
        if (more() && peek() == '-')
            ++m_at;
        if (more() && peek() == '0')
            ++m_at;
        else if (!more() || peek() < '1' || peek() > '9' || !digits())
            return false;
        if (more() && peek() == '.') {
            ++m_at;
            if (!digits())
                return false;
        }
        if (more() && (peek() == 'e' || peek() == 'E')) {
            ++m_at;
            if (more() && (peek() == '+' || peek() == '-'))
                ++m_at;
            if (!digits())
                return false;
        }
        out.kind = Value::Kind::Number;
        out.text = std::string(m_text.substr(start, m_at - start));
        // strtod gives infinity for a literal such as 1e400, which is refused; one too small for a
        // double, such as 1e-400, is still finite and passes.
        return std::isfinite(std::strtod(out.text.c_str(), nullptr));
    }

    std::string_view m_text;
    std::size_t m_max_depth;
    std::size_t m_at = 0;
};

} // namespace detail

inline std::optional<Value> read(std::string_view text, std::size_t max_depth = 128)
{
    return detail::Reader(text, max_depth).document();
}

// The value of `key`; of repeated keys, the last.
inline Value const* member(Value const& object, std::string_view key)
{
    if (object.kind != Value::Kind::Object)
        return nullptr;
    for (std::size_t i = object.keys.size(); i-- > 0;)
        if (object.keys[i] == key)
            return &object.items[i];
    return nullptr;
}

// A number written as a whole number without fraction or exponent, read exactly when it fits.
inline bool is_integer_literal(Value const& value)
{
    return value.kind == Value::Kind::Number && value.text.find_first_of(".eE") == std::string::npos;
}

inline std::optional<std::uint64_t> as_u64(Value const& value)
{
    if (!is_integer_literal(value))
        return std::nullopt;
    // strtoull would accept a minus sign and wrap the result around, so negative literals are
    // dealt with before it is called.
    if (value.text == "-0")
        return 0;
    if (value.text.starts_with('-'))
        return std::nullopt;
    // strtoull sets errno on overflow but does not clear it on success, so an older ERANGE would
    // be mistaken for a new one. 18446744073709551615 is the largest literal that passes.
    errno = 0;
    auto const number = std::strtoull(value.text.c_str(), nullptr, 10);
    if (errno == ERANGE)
        return std::nullopt;
    return number;
}

// The sign is left to strtoll, so -0 gives 0; a literal outside the signed 64-bit range gives
// nothing.
inline std::optional<std::int64_t> as_i64(Value const& value)
{
    if (!is_integer_literal(value))
        return std::nullopt;
    errno = 0;
    auto const number = std::strtoll(value.text.c_str(), nullptr, 10);
    if (errno == ERANGE)
        return std::nullopt;
    return number;
}

// Takes a pointer so that the result of member() can be passed straight in, with a missing key
// giving nothing.
inline std::optional<std::string> as_text(Value const* value)
{
    if (!value || value->kind != Value::Kind::String)
        return std::nullopt;
    return value->text;
}

// Whether a value the product read holds exactly this reading: the same kinds, texts and
// numbers, and an object's keys (the last of repeated ones) with equal values.
template <typename Json> bool equals(Value const& value, Json const& json)
{
    switch (value.kind) {
    case Value::Kind::Null:
        return json.is_null();
    case Value::Kind::Boolean:
        return json.is_boolean() && json.template get<bool>() == value.boolean;
    case Value::Kind::String:
        return json.is_string() && json.template get_ref<std::string const&>() == value.text;
    case Value::Kind::Number:
        // Unsigned is tried first, then signed, then double: 5 must be held as unsigned, -5 as
        // signed, and 18446744073709551616 as a double. -0 is kept out of the first case and must
        // be held as a signed 0.
        if (auto const u = as_u64(value); u && value.text != "-0")
            return json.is_number_unsigned() && json.template get<std::uint64_t>() == *u;
        // is_number_integer() is true for unsigned values too, so those are ruled out separately.
        if (auto const i = as_i64(value))
            return json.is_number_integer() && !json.is_number_unsigned() && json.template get<std::int64_t>() == *i;
        return json.is_number_float() && json.template get<double>() == std::strtod(value.text.c_str(), nullptr);
    case Value::Kind::Array:
        if (!json.is_array() || json.size() != value.items.size())
            return false;
        for (std::size_t i = 0; i < value.items.size(); ++i)
            if (!equals(value.items[i], json[i]))
                return false;
        return true;
    case Value::Kind::Object: {
        if (!json.is_object())
            return false;
        std::size_t distinct = 0;
        for (std::size_t i = 0; i < value.keys.size(); ++i) {
            if (member(value, value.keys[i]) != &value.items[i])
                continue; // a later repeat counts
            ++distinct;
            auto const found = json.find(value.keys[i]);
            if (found == json.end() || !equals(value.items[i], *found))
                return false;
        }
        // Every distinct key was found, so equal counts mean that `json` has no others. For
        // {"a":1,"a":2} the first entry is skipped, the second is compared, and the size must be
        // 1.
        return json.size() == distinct;
    }
    }
    return false;
}

// The reading as a JSON value, to build expected replies from.
inline nlohmann::json to_json(Value const& value)
{
    switch (value.kind) {
    case Value::Kind::Null:
        return nullptr;
    case Value::Kind::Boolean:
        return value.boolean;
    case Value::Kind::String:
        return value.text;
    case Value::Kind::Number:
        // The same order as in equals(), so -0 becomes a signed 0 and an integer too large for 64
        // bits becomes a double.
        if (auto const u = as_u64(value); u && value.text != "-0")
            return *u;
        if (auto const i = as_i64(value))
            return *i;
        return std::strtod(value.text.c_str(), nullptr);
    case Value::Kind::Array: {
        auto out = nlohmann::json::array();
        for (auto const& item : value.items)
            out.push_back(to_json(item));
        return out;
    }
    case Value::Kind::Object: {
        auto out = nlohmann::json::object();
        // Assigning in order lets a later repeat overwrite an earlier one, in line with member().
        for (std::size_t i = 0; i < value.keys.size(); ++i)
            out[value.keys[i]] = to_json(value.items[i]);
        return out;
    }
    }
    return nullptr;
}

} // namespace vk::fuzz::strict
