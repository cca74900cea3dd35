#pragma once

// A small lexer for the statements of a TOML document: table headers and key/value pairs with the
// byte ranges they occupy. It lets an edit cut out and add whole statements while every other byte
// of the file (comments, blank lines, layout) stays exactly as it was. It only finds where
// statements are; whether the document is valid is toml++'s call, before and after an edit.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vk::mcp::toml_text {

using KeyPath = std::vector<std::string>;

enum class StatementKind : std::uint8_t { Table, ArrayTable, KeyValue };

struct Statement {
    StatementKind kind;
    std::size_t begin = 0; // the start of its first line
    std::size_t end = 0; // past the line break that ends it (or the end of the text)
    KeyPath key; // a header's path, or a pair's full path (its table's path, then its own key)
    std::size_t value_begin = 0; // pairs only: the value's bytes
    std::size_t value_end = 0;
};

// One member of an inline table `{ a = 1, b.c = 2 }`.
struct InlineMember {
    KeyPath key;
    std::size_t begin = 0; // the first byte of its key
    std::size_t end = 0; // past its value
};

struct InlineTable {
    std::vector<InlineMember> members;
    std::size_t close = 0; // the position of the closing '}'
};

// Errors are short English reasons that never quote the text.
[[nodiscard]] std::expected<std::vector<Statement>, std::string> lex_statements(std::string_view text);

// The members of the inline table whose '{' is at `open`.
[[nodiscard]] std::expected<InlineTable, std::string> lex_inline_table(std::string_view text, std::size_t open);

// `text` as a TOML basic string, quotes included.
[[nodiscard]] std::string basic_string(std::string_view text);

} // namespace vk::mcp::toml_text
