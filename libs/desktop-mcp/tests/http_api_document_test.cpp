// The API document against the routes and the tool schemas it describes.

#include <vk/mcp/http_api.hpp>
#include <vk/mcp/tool_catalogue.hpp>
#include <vk/mcp/tool_validation.hpp>

#include <vk/core/files.hpp>
#include <vk/core/utf8.hpp>
#include <vk/test/temp_dir.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

using namespace vk::mcp;
namespace core = vk::core;
using ::testing::HasSubstr;

namespace {

// Splits at CRLF only and drops the line ending. Text after the last CRLF still counts as a line,
// while a CRLF at the very end adds no empty one: "a\r\nb" and "a\r\nb\r\n" both give a and b.
std::vector<std::string> lines_of(std::string_view text)
{
    std::vector<std::string> lines;
    while (!text.empty()) {
        auto const end = text.find("\r\n");
        lines.emplace_back(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 2);
    }
    return lines;
}

// The concrete path of a documented route: placeholders become sample values.
std::string concrete(std::string path)
{
    // The value for {target} brings its own slash, because a documented path may begin with that
    // placeholder. "{target}/x" thus becomes "/accounts/…/x", and dropping the first character
    // below fits both kinds of path.
    static std::pair<char const*, char const*> const samples[] = {
        { "{target}", "/accounts/0f8fad5b-d9cb-469f-a165-70867728950e" },
        { "{id}", "0f8fad5b-d9cb-469f-a165-70867728950e" },
        { "{sessionId}", "0f8fad5b-d9cb-469f-a165-70867728950e" },
        { "{runId}", "0f8fad5b-d9cb-469f-a165-70867728950e" },
        { "{tabId}", "1" },
        { "{downloadId}", "1" },
        { "{op}", "close" },
    };
    // Searches again from the start after each replacement, so a placeholder may occur more than
    // once. The loop ends because no sample value contains its own placeholder.
    for (auto const& [placeholder, value] : samples)
        for (auto at = path.find(placeholder); at != std::string::npos; at = path.find(placeholder))
            path.replace(at, std::string_view(placeholder).size(), value);
    return path.substr(1); // relative to /api/v1/
}

// The JSON type of a property as the document writes it.
std::string documented_type(core::json const& schema)
{
    std::string type = schema.value("type", "");
    if (type == "array") {
        auto const& items = schema["items"];
        // An element type that is not given counts as string. An array of strings with the uuid
        // format comes out as "string[] (UUID[])", a single such string as "string (UUID)".
        return items.value("type", "string") + "[]" + (items.value("format", "") == "uuid" ? " (UUID[])" : "");
    }
    return type + (schema.value("format", "") == "uuid" ? " (UUID)" : "");
}

TEST(HttpApiDocument, IsUtf8MarkdownWithCrlfLineEndings)
{
    auto const document = http_api_document();
    EXPECT_TRUE(core::is_valid_utf8(document));
    EXPECT_TRUE(document.starts_with("# VellumKite 本机操控 API\r\n"));
    EXPECT_TRUE(document.ends_with("\r\n"));
    // The byte before a line feed can be read because the document opens with a heading.
    for (std::size_t at = document.find('\n'); at != std::string_view::npos; at = document.find('\n', at + 1))
        ASSERT_EQ(document[at - 1], '\r') << "bare line feed at byte " << at;
    for (auto const* heading : { "\r\n## 获取连接\r\n", "\r\n## 通用请求规则\r\n", "\r\n## 接口总览与请求参数\r\n",
             "\r\n## 调用示例\r\n", "\r\n## 返回值和错误\r\n" })
        EXPECT_THAT(document, HasSubstr(heading));
}

// Every operation heading names routes that exist with that method, every parameter row names a
// property of the route's tool (never a path argument) with the schema's type, and every tool of
// the catalogue is documented.
TEST(HttpApiDocument, OperationsAndParameterTablesMatchTheRoutesAndSchemas)
{
    std::regex const route_in_heading { "`(GET|POST|PATCH|DELETE) ((?:/|\\{target\\})[^`]*)`" };
    // Matches the short form in which a heading lists only the differing end of a further route,
    // in backticks after the Chinese list comma.
    std::regex const suffix_in_heading { "、`(/[^`]*)`" };
    std::set<std::string> documented_tools;
    // The route of the operation being read. Parameter rows below its heading are checked against
    // it; while it is empty, rows are skipped.
    std::optional<ApiRoute> current;
    int rows = 0;
    for (auto const& line : lines_of(http_api_document())) {
        if (line.starts_with("#### ")) {
            std::smatch match;
            ASSERT_TRUE(std::regex_search(line, match, route_in_heading)) << line;
            std::string const method = match[1];
            std::string const path = match[2];
            if (path == "/docs") { // answered by the gateway itself, not a tool route
                current.reset();
                continue;
            }
            current = resolve_api_route(concrete(path), method);
            // The method of the returned route is compared as well, so getting some route for the
            // path is not enough.
            ASSERT_TRUE(current && current->method == method) << line;
            documented_tools.insert(std::string(current->tool));
            // Further routes of one block: "、`/suffix`" after the last "/" of the first, or a whole route.
            for (auto it = std::sregex_iterator(line.begin(), line.end(), route_in_heading);
                 it != std::sregex_iterator(); ++it) {
                // The search starts at the beginning of the line and so meets the first route
                // again, which changes nothing because the tools are kept in a set.
                auto const other = resolve_api_route(concrete((*it)[2]), (*it)[1].str());
                EXPECT_TRUE(other && other->method == (*it)[1].str()) << line;
                if (other)
                    documented_tools.insert(std::string(other->tool));
            }
            for (auto it = std::sregex_iterator(line.begin(), line.end(), suffix_in_heading);
                 it != std::sregex_iterator(); ++it) {
                // The suffix takes the place of the last path segment: "/a/b" followed by "/c"
                // gives "/a/c". Such a sibling must lead to the same tool, as the parameter table
                // is shared.
                auto const sibling = path.substr(0, path.rfind('/')) + (*it)[1].str();
                auto const other = resolve_api_route(concrete(sibling), method);
                EXPECT_TRUE(other && other->tool == current->tool) << line << " " << sibling;
            }
            continue;
        }
        // A heading of another level ends the operation, so tables in later chapters are not
        // checked against the last route.
        if (line.starts_with("#"))
            current.reset();
        // Parameter rows sit indented under an operation's bullets.
        if (!current || !line.starts_with("  | `"))
            continue;
        // The row prefix of two spaces, bar, space and backtick is five characters long, so the
        // name starts at 5. In "  | `id` | string |" the name ends at 7 and the type runs from 11
        // to the next " |".
        auto const name_end = line.find('`', 5);
        std::string const name = line.substr(5, name_end - 5);
        auto const type_start = line.find("| ", name_end) + 2;
        std::string const type = line.substr(type_start, line.find(" |", type_start) - type_start);
        auto const* tool = find_tool(current->tool);
        ASSERT_NE(tool, nullptr);
        auto const& properties = (*tool)["inputSchema"]["properties"];
        ASSERT_TRUE(properties.contains(name)) << current->tool << " has no " << name;
        EXPECT_FALSE(current->pathArguments.contains(name)) << name << " is a path argument of " << current->tool;
        EXPECT_EQ(type, documented_type(properties[name])) << current->tool << "." << name;
        ++rows;
    }
    // Guards against an empty success: if the layout of the rows changed, none would match and the
    // checks above would not run.
    EXPECT_GT(rows, 60);
    std::set<std::string> all_tools;
    for (auto const& tool : tool_catalogue())
        all_tools.insert(tool["name"].get<std::string>());
    // Comparing whole sets catches a tool that the document leaves out and prints the names on
    // both sides.
    EXPECT_EQ(documented_tools, all_tools);
}

// Every request body the document shows, in its JSON blocks and in the curl examples, is accepted
// by the route it stands under: read from the body as the handler reads it, then validated.
TEST(HttpApiDocument, EveryExampleBodyPassesValidationForItsRoute)
{
    std::regex const route_in_heading { "`(GET|POST|PATCH|DELETE) ((?:/|\\{target\\})[^`]*)`" };
    // Captures the method, the path after the base URL variable and the body between single
    // quotes. Examples without a body do not match.
    std::regex const curl_with_body { "-X (POST|PATCH|DELETE) \"\\$VELLUMKITE_BASE_URL(/[^\"]*)\".* -d '([^']*)'" };
    // A failed ASSERT in here leaves only the lambda, so the loop goes on and the remaining bodies
    // are still checked. The trace names the body at fault.
    auto const check = [](std::string const& method, std::string const& path, std::string const& body) {
        SCOPED_TRACE(method + " " + path + " " + body);
        auto const route = resolve_api_route(concrete(path), method);
        ASSERT_TRUE(route && route->method == method);
        auto const arguments = read_api_arguments(*route, "", body, "application/json");
        ASSERT_TRUE(arguments) << arguments.error().message;
        auto const refusal = validate_tool_call(route->tool, *arguments);
        EXPECT_FALSE(refusal) << *refusal;
    };
    std::optional<std::pair<std::string, std::string>> operation;
    std::optional<std::string> json_block;
    int bodies = 0;
    for (auto const& line : lines_of(http_api_document())) {
        // Comes before the other tests, so that a line inside a JSON block is not taken for a
        // heading or an example. The line breaks are put back because lines_of removed them.
        if (json_block) {
            if (line != "```") {
                json_block->append(line).append("\n");
                continue;
            }
            ASSERT_TRUE(operation) << "a JSON block outside an operation: " << *json_block;
            check(operation->first, operation->second, *json_block);
            json_block.reset();
            ++bodies;
            continue;
        }
        std::smatch match;
        // Only the first route of a heading is kept, and the JSON blocks below it are checked
        // against that one. Curl examples carry their own method and path, so they can also stand
        // outside an operation.
        if (line.starts_with("#### ") && std::regex_search(line, match, route_in_heading))
            operation.emplace(match[1], match[2]);
        else if (line.starts_with("#"))
            operation.reset();
        else if (line == "```json")
            json_block.emplace();
        else if (std::regex_search(line, match, curl_with_body)) {
            std::string path = match[2];
            // Shell variables in the path become {id}, which concrete then fills with a sample
            // UUID.
            for (auto const* variable : { "$VELLUMKITE_ACCOUNT_ID", "$SESSION_ID" })
                if (auto at = path.find(variable); at != std::string::npos)
                    path.replace(at, std::string_view(variable).size(), "{id}");
            check(match[1], path, match[3]);
            ++bodies;
        }
    }
    EXPECT_GE(bodies, 28); // the 26 JSON blocks and the two curl bodies
}

TEST(WriteHttpApiDoc, WritesTheDocumentAndNamesTheFile)
{
    vk::test::TempDir folder { "vk-api-doc" };
    // The old file is filled with 100,000 bytes so that remains of it would show in the comparison
    // if the write did not replace it whole.
    ASSERT_TRUE(core::replace_file_atomically(folder / "old.md", std::string(100'000, 'x')));
    EXPECT_EQ(write_http_api_doc(folder / "old.md").value(), "old.md");
    EXPECT_EQ(core::read_file(folder / "old.md", 1 << 20).value(), http_api_document());

    // The byte 0xFF is not valid UTF-8, so this name cannot be given back as text. The caller gets
    // a fixed name instead, while the file itself is saved under the name that was asked for.
    EXPECT_EQ(write_http_api_doc(folder / "bad\xFF.md").value(), "vellumkite-http-api.md");
    EXPECT_TRUE(std::filesystem::exists(folder / "bad\xFF.md"));

    // The parent folder is not created here, unlike for the connection file. The error joins a
    // fixed opening with the cause from the system.
    auto const failed = write_http_api_doc(folder / "missing/api.md");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("无法保存 HTTP API 文档：")) << failed.error();
    EXPECT_THAT(failed.error(), HasSubstr("os error"));
}

} // namespace
