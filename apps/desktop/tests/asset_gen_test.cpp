/*
 * Exercises the steps that turn a folder of web files into C++ source: finding inline scripts in
 * HTML, hashing them for a Content-Security-Policy, reading the folder into a table and printing
 * that table as code. Each test calls one step directly with small hand-made input, so a failure
 * points at that step and not at the ones before it.
 */
#include "asset_gen.hpp"

#include <vk/test/temp_home.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace vk::asset_gen {
namespace {

TEST(InlineScripts, FindsOnlyScriptElementsWithoutSource)
{
    struct Case {
        char const* name;
        char const* html;
        std::vector<std::string_view> bodies;
    };
    Case const cases[] = {
        { "plain", "<script>a()</script>", { "a()" } },
        { "upper case", "<SCRIPT type=module>b()</Script>", { "b()" } },
        { "external", "<script src=\"/x.js\"></script>", {} },
        { "external, spaced", "<script type=module src = '/x.js'></script>", {} },
        { "data-src is not src", "<script data-src=\"x\">c()</script>", { "c()" } },
        { "other element", "<scripts>no</scripts><script-x>no</script-x>", {} },
        { "two, whitespace kept", "<script>\n d()\n</script><p></p><script>e()</script>", { "\n d()\n", "e()" } },
        { "unclosed", "<script>f()", {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(inline_scripts(c.html), c.bodies);
    }
}

TEST(ScriptHash, HasTheCspForm)
{
    auto hash = script_hash("");
    ASSERT_TRUE(hash);
    EXPECT_EQ(*hash, "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
    // A SHA-256 digest is 32 bytes, which base64 pads to 44 characters; with the 7 of "sha256-"
    // and the two single quotes that makes 53.
    EXPECT_EQ(hash->size(), 53u);
}

TEST(BuildAssetTable, RefusesLinksAndMissingFolders)
{
    test::TempHome home;
    auto const web = home.root() / "web";
    std::filesystem::create_directories(web);
    std::ofstream(web / "index.html") << "x";
    // The folder must be accepted before the link is added, so that the refusal below can only
    // come from the link.
    ASSERT_TRUE(build_asset_table(web));
    std::filesystem::create_symlink("/etc/hostname", web / "leak.txt");
    auto refused = build_asset_table(web);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, core::ErrorKind::Unsafe);
    EXPECT_FALSE(build_asset_table(home.root() / "absent"));
}

TEST(AssetTableSource, EscapesPathsAndListsHashes)
{
    GeneratedTable table;
    // The explicit length of 2 keeps the leading zero byte; built from the pointer alone, the
    // string would be empty.
    table.assets.push_back({ "/q\"uote\\.html", std::string("\x00\xff", 2) });
    table.script_hashes.push_back("'sha256-x'");
    table.page_script_hashes.push_back({ "/q\"uote\\.html", { "'sha256-y'" } });
    std::string const source = asset_table_source(table);
    EXPECT_NE(source.find("\"/q\\\"uote\\\\.html\""), std::string::npos);
    // Bytes print as unsigned decimals: 0xff must come out as 255, not as the -1 a signed char
    // would give.
    EXPECT_NE(source.find("0,255,"), std::string::npos);
    EXPECT_NE(source.find("table.script_hashes.emplace_back(\"'sha256-x'\");"), std::string::npos);
    EXPECT_NE(source.find("] = {\"'sha256-y'\"};"), std::string::npos);
}

} // namespace
} // namespace vk::asset_gen
