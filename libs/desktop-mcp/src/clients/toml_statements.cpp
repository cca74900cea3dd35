/*
 * Finds where each statement of a TOML text begins and ends, in byte offsets, so that
 * codex_config.cpp can cut and insert without touching other bytes. One forward pass reads headers
 * and keys, decoding the keys, but only skips over values. The lexer checks no more than it needs
 * to find the boundaries; edit_codex_config_text has toml++ parse the text beforehand. A second
 * entry point lists the members of one inline table, and a small writer quotes strings for new
 * entries.
 */
#include "clients/toml_statements.hpp"

#include <cctype>

namespace vk::mcp::toml_text {

namespace {

using Failure = std::unexpected<std::string>;

// Every method works at m_pos and leaves it right after what it read. On failure the position is
// of no further use, as the error goes straight up to the caller. The text is only viewed, so it
// must outlive the lexer; the results hold offsets and their own key strings.
class Lexer {
public:
    explicit Lexer(std::string_view text)
        : m_text(text)
    {
    }

    // Returns the statements in text order. A range covers whole lines, from the indentation
    // through the line break, and comment lines between statements belong to none. For "  a = 1\n"
    // begin is 0, value_begin 6, value_end 7 and end 8.
    std::expected<std::vector<Statement>, std::string> statements()
    {
        std::vector<Statement> found;
        // Path of the latest header, empty for root pairs. Each pair's key is put behind it, so
        // `c.d = 1` under `[a.b]` gets the key a, b, c, d.
        KeyPath table;
        for (;;) {
            skip_blanks_and_line_breaks();
            if (at_end())
                return found;
            // At position 0 the subtraction would wrap round and rfind would search the whole
            // text, finding a later line break.
            auto const newline = m_pos == 0 ? std::string_view::npos : m_text.rfind('\n', m_pos - 1);
            std::size_t const line_start = newline == std::string_view::npos ? 0 : newline + 1;
            Statement statement { StatementKind::KeyValue, line_start, 0, {}, 0, 0 };
            if (peek() == '[') {
                ++m_pos;
                statement.kind = StatementKind::Table;
                if (peek() == '[') {
                    ++m_pos;
                    statement.kind = StatementKind::ArrayTable;
                }
                skip_blanks();
                auto key = read_key();
                if (!key)
                    return Failure(key.error());
                skip_blanks();
                // An array header needs both closing brackets with nothing between them.
                if (!take(']') || (statement.kind == StatementKind::ArrayTable && !take(']')))
                    return Failure("a table header is not closed");
                statement.key = *key;
                table = std::move(*key);
            } else {
                auto key = read_key();
                if (!key)
                    return Failure(key.error());
                skip_blanks();
                if (!take('='))
                    return Failure("a key is not followed by '='");
                skip_blanks();
                statement.value_begin = m_pos;
                if (auto scanned = skip_value(); !scanned)
                    return Failure(scanned.error());
                statement.value_end = m_pos;
                statement.key = table;
                statement.key.insert(statement.key.end(), key->begin(), key->end());
            }
            // Moves past a trailing comment and the line break, so cutting a statement removes its
            // whole line.
            if (auto ended = finish_line(); !ended)
                return Failure(ended.error());
            statement.end = m_pos;
            found.push_back(std::move(statement));
        }
    }

    // The whole text is kept and only the position is set, so the member offsets count from the
    // start of the text, like those of the statements. The caller must have checked that a '{'
    // stands at `open`.
    std::expected<InlineTable, std::string> inline_table(std::size_t open)
    {
        m_pos = open;
        InlineTable table;
        if (auto scanned = skip_inline_table(&table); !scanned)
            return Failure(scanned.error());
        return table;
    }

private:
    // Tested with >= because skipping an escape can put m_pos one past the end when a backslash is
    // the last character.
    [[nodiscard]] bool at_end() const { return m_pos >= m_text.size(); }
    // Gives NUL beyond the end, so callers can compare characters without a bounds check of their
    // own.
    [[nodiscard]] char peek(std::size_t ahead = 0) const
    {
        return m_pos + ahead < m_text.size() ? m_text[m_pos + ahead] : '\0';
    }
    bool take(char c)
    {
        if (peek() != c || at_end())
            return false;
        ++m_pos;
        return true;
    }
    // substr throws when m_pos lies past the end, so at_end() has to be ruled out first where that
    // can happen.
    [[nodiscard]] bool starts(std::string_view s) const { return m_text.substr(m_pos).starts_with(s); }

    void skip_blanks()
    {
        while (!at_end() && (peek() == ' ' || peek() == '\t'))
            ++m_pos;
    }
    // Stops before the '\n', which finish_line still needs to see. In a CRLF file the '\r' is
    // passed over as part of the comment.
    void skip_comment()
    {
        if (peek() == '#')
            while (!at_end() && peek() != '\n')
                ++m_pos;
    }
    // Loops until nothing more can be skipped, so any run of empty lines and comment lines goes in
    // one call. A '\r' without '\n' is no line break and ends the run.
    void skip_blanks_and_line_breaks()
    {
        for (;;) {
            skip_blanks();
            skip_comment();
            if (peek() == '\r' && peek(1) == '\n')
                m_pos += 2;
            else if (peek() == '\n')
                ++m_pos;
            else
                return;
        }
    }

    // After a statement: blanks, a comment, then a line break or the end of the text.
    std::expected<void, std::string> finish_line()
    {
        skip_blanks();
        skip_comment();
        // The last statement may lack a line break; its end is then the size of the text.
        if (at_end())
            return {};
        if (peek() == '\r' && peek(1) == '\n') {
            m_pos += 2;
            return {};
        }
        if (take('\n'))
            return {};
        return Failure("a statement is followed by more text on its line");
    }

    static bool is_bare(char c)
    {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    }

    // Puts the top bits in the lead byte and six bits in each following one. U+00E9 becomes C3 A9:
    // 0xE9 >> 6 is 3, and 0xE9 & 0x3F is 0x29.
    static void append_utf8(std::string& out, std::uint32_t cp)
    {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    // One basic string on one line, decoded (keys only need their decoded text).
    std::expected<std::string, std::string> read_basic_string()
    {
        std::string out;
        ++m_pos; // the opening quote
        for (;;) {
            // A raw line break ends the search, so an unclosed quote cannot swallow the lines
            // after it.
            if (at_end() || peek() == '\n')
                return Failure("a string is not closed");
            char const c = m_text[m_pos++];
            if (c == '"')
                return out;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            // At the end of the text this reads NUL, which falls through to the invalid escape
            // below.
            char const escape = peek();
            ++m_pos;
            switch (escape) {
            case 'b':
                out.push_back('\b');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case '"':
                out.push_back('"');
                break;
            case '\\':
                out.push_back('\\');
                break;
            case 'u':
            case 'U': {
                std::size_t const digits = escape == 'u' ? 4 : 8;
                std::uint32_t cp = 0;
                for (std::size_t i = 0; i < digits; ++i) {
                    char const h = peek();
                    int const v = (h >= '0' && h <= '9') ? h - '0'
                        : (h >= 'a' && h <= 'f')         ? h - 'a' + 10
                        : (h >= 'A' && h <= 'F')         ? h - 'A' + 10
                                                         : -1;
                    if (v < 0)
                        return Failure("a string holds an invalid escape");
                    cp = cp * 16 + static_cast<std::uint32_t>(v);
                    ++m_pos;
                }
                append_utf8(out, cp);
                break;
            }
            default:
                return Failure("a string holds an invalid escape");
            }
        }
    }

    // Reads one part of a key: basic string, literal string or bare. The quotes are dropped and
    // escapes decoded, so "mcp_servers" in quotes compares equal to the bare spelling.
    std::expected<std::string, std::string> read_simple_key()
    {
        if (peek() == '"')
            return read_basic_string();
        if (peek() == '\'') {
            auto const close = m_text.find('\'', m_pos + 1);
            auto const line_end = m_text.find('\n', m_pos + 1);
            // The closing quote must be on the same line. When no line break follows, line_end is
            // npos, the largest value, and the comparison is false.
            if (close == std::string_view::npos || close > line_end)
                return Failure("a string is not closed");
            std::string key(m_text.substr(m_pos + 1, close - m_pos - 1));
            m_pos = close + 1;
            return key;
        }
        std::size_t const start = m_pos;
        while (!at_end() && is_bare(peek()))
            ++m_pos;
        // An empty bare key is an error, while the quoted forms above may be empty.
        if (m_pos == start)
            return Failure("a key is missing");
        return std::string(m_text.substr(start, m_pos - start));
    }

    // Reads a dotted key, with blanks allowed around the dots: `a . "b.c"` gives the two parts a
    // and b.c.
    std::expected<KeyPath, std::string> read_key()
    {
        KeyPath path;
        for (;;) {
            auto part = read_simple_key();
            if (!part)
                return Failure(part.error());
            path.push_back(std::move(*part));
            // Blanks are skipped only to look for a dot; without one the position goes back, so
            // the key ends at its last character.
            std::size_t const after = m_pos;
            skip_blanks();
            if (!take('.')) {
                m_pos = after;
                return path;
            }
            skip_blanks();
        }
    }

    // Skips a string of any of the four kinds that starts at the current position.
    std::expected<void, std::string> skip_string()
    {
        char const quote = peek();
        std::string_view const triple = quote == '"' ? "\"\"\"" : "'''";
        if (starts(triple)) {
            m_pos += 3;
            for (;;) {
                if (at_end())
                    return Failure("a string is not closed");
                // The character after a backslash is passed over with it, so an escaped quote is
                // not taken for part of the delimiter. Literal strings have no escapes and skip
                // this step.
                if (quote == '"' && peek() == '\\') {
                    m_pos += 2;
                    continue;
                }
                if (starts(triple)) {
                    // The first three quotes found count as the delimiter, and what follows is
                    // then added: in `"""a"""""` the last two quotes are skipped here, and without
                    // that they would look like stray text.
                    m_pos += 3;
                    // Up to two quotes right before the delimiter belong to the content.
                    for (int extra = 0; extra < 2 && peek() == quote; ++extra)
                        ++m_pos;
                    return {};
                }
                ++m_pos;
            }
        }
        if (quote == '"') {
            // The decoded text is dropped; the reader is used because it knows which quotes are
            // escaped.
            auto decoded = read_basic_string();
            if (!decoded)
                return Failure(decoded.error());
            return {};
        }
        auto const close = m_text.find('\'', m_pos + 1);
        auto const line_end = m_text.find('\n', m_pos + 1);
        if (close == std::string_view::npos || close > line_end)
            return Failure("a string is not closed");
        m_pos = close + 1;
        return {};
    }

    // Arrays may span lines and hold comments, so both are skipped around each value. Elements go
    // back through skip_value, which handles nesting.
    std::expected<void, std::string> skip_array()
    {
        ++m_pos; // '['
        for (;;) {
            skip_blanks_and_line_breaks();
            // Tested before a value is read, which accepts both an empty array and a comma after
            // the last element.
            if (take(']'))
                return {};
            if (auto value = skip_value(); !value)
                return value;
            skip_blanks_and_line_breaks();
            if (take(']'))
                return {};
            if (!take(','))
                return Failure("an array is not closed");
        }
    }

    // With `members` set, records each member and the position of the closing brace; nested tables
    // pass null and are only skipped. A member runs from its key to the end of its value, without
    // commas or blanks. In `{ a = 1, b = 2 }` opened at 0 the members are 2 to 7 and 9 to 14, and
    // close is 15.
    std::expected<void, std::string> skip_inline_table(InlineTable* members)
    {
        ++m_pos; // '{'
        // Only blanks are skipped between the parts here, so a line break there makes the read
        // fail, unlike in an array.
        skip_blanks();
        if (peek() == '}') {
            if (members)
                members->close = m_pos;
            ++m_pos;
            return {};
        }
        for (;;) {
            skip_blanks();
            std::size_t const begin = m_pos;
            auto key = read_key();
            if (!key)
                return Failure(key.error());
            skip_blanks();
            if (!take('='))
                return Failure("a key is not followed by '='");
            skip_blanks();
            if (auto value = skip_value(); !value)
                return value;
            if (members)
                members->members.push_back(InlineMember { std::move(*key), begin, m_pos });
            skip_blanks();
            if (peek() == '}') {
                if (members)
                    members->close = m_pos;
                ++m_pos;
                return {};
            }
            // After a comma the loop expects another key, so a comma right before '}' is an error.
            if (!take(','))
                return Failure("an inline table is not closed");
        }
    }

    // Leaves m_pos right after the last character of the value, which becomes value_end or a
    // member's end. Blanks and comments behind it stay for the caller.
    std::expected<void, std::string> skip_value()
    {
        if (at_end())
            return Failure("a value is missing");
        switch (peek()) {
        case '"':
        case '\'':
            return skip_string();
        case '[':
            return skip_array();
        case '{':
            return skip_inline_table(nullptr);
        default:
            break;
        }
        // Numbers, booleans and dates. A date-time may hold one space ("1979-05-27 07:32:00").
        std::size_t const start = m_pos;
        while (!at_end()) {
            char const c = peek();
            // The space is part of the value only between two digits, so the blank in `200 # note`
            // still ends the number.
            if (c == ' ' && m_pos > start && std::isdigit(static_cast<unsigned char>(peek(1)))
                && std::isdigit(static_cast<unsigned char>(m_text[m_pos - 1]))) {
                ++m_pos;
                continue;
            }
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ']' || c == '}' || c == '#')
                break;
            ++m_pos;
        }
        if (m_pos == start)
            return Failure("a value is missing");
        return {};
    }

    std::string_view m_text;
    std::size_t m_pos = 0;
};

} // namespace

// An error describes the first place that could not be read, and no partial list is returned. The
// offsets are valid for exactly this text.
std::expected<std::vector<Statement>, std::string> lex_statements(std::string_view text)
{
    return Lexer(text).statements();
}

std::expected<InlineTable, std::string> lex_inline_table(std::string_view text, std::size_t open)
{
    // Checked here because the lexer steps over the opening brace without looking at it.
    if (open >= text.size() || text[open] != '{')
        return std::unexpected(std::string("not an inline table"));
    return Lexer(text).inline_table(open);
}

std::string basic_string(std::string_view text)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out = "\"";
    for (char const c : text) {
        // char may be signed; without the cast, bytes from 0x80 up would be negative and pass for
        // control characters. As it is, UTF-8 sequences are copied unchanged.
        auto const u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (u < 0x20 || u == 0x7F) {
            out += "\\u00";
            out.push_back(digits[u >> 4]);
            out.push_back(digits[u & 0xF]);
        } else {
            out.push_back(c);
        }
    }
    out.push_back('"');
    return out;
}

} // namespace vk::mcp::toml_text
