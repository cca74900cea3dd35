/*
 * Checks how web pages are served from a table of compressed files in memory: which file a request
 * finds, which media type and content security policy go with it, and what happens to damaged
 * streams. The fixture writes a small folder, has the generator pack it and fills a table with
 * spans over the generator's output, so that output must stay alive and unchanged while the table
 * is used. The last test compares the table built into the program with the folder it came from.
 */
#include "startup/web_assets.hpp"
#include "startup/app_config.hpp"
#include "asset_gen.hpp"

#include <vk/core/crypto.hpp>
#include <vk/core/encoding.hpp>
#include <vk/core/files.hpp>
#include <vk/test/file_text.hpp>
#include <vk/test/temp_home.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace vk::desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char const* app_js = "console.log(1);\n";
// Belongs to exactly the bytes of app_js, line end included; a change to that text needs a new
// hash here.
constexpr char const* app_js_hash = "'sha256-tgPZRusrOWyk7PZcIj2v9lnb5vHP6sI1t8YdO6aWTK4='";
// Covers only the text between the inline script tags of the start page, without the tags
// themselves.
constexpr char const* inline_hash = "'sha256-U1BU0BfAhaBREBgsEDDctSYokOF3U7hQUIj6mrtukfw='";

using vk::test::write_text;

// A small UI folder turned into a table by the generator, as the build does with web/.
class FixtureTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::path const web = home.root() / "web";
        // The first script has a src and adds no inline hash. The second is inline and written in
        // capitals, so tags must be found whatever their letter case.
        write_text(web / "index.html",
            "<!doctype html><script src=\"/app.js\" type=\"module\"></script>"
            "<SCRIPT>window.x = 1;</SCRIPT><p>start</p>");
        write_text(web / "about.html", "<p>about</p>");
        write_text(web / "app.js", app_js);
        write_text(web / "style.css", "p{}");
        write_text(web / "guide/index.html", "<p>guide</p>");
        write_text(web / "a b.txt", "spaced");
        auto built = asset_gen::build_asset_table(web);
        ASSERT_TRUE(built) << built.error().message;
        // The move has to come before the loop below: the spans point into these strings, and
        // moving them later could leave the table with dangling data.
        generated = std::move(*built);
        for (auto const& asset : generated.assets)
            table.assets.emplace(asset.path, std::span(reinterpret_cast<std::uint8_t const*>(asset.compressed.data()),
                                                       asset.compressed.size()));
        table.script_hashes = generated.script_hashes;
        for (auto const& [page, hashes] : generated.page_script_hashes)
            table.page_script_hashes[page] = hashes;
    }

    test::TempHome home;
    // Owns the bytes that table points into. Being declared first, it is destroyed after table.
    asset_gen::GeneratedTable generated;
    WebAssetTable table;
};

TEST_F(FixtureTable, GeneratorHashesScriptsAndInlineScriptsPerPage)
{
    // Shared by all pages, so it holds script files only. The inline hash is kept with its own
    // page.
    EXPECT_EQ(generated.script_hashes, std::vector<std::string> { app_js_hash });
    // Asked before the indexing below, because operator[] on a map adds a key that is missing.
    ASSERT_TRUE(table.page_script_hashes.contains("/index.html"));
    EXPECT_EQ(table.page_script_hashes["/index.html"], std::vector<std::string> { inline_hash });
    EXPECT_TRUE(table.page_script_hashes["/about.html"].empty());
    EXPECT_FALSE(table.page_script_hashes.contains("/app.js"));
    EXPECT_EQ(unpack_asset(table, "/app.js"), std::optional<std::string>(app_js));
}

TEST_F(FixtureTable, LookupFallsBackInOrderAndEndsOnTheStartPage)
{
    struct Case {
        char const* request;
        char const* found;
    };
    // A path without its ending finds the .html file or the index page of a folder, with or
    // without a final slash. Escapes are decoded first, so %20 finds the name with a space, while
    // the incomplete %2 matches nothing. What matches nothing gets the start page and not an
    // error.
    Case const cases[] = {
        { "/", "/index.html" },
        { "", "/index.html" },
        { "/index.html", "/index.html" },
        { "/about", "/about.html" },
        { "/about/", "/about.html" },
        { "/guide", "/guide/index.html" },
        { "/guide/", "/guide/index.html" },
        { "/no/such/page", "/index.html" },
        { "/a%20b.txt", "/a b.txt" },
        { "/a%2", "/index.html" },
        { "/../index.html", "/index.html" },
        { "/APP.JS", "/index.html" }, // case-sensitive
    };
    std::string const policy = content_security_policy("platform.example");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.request);
        auto answer = answer_asset_request(table, policy, c.request);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->path, c.found);
        EXPECT_EQ(answer->body, unpack_asset(table, c.found));
    }
}

TEST_F(FixtureTable, PolicyHeaderOnHtmlPagesOnly)
{
    std::string const policy = content_security_policy("platform.example");
    auto page = answer_asset_request(table, policy, "/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->media_type, "text/html; charset=utf-8");
    // The order is fixed: the base policy, 'self', the hashes of the script files, then those of
    // the page's own inline scripts. The about page has none, so its header ends after the file
    // hash.
    EXPECT_EQ(page->content_security_policy,
              policy + "; script-src 'self' " + app_js_hash + " " + inline_hash);

    auto about = answer_asset_request(table, policy, "/about");
    ASSERT_TRUE(about);
    EXPECT_EQ(about->content_security_policy, policy + "; script-src 'self' " + app_js_hash);

    for (char const* path : { "/app.js", "/style.css", "/a%20b.txt" }) {
        SCOPED_TRACE(path);
        auto answer = answer_asset_request(table, policy, path);
        ASSERT_TRUE(answer);
        EXPECT_FALSE(answer->content_security_policy);
    }
    // Dereferenced without a check because the loop above has already asserted an answer for these
    // three paths.
    EXPECT_EQ(answer_asset_request(table, policy, "/app.js")->media_type, "text/javascript; charset=utf-8");
    EXPECT_EQ(answer_asset_request(table, policy, "/style.css")->media_type, "text/css; charset=utf-8");
    EXPECT_EQ(answer_asset_request(table, policy, "/a%20b.txt")->media_type, "text/plain; charset=utf-8");
}

TEST_F(FixtureTable, NoStartPageMeansNoAnswer)
{
    // The start page is the last fallback. Without it an unknown path gets no answer, while a path
    // that finds its own file still does.
    table.assets.erase("/index.html");
    EXPECT_FALSE(answer_asset_request(table, "default-src 'self'", "/missing"));
    EXPECT_TRUE(answer_asset_request(table, "default-src 'self'", "/about"));
}

TEST_F(FixtureTable, UnpackRefusesDamagedOrTrailingStreams)
{
    // One stream loses its last byte and the other gains one, so unpacking has to end exactly
    // where the data ends. The table only borrows the bytes, so both strings must outlive it.
    std::string const stream = generated.assets.front().compressed;
    std::string const cut = stream.substr(0, stream.size() - 1);
    std::string const trailing = stream + "x";
    WebAssetTable damaged;
    damaged.assets.emplace("/cut", std::span(reinterpret_cast<std::uint8_t const*>(cut.data()), cut.size()));
    damaged.assets.emplace("/tail", std::span(reinterpret_cast<std::uint8_t const*>(trailing.data()), trailing.size()));
    EXPECT_FALSE(unpack_asset(damaged, "/cut"));
    EXPECT_FALSE(unpack_asset(damaged, "/tail"));
    // A missing path gives the same empty result as a damaged stream.
    EXPECT_FALSE(unpack_asset(damaged, "/absent"));
}

TEST(PolicyWithScriptSrc, AddsSelfAndHashesToTheOneDirective)
{
    struct Case {
        char const* policy;
        char const* expected;
    };
    // The directive name is matched as a whole and without regard to letter case: Script-Src is
    // extended in place, script-src-elem is left alone. When the directive is missing it is added
    // at the end, and a final semicolon does not produce an empty directive.
    Case const cases[] = {
        { "default-src 'self'", "default-src 'self'; script-src 'self' 'h1' 'h2'" },
        { "default-src 'self'; script-src https:", "default-src 'self'; script-src https: 'self' 'h1' 'h2'" },
        { "Script-Src 'self'; img-src data:", "Script-Src 'self' 'h1' 'h2'; img-src data:" },
        { "default-src 'self';", "default-src 'self'; script-src 'self' 'h1' 'h2'" },
        { "script-src-elem 'none'", "script-src-elem 'none'; script-src 'self' 'h1' 'h2'" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.policy);
        EXPECT_EQ(policy_with_script_src(c.policy, { "'h1'", "'h2'" }), c.expected);
    }
}

// The program's own table, generated from web/ by the build: every file is there and unpacks to
// the bytes on disk, and the start page's policy names exactly the hashes of the script files.
TEST(EmbeddedWebAssets, MatchesTheWebFolder)
{
    WebAssetTable const table = embedded_web_assets();
    fs::path const web = fs::path(VK_SOURCE_DIR) / "web";
    std::vector<std::string> on_disk;
    std::vector<std::string> expected_hashes;
    for (auto const& entry : fs::recursive_directory_iterator(web)) {
        if (!entry.is_regular_file())
            continue;
        // Table keys start with a slash and use forward slashes, so the relative path is brought
        // into that form.
        std::string const path = "/" + entry.path().lexically_relative(web).generic_string();
        on_disk.push_back(path);
        auto bytes = core::read_file(entry.path(), 64 * 1024 * 1024);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(unpack_asset(table, path), std::optional<std::string>(*bytes)) << path;
        if (path.ends_with(".js")) {
            auto digest = core::sha256(*bytes);
            ASSERT_TRUE(digest);
            // The form a policy expects: the algorithm name and the base64 digest inside single
            // quotes.
            expected_hashes.push_back("'sha256-" + core::base64_encode(std::span<std::uint8_t const>(*digest)) + "'");
        }
    }
    // The loop has shown that the files on disk are in the table; equal counts then rule out
    // entries without a file.
    EXPECT_EQ(table.assets.size(), on_disk.size());
    // Folder iteration has no fixed order, while the table lists its hashes by path and the
    // comparison below depends on that order.
    std::ranges::sort(on_disk);
    std::vector<std::string> sorted_hashes;
    for (auto const& path : on_disk)
        if (path.ends_with(".js"))
            sorted_hashes.push_back(*asset_gen::script_hash(*core::read_file(web / path.substr(1), 1 << 26)));
    EXPECT_EQ(table.script_hashes, sorted_hashes);
    EXPECT_EQ(expected_hashes.size(), sorted_hashes.size());

    auto page = answer_asset_request(table, content_security_policy(platform_host()), "/");
    ASSERT_TRUE(page);
    std::string script_src = "script-src 'self'";
    for (auto const& hash : table.script_hashes)
        script_src += " " + hash;
    // Matching the end shows that nothing follows the file hashes; an inline script would have
    // added its own there.
    EXPECT_THAT(*page->content_security_policy, ::testing::EndsWith("; " + script_src));
    EXPECT_THAT(page->body, HasSubstr("<title>Vellum Kite</title>"));
    EXPECT_THAT(page->body, Not(HasSubstr("<script>"))); // the start page has no inline script
}

} // namespace
} // namespace vk::desktop
