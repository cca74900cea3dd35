// The gateway's entry in Codex's config.toml. No TOML library writes a document back with its
// comments and layout intact, so the edit is a splice: the statements that make up the entry are
// cut out by their byte ranges and the new entry is added as fresh text. toml++ checks the document
// before and after, and the result must hold exactly the original data apart from the entry;
// otherwise nothing is written.

#include <vk/mcp/clients.hpp>

#include "clients/toml_statements.hpp"

#include <vk/core/files.hpp>
#include <vk/core/utf8.hpp>

#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>

#include "refusal.hpp"

namespace vk::mcp {

namespace texts {
inline constexpr std::string_view no_user_folder = "无法确定用户配置目录";
inline constexpr std::string_view codex_unreadable = "无法读取 Codex 配置";
inline constexpr std::string_view codex_invalid = "Codex config.toml 格式无效，请先修复配置";
inline constexpr std::string_view codex_servers_invalid = "Codex mcp_servers 配置格式无效";
inline constexpr std::string_view codex_unsaved = "无法保存 Codex 配置";
} // namespace texts

namespace {

using detail::Refusal;
using detail::refuse;

using toml_text::KeyPath;
using toml_text::Statement;
using toml_text::StatementKind;

constexpr std::string_view bom = "\xEF\xBB\xBF";
constexpr std::size_t max_config_bytes = 16 * 1024 * 1024;
constexpr std::int64_t tool_timeout_sec = 200;

bool under(KeyPath const& key, std::initializer_list<std::string_view> prefix)
{
    return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
}
bool in_entry(KeyPath const& key)
{
    return under(key, { "mcp_servers", server_name });
}

std::optional<toml::table> parse(std::string_view text)
{
    try {
        return toml::parse(text);
    } catch (toml::parse_error const&) {
        return std::nullopt;
    }
}

struct Replace {
    std::size_t begin;
    std::size_t end;
    std::string text;
};

std::string apply(std::string_view text, std::vector<Replace> edits)
{
    // From the back, so earlier positions stay valid; at one position a cut goes before an insert.
    std::ranges::sort(edits,
        [](Replace const& a, Replace const& b) { return a.begin != b.begin ? a.begin > b.begin : a.end > b.end; });
    std::string out(text);
    std::size_t limit = out.size();
    for (auto const& edit : edits) {
        std::size_t const end = std::min(edit.end, limit); // overlapping cuts merge
        if (edit.begin > end)
            continue;
        out.replace(edit.begin, end - edit.begin, edit.text);
        limit = edit.begin;
    }
    return out;
}

// Where an entry section's cut starts: the empty line right before its header goes with it, as a
// connect puts one there to set the entry apart, so a connect followed by a revoke leaves no gap.
// Only that one line: more blank lines, or a line holding blanks, were the user's.
std::size_t start_of_empty_line_before(std::string_view text, std::size_t position)
{
    if (position == 0)
        return position;
    std::size_t const line_end = position - 1; // the '\n' that ends the previous line
    auto const previous = line_end == 0 ? std::string_view::npos : text.rfind('\n', line_end - 1);
    if (previous == std::string_view::npos)
        return position;
    auto const line = text.substr(previous + 1, line_end - previous - 1);
    return line.empty() || line == "\r" ? previous + 1 : position;
}

std::string entry_inline(std::string const& url, std::string const& authorization)
{
    std::string out(server_name);
    out.append(" = { url = ").append(toml_text::basic_string(url));
    out.append(", tool_timeout_sec = ").append(std::to_string(tool_timeout_sec));
    out.append(", http_headers = { Authorization = ").append(toml_text::basic_string(authorization)).append(" } }");
    return out;
}

std::string entry_tables(std::string const& url, std::string const& authorization, std::string_view eol)
{
    std::string out;
    out.append("[mcp_servers.").append(server_name).append("]").append(eol);
    out.append("url = ").append(toml_text::basic_string(url)).append(eol);
    out.append("tool_timeout_sec = ").append(std::to_string(tool_timeout_sec)).append(eol);
    out.append(eol);
    out.append("[mcp_servers.").append(server_name).append(".http_headers]").append(eol);
    out.append("Authorization = ").append(toml_text::basic_string(authorization)).append(eol);
    return out;
}

toml::table expected_entry(std::string const& url, std::string const& authorization)
{
    return toml::table { { "url", url }, { "tool_timeout_sec", tool_timeout_sec },
        { "http_headers", toml::table { { "Authorization", authorization } } } };
}

// The document without the entry, for the comparison of before and after.
toml::table without_entry(toml::table document)
{
    if (auto* servers = document["mcp_servers"].as_table())
        servers->erase(server_name);
    return document;
}

// The edits of an inline `mcp_servers = { ... }`: members of the entry cut with one neighbouring
// comma, and the new entry added after the last member that stays.
std::expected<std::vector<Replace>, std::string> inline_edits(
    std::string_view body, Statement const& servers, std::optional<std::string> const& added)
{
    auto table = toml_text::lex_inline_table(body, servers.value_begin);
    if (!table)
        return refuse(texts::codex_unsaved);
    auto const& members = table->members;
    std::vector<Replace> edits;
    bool const keeps_any = std::ranges::any_of(members, [](auto const& m) { return !under(m.key, { server_name }); });
    if (!keeps_any) {
        // Nothing else in it: the entry goes in (or out) with one space on either side, and every
        // other byte between the braces stays, so `{}`, `{ }` and the like come back as they were.
        std::string const replacement = added ? " " + *added + " " : std::string();
        if (members.empty()) {
            if (added)
                edits.push_back({ servers.value_begin + 1, servers.value_begin + 1, replacement });
            return edits;
        }
        std::size_t begin = members.front().begin;
        std::size_t end = members.back().end;
        if (begin > servers.value_begin + 1 && body[begin - 1] == ' ')
            --begin;
        if (end < table->close && body[end] == ' ')
            ++end;
        edits.push_back({ begin, end, replacement });
        return edits;
    }
    std::optional<std::size_t> last_kept;
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (!under(members[i].key, { server_name })) {
            last_kept = i;
            continue;
        }
        auto next_kept = std::ranges::find_if(members.begin() + static_cast<std::ptrdiff_t>(i) + 1, members.end(),
            [](auto const& m) { return !under(m.key, { server_name }); });
        if (next_kept != members.end())
            edits.push_back({ members[i].begin, next_kept->begin, {} });
        else if (last_kept)
            edits.push_back({ members[*last_kept].end, members[i].end, {} });
        else
            edits.push_back({ members[i].begin, members[i].end, {} });
    }
    if (added)
        edits.push_back({ members[*last_kept].end, members[*last_kept].end, ", " + *added });
    return edits;
}

} // namespace

std::expected<std::optional<std::string>, std::string> edit_codex_config_text(
    std::string_view text, std::optional<std::pair<std::string, std::string>> url_and_authorization)
{
    bool const has_bom = text.starts_with(bom);
    std::string_view const body = has_bom ? text.substr(bom.size()) : text;
    if (!core::is_valid_utf8(body))
        return refuse(texts::codex_unreadable);
    auto const newline = body.find('\n');
    std::string_view const eol
        = newline != std::string_view::npos && newline > 0 && body[newline - 1] == '\r' ? "\r\n" : "\n";

    auto const original = parse(body);
    if (!original)
        return refuse(texts::codex_invalid);
    auto const* servers_node = original->get("mcp_servers");
    if (servers_node && !servers_node->is_table())
        return refuse(texts::codex_servers_invalid);
    bool const had_entry = servers_node && servers_node->as_table()->contains(server_name);
    if (!url_and_authorization && !had_entry)
        return std::nullopt;

    auto statements = toml_text::lex_statements(body);
    if (!statements)
        return refuse(texts::codex_unsaved);

    std::vector<Replace> edits;
    Statement const* inline_servers = nullptr;
    struct FirstCut {
        std::size_t edit;
        bool pair;
        std::size_t statement_begin;
    };
    std::optional<FirstCut> first_cut;
    bool servers_remain = false;
    for (std::size_t i = 0; i < statements->size(); ++i) {
        auto const& statement = (*statements)[i];
        if (!in_entry(statement.key)) {
            if (under(statement.key, { "mcp_servers" })) {
                servers_remain = true;
                if (statement.kind == StatementKind::KeyValue && statement.key.size() == 1)
                    inline_servers = &statement;
            }
            continue;
        }
        if (statement.kind == StatementKind::KeyValue) {
            edits.push_back({ statement.begin, statement.end, {} });
        } else {
            // The header and the pairs of its section, up to the next header.
            std::size_t end = statement.end;
            while (i + 1 < statements->size() && (*statements)[i + 1].kind == StatementKind::KeyValue)
                end = (*statements)[++i].end;
            edits.push_back({ start_of_empty_line_before(body, statement.begin), end, {} });
        }
        if (!first_cut)
            first_cut = FirstCut { edits.size() - 1, statement.kind == StatementKind::KeyValue, statement.begin };
    }

    std::string added_tables;
    if (inline_servers) {
        std::optional<std::string> added;
        if (url_and_authorization)
            added = entry_inline(url_and_authorization->first, url_and_authorization->second);
        auto more = inline_edits(body, *inline_servers, added);
        if (!more)
            return std::unexpected(more.error());
        edits.insert(edits.end(), more->begin(), more->end());
    } else if (url_and_authorization) {
        if (!servers_node)
            added_tables.append("[mcp_servers]").append(eol).append(eol);
        added_tables += entry_tables(url_and_authorization->first, url_and_authorization->second, eol);
    } else if (!servers_remain && first_cut) {
        // The entry was all that made `mcp_servers`; an empty table stays in its place.
        // A pair can only be a root one here (under a header of `mcp_servers` that header would
        // remain), and a header there would capture the root pairs that follow it.
        auto& cut = edits[first_cut->edit];
        if (first_cut->pair)
            cut.text = "mcp_servers = {}" + std::string(eol);
        else
            cut.text = (cut.begin < first_cut->statement_begin ? std::string(eol) : std::string()) + "[mcp_servers]"
                + std::string(eol);
    }

    std::string result = apply(body, std::move(edits));
    if (!added_tables.empty()) {
        if (!result.empty()) {
            if (!result.ends_with('\n'))
                result.append(eol);
            result.append(eol);
        }
        result += added_tables;
    }
    // A file that did not end with a line break still does not, whether the last thing in it is
    // now the new entry or what came before the entry that went.
    if (!body.empty() && !body.ends_with('\n') && result.ends_with('\n'))
        result.resize(result.size() - (result.ends_with("\r\n") ? 2 : 1));

    auto const edited = parse(result);
    if (!edited)
        return refuse(texts::codex_unsaved);
    auto expected_rest = without_entry(*original);
    if (!servers_node)
        expected_rest.insert("mcp_servers", toml::table {});
    if (expected_rest != without_entry(*edited))
        return refuse(texts::codex_unsaved);
    auto const* entry = edited->at_path("mcp_servers.vellumkite").as_table();
    if (url_and_authorization) {
        if (!entry || *entry != expected_entry(url_and_authorization->first, url_and_authorization->second))
            return refuse(texts::codex_unsaved);
    } else if (edited->at_path("mcp_servers.vellumkite")) {
        return refuse(texts::codex_unsaved);
    }
    if (has_bom)
        result.insert(0, bom);
    return result;
}

std::expected<std::filesystem::path, std::string> codex_config_path(ClientEnvironment const& environment)
{
    if (environment.codex_home && !environment.codex_home->empty())
        return std::filesystem::path(*environment.codex_home) / "config.toml";
    if (environment.home && !environment.home->empty())
        return std::filesystem::path(*environment.home) / ".codex" / "config.toml";
    return refuse(texts::no_user_folder);
}

namespace {

// The file a chain of symbolic links ends at (the path itself when it is no link or is missing):
// the entry is written into that file, and the link stays a link.
std::expected<std::filesystem::path, std::string> link_target(std::filesystem::path path)
{
    for (int hops = 0; hops < 40; ++hops) {
        struct stat info { };
        if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
            return path;
        std::error_code ec;
        auto const target = std::filesystem::read_symlink(path, ec);
        if (ec)
            return refuse(texts::codex_unreadable);
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return refuse(texts::codex_unreadable);
}

struct ConfigFile {
    std::filesystem::path target;
    std::string text;
    unsigned mode = 0600;
    bool exists = false;
};

std::expected<ConfigFile, std::string> read_config(ClientEnvironment const& environment)
{
    auto path = codex_config_path(environment);
    if (!path)
        return std::unexpected(path.error());
    auto target = link_target(*path);
    if (!target)
        return std::unexpected(target.error());
    ConfigFile file { *target, {}, 0600, false };
    auto text = core::read_file(file.target, max_config_bytes);
    if (!text) {
        if (text.error().kind == core::ErrorKind::NotFound)
            return file;
        return refuse(texts::codex_unreadable);
    }
    struct stat info { };
    if (::stat(file.target.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return refuse(texts::codex_unreadable);
    file.text = std::move(*text);
    file.mode = info.st_mode & 0777;
    file.exists = true;
    return file;
}

// A file holding the bearer token is private (0600) whatever its mode was: the command-line
// program reads it either way. A file the entry left keeps its mode.
std::expected<void, std::string> save_config(ConfigFile const& file, std::string const& text, bool holds_token)
{
    if (!file.exists) {
        if (!core::create_private_dir(file.target.parent_path()))
            return refuse(texts::codex_unsaved);
    }
    if (!core::replace_file_atomically(file.target, text, holds_token ? 0600 : file.mode))
        return refuse(texts::codex_unsaved);
    return {};
}

} // namespace

std::expected<void, std::string> write_codex_config(
    ClientEnvironment const& environment, std::string_view endpoint_url, std::string_view token)
{
    auto file = read_config(environment);
    if (!file)
        return std::unexpected(file.error());
    auto edited
        = edit_codex_config_text(file->text, std::pair { std::string(endpoint_url), "Bearer " + std::string(token) });
    if (!edited)
        return std::unexpected(edited.error());
    return save_config(*file, **edited, true);
}

std::expected<void, std::string> remove_codex_config(ClientEnvironment const& environment)
{
    auto file = read_config(environment);
    if (!file)
        return std::unexpected(file.error());
    if (!file->exists)
        return {};
    auto edited = edit_codex_config_text(file->text, std::nullopt);
    if (!edited)
        return std::unexpected(edited.error());
    if (!*edited)
        return {};
    return save_config(*file, **edited, false);
}

} // namespace vk::mcp
