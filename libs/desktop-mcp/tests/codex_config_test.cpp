/*
 * Checks how a server entry is put into and taken out of the Codex TOML configuration, first as
 * plain text and then through real files. The text tests go through two helpers that wrap the same
 * edit call, one with an entry and one without, so a case can connect, connect again, revoke and
 * compare bytes. The file tests share a fixture whose temporary folder holds both the Codex and
 * the home folder. They look at which path is chosen, the modes of what is written, symbolic
 * links, and what a failed edit leaves behind.
 */
#include <vk/mcp/clients.hpp>

#include <vk/core/files.hpp>
#include <vk/test/temp_dir.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

using namespace vk::mcp;
namespace core = vk::core;
using ::testing::HasSubstr;

namespace {

// The URL and the whole Authorization value. The second is written as it stands, so the word
// Bearer has to be part of it.
std::pair<std::string, std::string> const entry { "http://127.0.0.1:4321/mcp", "Bearer tok" };

std::string put(std::string_view text)
{
    auto edited = edit_codex_config_text(text, entry);
    EXPECT_TRUE(edited) << edited.error();
    // A successful edit can still hold no text, which means there is nothing to write. That turns
    // into an empty string here, so a test that connects twice also shows that the second connect
    // returns a full text.
    return edited && *edited ? **edited : std::string();
}

std::optional<std::string> remove(std::string_view text)
{
    auto edited = edit_codex_config_text(text, std::nullopt);
    EXPECT_TRUE(edited) << edited.error();
    // Unlike put, this hands "nothing to write" on as nullopt, so a test can tell it from an edit
    // that yields an empty text. A failed edit also ends as nullopt, but the line above has then
    // already failed the test.
    return edited ? *edited : std::nullopt;
}

TEST(CodexConfigText, AnEmptyFileGetsTheTableAndTheEntry)
{
    EXPECT_EQ(put(""),
        "[mcp_servers]\n"
        "\n"
        "[mcp_servers.vellumkite]\n"
        "url = \"http://127.0.0.1:4321/mcp\"\n"
        "tool_timeout_sec = 200\n"
        "\n"
        "[mcp_servers.vellumkite.http_headers]\n"
        "Authorization = \"Bearer tok\"\n");
}

// Connect then revoke gives back the user's file byte for byte, whatever shape `mcp_servers` has;
// connecting again replaces the entry instead of adding a second one.
TEST(CodexConfigText, EverythingOutsideTheEntryKeepsItsBytes)
{
    struct Case {
        char const* name;
        std::string text;
    };
    // These shapes cover the places where an edit could disturb bytes: line endings, the
    // byte-order mark, a missing final line break, lines of spaces only, and the spacing inside an
    // inline table. In the case with strings that look like structure, the header
    // [mcp_servers.vellumkite] lies inside a multi-line string, so an edit that only searched the
    // lines would take it for the entry.
    Case const cases[] = {
        { "comments and another server",
            "# my settings\nmodel = \"o3\" # inline comment\n\n[mcp_servers.other]\n"
            "url = \"http://example/mcp\"\n# trailing comment\n\n[profiles.x]\nk = 1\n" },
        { "bracketed empty table", "[mcp_servers]\n\n[tui]\nnotifications = true\n" },
        { "inline table",
            "approval = \"never\"\nmcp_servers = { other = { command = \"x\", args = [\"a\", \"b\"] } }\n" },
        { "empty inline table", "mcp_servers = {}\n" },
        { "dotted keys at the top",
            "mcp_servers.other.command = \"npx\"\nmcp_servers.other.args = [\n  \"-y\", # why\n"
            "  \"pkg\",\n]\n" },
        { "CRLF line endings", "# windows\r\n[mcp_servers.other]\r\nurl = 'http://x'\r\n" },
        { "byte-order mark", "\xEF\xBB\xBF# bom\n[mcp_servers.other]\nurl = \"u\"\n" },
        { "strings that look like structure",
            "s = \"\"\"\n[mcp_servers.vellumkite]\nurl = 1\n\"\"\"\n"
            "t = '[x]' # = \"\n[mcp_servers.\"other\"]\nx = 1979-05-27 07:32:00\n" },
        { "no final line break", "[mcp_servers.other]\nurl = \"u\"" },
        { "no final line break after a comment", "[mcp_servers]\n# last" },
        { "no final line break, CRLF", "[mcp_servers]\r\nx.url = 1" },
        { "blank lines after the table", "[mcp_servers]\n\n\n" },
        { "a spaces-only line after the table", "[mcp_servers]\n  \n" },
        { "a spaces-only last line", "[mcp_servers]\n  " },
        { "a blank line and a tab-only line", "[mcp_servers]\n\n\t\n" },
        { "spaced empty inline table", "mcp_servers ={ }\n" },
        { "tab in an empty inline table", "mcp_servers = {\t}" },
        { "inline table with a member and no spaces", "mcp_servers={a={url=\"x\"}}\n" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const connected = put(c.text);
        EXPECT_THAT(connected, HasSubstr("Bearer tok"));
        EXPECT_EQ(put(connected), connected);
        // The left side is an optional, so a revoke that finds nothing to write fails here as
        // well.
        EXPECT_EQ(remove(connected), c.text);
        EXPECT_EQ(remove(c.text), std::nullopt); // nothing of ours: nothing to write
    }
    // CRLF files get CRLF in the new entry too; the BOM stays first.
    EXPECT_THAT(put("# w\r\n"), HasSubstr("[mcp_servers.vellumkite]\r\nurl = "));
    EXPECT_TRUE(put("\xEF\xBB\xBFx = 1\n").starts_with("\xEF\xBB\xBFx = 1\n"));
}

// Without `mcp_servers` the connect adds the table too, and the revoke leaves it, empty, as the only
// change; from there a connect and a revoke give back the same bytes again.
TEST(CodexConfigText, ATableTheConnectAddedStaysEmpty)
{
    struct Case {
        std::string text;
        std::string revoked;
    };
    // The revoked text differs from the original only by the added table and the blank line before
    // it. "a = 1" has no final line break, so the result ends right after [mcp_servers] too. The
    // CRLF text already ends in a blank line and still gets one more.
    Case const cases[] = {
        { "", "[mcp_servers]\n" },
        { "a = 1\n", "a = 1\n\n[mcp_servers]\n" },
        { "a = 1", "a = 1\n\n[mcp_servers]" },
        { "a = 1\r\n\r\n", "a = 1\r\n\r\n\r\n[mcp_servers]\r\n" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(remove(put(c.text)), c.revoked);
        EXPECT_EQ(remove(put(c.revoked)), c.revoked);
    }
}

TEST(CodexConfigText, AnEarlierEntryIsReplacedWholeInEveryForm)
{
    struct Case {
        char const* name;
        std::string text;
        std::string revoked;
    };
    // The revoked text comes from removing the old entry directly, without a connect first. If the
    // entry was all that mcp_servers held, an empty container stays in its place: [mcp_servers]
    // for the table form, mcp_servers = {} for dotted keys at the top. Where other servers remain,
    // their text stays as it was.
    Case const cases[] = {
        { "tables with a user key",
            "a = 1\n\n[mcp_servers.vellumkite]\nurl = \"old\"\nextra = true\n\n"
            "[mcp_servers.vellumkite.http_headers]\nAuthorization = \"Bearer old\"\n\n[z]\nb = 2\n",
            "a = 1\n\n[mcp_servers]\n\n[z]\nb = 2\n" },
        { "inline member",
            "mcp_servers = { a = { url = \"x\" }, vellumkite = { url = \"old\" }, b = { url = \"y\" } }\n",
            "mcp_servers = { a = { url = \"x\" }, b = { url = \"y\" } }\n" },
        { "dotted keys under the table", "[mcp_servers]\nvellumkite.url = \"old\"\nother.url = \"o\"\n",
            "[mcp_servers]\nother.url = \"o\"\n" },
        { "dotted keys at the top", "mcp_servers.vellumkite.url = \"old\"\nx = 1\n", "mcp_servers = {}\nx = 1\n" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const connected = put(c.text);
        EXPECT_THAT(connected, Not(HasSubstr("old")));
        // The entry is replaced, not merged, so a key the user added inside it goes as well.
        EXPECT_THAT(connected, Not(HasSubstr("extra")));
        EXPECT_EQ(put(connected), connected);
        EXPECT_EQ(remove(c.text), c.revoked);
    }
}

TEST(CodexConfigText, RefusesDocumentsItCannotEditSafely)
{
    struct Case {
        char const* name;
        std::string text;
        std::string_view error;
    };
    // The error tells how far the edit got. Text that is not valid TOML, a duplicate key included,
    // gives the format error. Valid TOML whose mcp_servers is a string or an array of tables gives
    // the error about mcp_servers. Bytes that are not UTF-8 are reported as unreadable.
    Case const cases[] = {
        { "not TOML", "[mcp_servers\nurl = ", "Codex config.toml 格式无效，请先修复配置" },
        { "duplicate key", "a = 1\na = 2\n", "Codex config.toml 格式无效，请先修复配置" },
        { "servers is a string", "mcp_servers = \"x\"\n", "Codex mcp_servers 配置格式无效" },
        { "servers is an array of tables", "[[mcp_servers]]\nurl = \"x\"\n", "Codex mcp_servers 配置格式无效" },
        { "not UTF-8", "a = \"\xFF\"\n", "无法读取 Codex 配置" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const connected = edit_codex_config_text(c.text, entry);
        // This has to stop the test on failure, because the next line asks for an error that a
        // successful edit does not have.
        ASSERT_FALSE(connected);
        EXPECT_EQ(connected.error(), c.error);
    }
}

// The environment is built from folder, so folder must stay declared first. The codex and home
// folders are only names at the start: a test creates the one it needs or lets the write do it.
struct CodexFiles : ::testing::Test {
    vk::test::TempDir folder { "vk-codex" };
    ClientEnvironment environment { (folder / "codex").string(), (folder / "home").string(), std::nullopt };
};

TEST_F(CodexFiles, FindsTheFileByCodexHomeThenHome)
{
    EXPECT_EQ(codex_config_path(environment).value(), folder / "codex/config.toml");
    // An empty codex_home counts as not set, so the path falls back to .codex under home. Once
    // home is gone too, there is no path to give, only an error.
    environment.codex_home = "";
    EXPECT_EQ(codex_config_path(environment).value(), folder / "home/.codex/config.toml");
    environment.home.reset();
    EXPECT_EQ(codex_config_path(environment).error(), "无法确定用户配置目录");
}

TEST_F(CodexFiles, CreatesAPrivateFileAndWritesThroughALink)
{
    // The codex folder does not exist yet, so this write has to create it along with the file, and
    // both modes checked below come from the write.
    ASSERT_TRUE(write_codex_config(environment, "http://127.0.0.1:1/mcp", "tok"));
    struct stat info { };
    ASSERT_EQ(::stat((folder / "codex/config.toml").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((folder / "codex").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // A config.toml that links to a file kept elsewhere (a dotfiles folder) stays a link.
    std::filesystem::create_directories(folder / "dotfiles");
    ASSERT_TRUE(core::replace_file_atomically(folder / "dotfiles/codex.toml", "# mine\n", 0640));
    // The regular file has to go first, since a symbolic link cannot be created over an existing
    // name.
    std::filesystem::remove(folder / "codex/config.toml");
    // A relative target is resolved from the folder that holds the link, so ../ leads from codex
    // back to the temporary folder.
    std::filesystem::create_symlink("../dotfiles/codex.toml", folder / "codex/config.toml");
    ASSERT_TRUE(write_codex_config(environment, "http://127.0.0.1:1/mcp", "tok"));
    EXPECT_TRUE(std::filesystem::is_symlink(folder / "codex/config.toml"));
    auto const text = core::read_file(folder / "dotfiles/codex.toml", 1 << 16);
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->starts_with("# mine\n"));
    EXPECT_THAT(*text, HasSubstr("Bearer tok"));
    ASSERT_EQ(::stat((folder / "dotfiles/codex.toml").c_str(), &info), 0);
    // The linked file was made with 0640, so 0600 shows that the write tightened the target
    // itself.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // The table the connect added stays, empty.
    ASSERT_TRUE(remove_codex_config(environment));
    EXPECT_EQ(core::read_file(folder / "dotfiles/codex.toml", 1 << 16).value(), "# mine\n\n[mcp_servers]\n");
}

// The token makes the file private, whatever mode the user's file had; taking the entry out
// leaves the mode alone.
TEST_F(CodexFiles, TheFileHoldingTheTokenIsPrivate)
{
    auto const path = folder / "codex/config.toml";
    // Reads the mode afresh at each call, because the edits between the calls may change it. The
    // mask drops the file type bits that st_mode also holds.
    auto const mode = [&] {
        struct stat info { };
        EXPECT_EQ(::stat(path.c_str(), &info), 0);
        return info.st_mode & 0777;
    };
    std::filesystem::create_directories(folder / "codex");
    ASSERT_TRUE(core::replace_file_atomically(path, "model = \"o3\"\n", 0644));
    ASSERT_TRUE(write_codex_config(environment, "http://127.0.0.1:1/mcp", "tok"));
    EXPECT_EQ(mode(), 0600u);
    // Puts the same bytes back with 0644. Without this step the file would still be at 0600, and
    // the check after the revoke could not show that the mode is left alone.
    ASSERT_TRUE(core::replace_file_atomically(path, core::read_file(path, 1 << 16).value(), 0644));
    ASSERT_TRUE(remove_codex_config(environment));
    EXPECT_EQ(mode(), 0644u);
    EXPECT_EQ(core::read_file(path, 1 << 16).value(), "model = \"o3\"\n\n[mcp_servers]\n");
}

TEST_F(CodexFiles, AFailedEditLeavesTheFileAsItWas)
{
    std::filesystem::create_directories(folder / "codex");
    // This is valid TOML with a number where a table belongs, so both edits get past parsing and
    // fail on mcp_servers.
    ASSERT_TRUE(core::replace_file_atomically(folder / "codex/config.toml", "mcp_servers = 3\n"));
    EXPECT_EQ(write_codex_config(environment, "u", "t").error(), "Codex mcp_servers 配置格式无效");
    EXPECT_EQ(remove_codex_config(environment).error(), "Codex mcp_servers 配置格式无效");
    EXPECT_EQ(core::read_file(folder / "codex/config.toml", 1 << 16).value(), "mcp_servers = 3\n");
    // Removing from a file that does not exist writes nothing.
    std::filesystem::remove(folder / "codex/config.toml");
    EXPECT_TRUE(remove_codex_config(environment));
    EXPECT_FALSE(std::filesystem::exists(folder / "codex/config.toml"));
}

} // namespace
