// The gateway's entry in Codex's config.toml, spliced into any text a user may have written: the
// statement lexer reports ranges that lie inside the text and in order; the connect accepts exactly
// the texts TOML reads whose `mcp_servers` is a table or absent, and what it writes parses and holds
// the entry; a second connect changes no byte; the revoke gives back the
// original bytes (plus the empty `mcp_servers` table when the connect had to add it) and leaves
// nothing to remove.

#include "../fuzz_target.hpp"

#include "clients/toml_statements.hpp"

#include <vk/mcp/clients.hpp>

#include <toml++/toml.h>

#include <optional>
#include <string>
#include <utility>

using namespace vk;
namespace toml_text = mcp::toml_text;

namespace {

// A token with characters the TOML string must escape, to try the quoting as well.
std::pair<std::string, std::string> const entry { "http://127.0.0.1:4321/mcp", "Bearer t\"o\\k\xC3\xA9\x7F" };
std::string_view const bom = "\xEF\xBB\xBF";

std::optional<toml::table> parse(std::string_view text)
{
    if (text.starts_with(bom))
        text.remove_prefix(bom.size());
    // toml++ would skip a second one too, but U+FEFF is no TOML outside a string.
    if (text.starts_with(bom))
        return std::nullopt;
    try {
        return toml::parse(text);
    } catch (toml::parse_error const&) {
        return std::nullopt;
    }
}

void check_lexer(std::string_view text)
{
    auto const statements = toml_text::lex_statements(text);
    if (!statements)
        return;
    std::size_t previous_end = 0;
    for (auto const& statement : *statements) {
        VK_FUZZ_CHECK(previous_end <= statement.begin && statement.begin < statement.end);
        VK_FUZZ_CHECK(statement.end <= text.size());
        previous_end = statement.end;
        if (statement.kind != toml_text::StatementKind::KeyValue)
            continue;
        VK_FUZZ_CHECK(statement.begin < statement.value_begin && statement.value_begin < statement.value_end);
        VK_FUZZ_CHECK(statement.value_end <= statement.end);
        if (text[statement.value_begin] != '{')
            continue;
        auto const table = toml_text::lex_inline_table(text, statement.value_begin);
        VK_FUZZ_CHECK(table);
        VK_FUZZ_CHECK(table->close + 1 == statement.value_end);
        std::size_t member_end = statement.value_begin;
        for (auto const& member : table->members) {
            VK_FUZZ_CHECK(member_end < member.begin && member.begin < member.end && member.end <= table->close);
            member_end = member.end;
        }
    }
}

std::string connect(std::string_view text)
{
    auto connected = mcp::edit_codex_config_text(text, entry);
    VK_FUZZ_CHECK(connected && *connected);
    return **connected;
}

std::string revoke(std::string_view text)
{
    auto revoked = mcp::edit_codex_config_text(text, std::nullopt);
    VK_FUZZ_CHECK(revoked && *revoked);
    return **revoked;
}

bool nothing_to_revoke(std::string_view text)
{
    auto revoked = mcp::edit_codex_config_text(text, std::nullopt);
    return revoked && !*revoked;
}

// Connect and revoke from a text that holds no entry: the revoke gives back `text` byte for byte
// when it had `mcp_servers`; otherwise the empty table the connect added is the only difference.
void round_trip(std::string_view text, toml::table const& document)
{
    auto const connected = connect(text);
    auto const written = parse(connected);
    VK_FUZZ_CHECK(written);
    auto const* url = written->at_path("mcp_servers.vellumkite.url").as_string();
    auto const* timeout = written->at_path("mcp_servers.vellumkite.tool_timeout_sec").as_integer();
    auto const* authorization = written->at_path("mcp_servers.vellumkite.http_headers.Authorization").as_string();
    VK_FUZZ_CHECK(url && url->get() == entry.first);
    VK_FUZZ_CHECK(timeout && timeout->get() == 200);
    VK_FUZZ_CHECK(authorization && authorization->get() == entry.second);
    VK_FUZZ_CHECK(connect(connected) == connected);

    auto const revoked = revoke(connected);
    VK_FUZZ_CHECK(parse(revoked));
    VK_FUZZ_CHECK(nothing_to_revoke(revoked));
    if (document.contains("mcp_servers")) {
        VK_FUZZ_CHECK(revoked == text);
        return;
    }
    VK_FUZZ_CHECK(revoked.starts_with(text));
    std::string added;
    for (char const c : std::string_view(revoked).substr(text.size()))
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
            added.push_back(c);
    VK_FUZZ_CHECK(added == "[mcp_servers]");
    VK_FUZZ_CHECK(revoke(connect(revoked)) == revoked);
}

} // namespace

VK_FUZZ_TARGET(codex_config)
{
    auto const text = fuzz::as_text(data, size);
    check_lexer(text.starts_with(bom) ? text.substr(bom.size()) : text);

    auto const connected = mcp::edit_codex_config_text(text, entry);
    auto const document = parse(text);
    auto const* servers = document ? document->get("mcp_servers") : nullptr;
    // Every file TOML reads whose `mcp_servers` is a table (or absent) takes the entry.
    VK_FUZZ_CHECK(connected.has_value() == (document && (!servers || servers->is_table())));
    if (!connected)
        return 0;
    VK_FUZZ_CHECK(*connected);
    if (servers && servers->as_table()->contains(mcp::server_name)) {
        // The user's own entry: the revoke takes it out, and from there the round trip holds.
        auto const revoked = revoke(text);
        auto const rest = parse(revoked);
        VK_FUZZ_CHECK(rest);
        round_trip(revoked, *rest);
    } else {
        VK_FUZZ_CHECK(nothing_to_revoke(text));
        round_trip(text, *document);
    }
    return 0;
}
