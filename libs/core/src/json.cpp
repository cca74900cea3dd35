/*
 * Parses JSON text under byte and depth limits, writes JSON values and string bodies, and reads
 * typed fields out of parsed objects. Parsing goes through prepare(), which checks the size and
 * looks for NUL bytes, deep nesting and lone surrogates before nlohmann sees the text. When only
 * the depth is exceeded, parse_json_members() falls back to an event-driven reader that keeps the
 * shallow members. RecordReader remembers the first failure it meets, after which its field
 * readers return defaults, so a caller reads its fields and then asks finish() whether they count.
 */
#include <vk/core/json.hpp>

#include <vk/core/utf8.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vk::core {

namespace {

// Reads the four hex digits at `at` as one UTF-16 code unit: "00e9" gives 0x00E9. Too few bytes or
// a character that is no hex digit gives nullopt, which both surrogate tests below take as false,
// so a broken escape is left for the parser to report.
std::optional<std::uint16_t> hex_unit(std::string_view text, std::size_t at)
{
    if (at + 4 > text.size())
        return std::nullopt;
    std::uint16_t unit = 0;
    for (char const c : text.substr(at, 4)) {
        int const digit = c >= '0' && c <= '9' ? c - '0'
            : c >= 'a' && c <= 'f'             ? c - 'a' + 10
            : c >= 'A' && c <= 'F'             ? c - 'A' + 10
                                               : -1;
        if (digit < 0)
            return std::nullopt;
        unit = static_cast<std::uint16_t>(unit * 16 + digit);
    }
    return unit;
}

bool is_high_surrogate(std::optional<std::uint16_t> unit) { return unit && *unit >= 0xD800 && *unit <= 0xDBFF; }
bool is_low_surrogate(std::optional<std::uint16_t> unit) { return unit && *unit >= 0xDC00 && *unit <= 0xDFFF; }

// What one pass over the text finds before it is parsed.
struct Survey {
    bool within_depth = true;
    // Offsets of "\uXXXX" escapes of a surrogate that is not half of a pair.
    std::vector<std::size_t> lone_surrogates;
};

// Finds the deepest nesting of arrays and objects without building anything, so that a hostile
// document cannot make the parser recurse deeply, and the escapes of lone surrogates. Strings are
// skipped with their escapes.
Survey survey(std::string_view text, std::size_t max_depth)
{
    Survey found;
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char const c = text[i];
        if (in_string) {
            if (c == '\\') {
                if (i + 1 < text.size() && text[i + 1] == 'u') {
                    auto const unit = hex_unit(text, i + 2);
                    // A unit read at i + 2 proves that the text reaches i + 6, so substr() cannot
                    // throw here; near the end it gives a shorter view that simply does not match.
                    if (is_high_surrogate(unit) && text.substr(i + 6, 2) == "\\u"
                        && is_low_surrogate(hex_unit(text, i + 8))) {
                        i += 11;
                        continue;
                    }
                    if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
                        found.lone_surrogates.push_back(i);
                        i += 5;
                        continue;
                    }
                }
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
        case '"':
            in_string = true;
            break;
        case '[':
        case '{':
            // The scan goes on after the limit is passed, because parse_json_members() still reads
            // such a text and needs every lone surrogate in it replaced. With a limit of 2, "[["
            // is within depth and a third bracket is not.
            if (++depth > max_depth)
                found.within_depth = false;
            break;
        case ']':
        case '}':
            // Surplus closing brackets are the parser's to report; here the unsigned count must
            // not wrap below zero.
            if (depth > 0)
                --depth;
            break;
        default:
            break;
        }
    }
    return found;
}

// JavaScript strings may hold a lone surrogate, and JSON.stringify writes it as its escape. Such
// text is valid JSON, but no UTF-8 string can hold the code unit: it is read as U+FFFD, as a
// browser's TextEncoder does. The replacement escape has the same length, so error positions
// still point into the text as given.
std::string with_lone_surrogates_replaced(std::string_view text, std::vector<std::size_t> const& at)
{
    std::string out(text);
    for (std::size_t const offset : at)
        out.replace(offset, 6, "\\ufffd");
    return out;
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

Error too_deep_error(std::size_t max_depth)
{
    return Error { ErrorKind::InvalidInput,
        "JSON text is nested deeper than " + std::to_string(max_depth) + " levels" };
}

Error parse_error_text(std::string_view text, nlohmann::detail::exception const& error)
{
    if (auto const* at = dynamic_cast<nlohmann::detail::parse_error const*>(&error))
        return Error { ErrorKind::InvalidInput, "invalid JSON text at " + text_position(text, at->byte) };
    // A number whose exponent overflows a double ("1e999999") is out_of_range, not a parse error.
    return Error { ErrorKind::InvalidInput, "invalid JSON text: a number is out of range" };
}

// The text as nlohmann can read it: within the size limit, and with lone surrogates replaced.
struct Prepared {
    std::string_view given;
    std::optional<std::string> replaced;
    bool within_depth = true;

    // Made anew on each call: a stored view of `replaced` could dangle once a Prepared is moved,
    // since a short string carries its characters inside itself.
    [[nodiscard]] std::string_view text() const { return replaced ? std::string_view(*replaced) : given; }
};

Result<Prepared> prepare(std::string_view text, std::size_t max_bytes, std::size_t max_depth)
{
    // Checked first, so that the passes over the text below are bounded by max_bytes. Excess depth
    // is no error here but is handed on in `within_depth`, for the caller to decide. The result
    // views `text`, which must outlive it.
    if (text.size() > max_bytes)
        return fail(ErrorKind::TooLarge, "JSON text is larger than " + std::to_string(max_bytes) + " bytes");
    // nlohmann takes a NUL byte for the end of the input, so "1\0garbage" would read as 1. No JSON
    // text holds one outside a string, and inside a string it must be escaped.
    if (auto const nul = text.find('\0'); nul != std::string_view::npos)
        return fail(ErrorKind::InvalidInput, "invalid JSON text at " + text_position(text, nul + 1));
    auto const found = survey(text, max_depth);
    Prepared prepared { text, std::nullopt, found.within_depth };
    if (!found.lone_surrogates.empty())
        prepared.replaced = with_lone_surrogates_replaced(text, found.lone_surrogates);
    return prepared;
}

template<typename Json>
Result<Json> parse_prepared(std::string_view text)
{
    // Parse errors are reported by position only: nlohmann's own message quotes the input.
    try {
        return Json::parse(text.begin(), text.end());
    } catch (typename Json::exception const& error) {
        return std::unexpected(parse_error_text(text, error));
    }
}

template<typename Json>
Result<Json> parse_bounded(std::string_view text, std::size_t max_bytes, std::size_t max_depth)
{
    auto prepared = prepare(text, max_bytes, max_depth);
    if (!prepared)
        return std::unexpected(std::move(prepared).error());
    if (!prepared->within_depth)
        return std::unexpected(too_deep_error(max_depth));
    return parse_prepared<Json>(prepared->text());
}

// Builds an object as nlohmann's own DOM reader does, except that a member whose value goes
// deeper than the limit is not built: from there to the member's end the events are only counted,
// and the member's key is noted. The parser itself keeps one bit per level, so even a text of
// nothing but "[" costs little.
class MemberReader {
public:
    MemberReader(std::string_view text, std::size_t max_depth)
        : m_text(text)
        , m_max_depth(max_depth)
    {
    }

    bool null() { return put(nullptr); }
    bool boolean(bool value) { return put(value); }
    bool number_integer(json::number_integer_t value) { return put(value); }
    bool number_unsigned(json::number_unsigned_t value) { return put(value); }
    bool number_float(json::number_float_t value, std::string const&) { return put(value); }
    bool string(std::string& value) { return put(std::move(value)); }
    bool binary(json::binary_t& value) { return put(json::binary(std::move(value))); }
    bool start_object(std::size_t) { return open(json::object()); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(std::string& key)
    {
        if (m_skipped > 0)
            return true;
        // With one container open, that is the root object, so this key names a top-level member.
        // Deeper keys leave m_member alone, and a container past the limit is then charged to the
        // member it lies in.
        if (m_open.size() == 1)
            m_member = key;
        // Adds a null under the key, or finds the value of an earlier duplicate; place() then
        // overwrites it.
        m_slot = &(*m_open.back())[key];
        return true;
    }
    // The parser's exception object lasts only for this call.
    bool parse_error(std::size_t, std::string const&, nlohmann::detail::exception const& error)
    {
        // Numbers out of range arrive here as well as syntax errors, hence the base exception
        // type. Returning false makes sax_parse() stop and return false.
        m_error = parse_error_text(m_text, error);
        return false;
    }

    std::optional<Error> const& error() const { return m_error; }
    // Call once, after a successful parse, as it moves the results out. A member that went too
    // deep was built down to the limit, and that partial value is erased here so that it cannot
    // pass for the whole.
    JsonMembers take()
    {
        for (auto const& key : m_too_deep)
            m_root.erase(key);
        return JsonMembers { std::move(m_root), std::move(m_too_deep) };
    }

private:
    // Puts a value where the parser stands and returns its address: the root, the end of the open
    // array, or the slot chosen by key(). Addresses in m_open stay valid because a container gets
    // no new element while one of its children is open.
    json* place(json value)
    {
        if (m_open.empty()) {
            m_root = std::move(value);
            return &m_root;
        }
        if (m_open.back()->is_array())
            return &m_open.back()->emplace_back(std::move(value));
        *m_slot = std::move(value);
        return m_slot;
    }
    // A value inside a skipped container is dropped, yet the answer is still true, since false
    // would abort the parse.
    bool put(json value)
    {
        if (m_skipped == 0)
            place(std::move(value));
        return true;
    }
    bool open(json container)
    {
        // With a limit of 2, {"a":[[1],[2]]} opens the object and the outer array. Each inner
        // array finds m_open.size() == 2 and raises m_skipped from 0 to 1, so 1 and 2 are dropped.
        // Both belong to "a", which the search keeps from being noted twice.
        if (m_skipped > 0 || m_open.size() == m_max_depth) {
            if (m_skipped++ == 0 && std::ranges::find(m_too_deep, m_member) == m_too_deep.end())
                m_too_deep.push_back(m_member);
            return true;
        }
        m_open.push_back(place(std::move(container)));
        return true;
    }
    bool close()
    {
        // Skipped containers were never put on m_open, so their closing events must use up
        // m_skipped first; popping instead would close a container that is still being filled.
        if (m_skipped > 0)
            --m_skipped;
        else
            m_open.pop_back();
        return true;
    }

    std::string_view m_text;
    std::size_t m_max_depth;
    json m_root;
    // The containers being built, outermost first. While nothing is skipped, its size is the
    // current depth.
    std::vector<json*> m_open;
    // Where the next member value goes, set by key() ahead of that value. Arrays do not use it.
    json* m_slot = nullptr;
    std::string m_member;
    // How many containers past the limit are open now; zero while values are being built.
    std::size_t m_skipped = 0;
    std::vector<std::string> m_too_deep;
    std::optional<Error> m_error;
};

} // namespace

Result<json> parse_json(std::string_view text, std::size_t max_bytes, std::size_t max_depth)
{
    return parse_bounded<json>(text, max_bytes, max_depth);
}

Result<ordered_json> parse_ordered_json(std::string_view text, std::size_t max_bytes, std::size_t max_depth)
{
    return parse_bounded<ordered_json>(text, max_bytes, max_depth);
}

Result<JsonMembers> parse_json_members(std::string_view text, std::size_t max_bytes, std::size_t max_depth)
{
    auto prepared = prepare(text, max_bytes, max_depth);
    if (!prepared)
        return std::unexpected(std::move(prepared).error());
    // A text within the limit may hold any JSON value here, not just an object, and its list of
    // dropped members is empty.
    if (prepared->within_depth) {
        auto value = parse_prepared<json>(prepared->text());
        if (!value)
            return std::unexpected(std::move(value).error());
        return JsonMembers { std::move(*value), {} };
    }
    // Only an object has members to leave out, so any other root that is too deep fails as a
    // whole. A limit of 0 must fail here too: MemberReader would skip the root itself and note an
    // empty key for it.
    auto const first = prepared->text().find_first_not_of(" \t\n\r");
    if (first == std::string_view::npos || prepared->text()[first] != '{' || max_depth == 0)
        return std::unexpected(too_deep_error(max_depth));
    MemberReader reader(prepared->text(), max_depth);
    if (!json::sax_parse(prepared->text().begin(), prepared->text().end(), &reader))
        return std::unexpected(reader.error().value_or(Error { ErrorKind::InvalidInput, "invalid JSON text" }));
    return reader.take();
}

// Compact output, with non-ASCII characters written as they are. The replace handler turns invalid
// UTF-8 into U+FFFD, where the default one would throw.
std::string to_text(json const& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }
// Gives the same text as to_text(), but writes straight onto the end of `out` instead of building
// a string to copy from. It relies on nlohmann's `detail` namespace, which is not part of that
// library's public interface.
void append_text(std::string& out, json const& value)
{
    nlohmann::detail::serializer<json> writer(
        nlohmann::detail::output_adapter<char, std::string>(out), ' ', json::error_handler_t::replace);
    writer.dump(value, false, false, 0);
}
std::string to_text(ordered_json const& value)
{
    return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

namespace {

// Eight bytes at a time: whether any of them is a control character, a quotation mark or a
// backslash (the bytes a JSON string escapes). Bytes of 0x80 and above never count.
bool any_escaped(std::uint64_t word)
{
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    // Subtracting 1 from a zero byte sets its top bit, and `~v` drops the bytes that had it set
    // already. XOR with a repeated character turns the bytes equal to it into zeros, so one test
    // serves for both the quotation mark and the backslash.
    auto const zero_in = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    // A newline gives 0x0A - 0x20 = 0xEA, top bit set, so it counts; 'A' gives 0x21 and does not.
    // For 0xC3 the result 0xA3 has the bit too, but `~word` clears it. A borrow can mark the byte
    // above a match by mistake, which does no harm: the answer is only whether there is a match at
    // all.
    std::uint64_t const below_space = (word - ones * 0x20) & ~word & highs;
    return (below_space | zero_in(word ^ (ones * '"')) | zero_in(word ^ (ones * '\\'))) != 0;
}

// The letter after the backslash of a two-byte escape, or 0 for the \u00XX form.
char short_escape(unsigned char c)
{
    switch (c) {
    case '"':
        return '"';
    case '\\':
        return '\\';
    case '\b':
        return 'b';
    case '\f':
        return 'f';
    case '\n':
        return 'n';
    case '\r':
        return 'r';
    case '\t':
        return 't';
    default:
        return 0;
    }
}

// How many bytes `c` takes once escaped.
std::size_t escaped_size(unsigned char c)
{
    if (short_escape(c) != 0)
        return 2;
    return c < 0x20 ? 6 : 1;
}

// `c` needs escaping: a quotation mark, a backslash or a control character.
void append_escaped(std::string& out, unsigned char c)
{
    static constexpr char hex[] = "0123456789abcdef";
    if (char const letter = short_escape(c); letter != 0) {
        char const escape[] = { '\\', letter };
        out.append(escape, sizeof escape);
        return;
    }
    char const escape[] = { '\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF] };
    out.append(escape, sizeof escape);
}

// Walks valid text as a JSON string body: `plain(from, to)` for each run that needs no escape (runs
// are checked eight bytes at a time) and `escape(c)` for each byte that does.
template <typename Plain, typename Escape> void walk_string_body(std::string_view text, Plain&& plain, Escape&& escape)
{
    // Start of the bytes not yet handed to `plain`. For "ab\ncd" the calls are plain(0, 2),
    // escape('\n') and plain(3, 5). Runs can be empty, as between two escapes in a row or for
    // empty text, so `plain` must accept from == to.
    std::size_t run = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text.size() - i >= 8) {
            std::uint64_t word = 0;
            // Copied rather than read through a cast pointer, as text.data() + i need not be
            // aligned for a 64-bit read. Byte order does not matter to any_escaped().
            std::memcpy(&word, text.data() + i, sizeof word);
            if (!any_escaped(word)) {
                i += 8;
                continue;
            }
        }
        // Reached for the last bytes, fewer than eight, or when the word holds a byte to escape.
        // One byte is handled, and the next round tries a full word again from the following
        // position.
        auto const c = static_cast<unsigned char>(text[i]);
        if (escaped_size(c) == 1) {
            ++i;
            continue;
        }
        plain(run, i);
        escape(c);
        run = ++i;
    }
    plain(run, text.size());
}

} // namespace

void append_json_string_body(std::string& out, std::string_view text)
{
    // walk_string_body() copies bytes of 0x80 and above unchanged, so invalid text must take the
    // way through nlohmann, which replaces the bad bytes.
    if (!is_valid_utf8(text)) {
        auto const quoted = to_text(json(std::string(text)));
        // Leaves out the quotation marks that to_text() puts around the string: one byte at the
        // front and one at the back.
        out.append(quoted, 1, quoted.size() - 2);
        return;
    }
    // A lower bound, as no byte gets shorter when escaped; escapes may still make the string grow.
    out.reserve(out.size() + text.size());
    walk_string_body(
        text, [&](std::size_t from, std::size_t to) { out.append(text.data() + from, to - from); },
        [&](unsigned char c) { append_escaped(out, c); });
}

// For valid UTF-8, the number of bytes append_json_string_body() would add, found without writing
// them: a"b gives 1 + 2 + 1 = 4. Both share walk_string_body() and the short escape table, so a
// change to the escaping has to keep escaped_size() and append_escaped() in step.
std::size_t json_string_body_length(std::string_view text)
{
    std::size_t length = 0;
    walk_string_body(
        text, [&](std::size_t from, std::size_t to) { length += to - from; },
        [&](unsigned char c) { length += escaped_size(c); });
    return length;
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
    // is_number_integer() holds for unsigned values too, so those must be dealt with first. What
    // is left is signed storage, which is also how a non-negative number set from a C++ int is
    // kept.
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
        // Compared while still unsigned: 9223372036854775807 passes, and one more gives nullopt
        // instead of turning negative in the cast.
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
    // A value that is no object counts as the first error, so the field readers give up at once
    // and finish() returns this message.
    if (!m_value.is_object())
        m_error = Error { ErrorKind::InvalidInput, m_what + " must be a JSON object" };
}

// Must be checked before the values read are used: a required field that is missing or of the
// wrong type has come back as an ordinary default such as 0, false or an empty string.
Result<void> RecordReader::finish() const
{
    if (m_error)
        return std::unexpected(*m_error);
    return {};
}

void RecordReader::complain(std::string_view key, std::string_view expected)
{
    // The first complaint stays; later ones are dropped.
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
    // Depends only on the value, not on earlier errors. A member holding null counts as not there,
    // as it does in member().
    if (!m_value.is_object())
        return false;
    auto it = m_value.find(key);
    return it != m_value.end() && !it->is_null();
}

// The common first step of the typed readers. nullptr means an earlier error, or a member that is
// missing or null; only a required one adds a complaint for that. The type of the value found is
// left for the caller to check.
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

// A wrong type is an error even for an optional member, so nullopt alone does not tell a missing
// member from a bad one; finish() does.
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

// A missing or bad member gives a Secret made from an empty string, with the error kept for
// finish().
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
    // A negative number or one written as 3.0 is a number in JSON but fails here, and is reported
    // just like a wrong type.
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
    // Limits of 0 and 65535 read "an integer in 0..65535". A maximum above the long long range is
    // converted as unsigned, because casting it to long long would be undefined.
    std::string expected = "an integer in " + std::to_string(static_cast<long long>(min)) + ".."
        + (max > static_cast<long double>(std::numeric_limits<long long>::max())
               ? std::to_string(static_cast<unsigned long long>(max))
               : std::to_string(static_cast<long long>(max)));
    auto const* value = member(key, required, expected);
    if (!value)
        return std::nullopt;
    long double number = 0;
    // Unsigned is tried first, to cover values above the signed maximum; negative ones fail there
    // and are taken as signed. Both end up as long double, so a single range test, with both ends
    // included, serves for either kind.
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
    // Integers are accepted too and converted; beyond 2^53 a double cannot hold each of them
    // exactly.
    return value->get<double>();
}

// Unlike the typed readers, this takes an explicit null as a value, and only a missing key is an
// error. The null returned on failure looks the same as a null that was read, so finish() has to
// tell them apart.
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
    // A member holding null gives an engaged optional with a null inside; nullopt means that the
    // key is missing or an error came earlier.
    auto it = m_value.find(key);
    if (it == m_value.end())
        return std::nullopt;
    return *it;
}

json const* RecordReader::typed_member(std::string_view key, bool required, json::value_t type)
{
    // Only object and array are named here, so another `type` would be reported as "an array".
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
    // "one of" is six characters long, so the first name is added without a comma and later ones
    // with it: one of "a", "b".
    for (auto const& name : allowed)
        expected += (expected.size() > 6 ? ", \"" : " \"") + std::string(name) + "\"";
    auto const* value = member(key, true, expected);
    if (!value)
        return {};
    // A value that is no string and a string not in the list end in the same complaint. Names are
    // compared exactly, including their case.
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
