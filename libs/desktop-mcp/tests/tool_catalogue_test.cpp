#include <vk/mcp/tool_catalogue.hpp>

#include <vk/test/file_text.hpp>
#include <vk/test/paths.hpp>

#include <gtest/gtest.h>

#include <fstream>

namespace core = vk::core;
using namespace vk::mcp;

namespace {

using vk::test::read_text;

// The whole catalogue, written out with sorted keys, against a reviewed copy. On a difference the
// actual text is left in the build tree for a diff.
TEST(ToolCatalogue, MatchesTheGoldenFile)
{
    auto const golden_path = vk::test::source_dir() / "libs/desktop-mcp/tests/golden/tool_catalogue.json";
    auto const actual = core::to_pretty_text(build_tool_catalogue(), 2) + "\n";
    auto const golden = read_text(golden_path);
    if (actual != golden) {
        auto const written = vk::test::binary_dir() / "tool_catalogue.actual.json";
        std::ofstream(written, std::ios::binary) << actual;
        FAIL() << "the catalogue differs from " << golden_path << "; actual text in " << written;
    }
}

TEST(ToolCatalogue, SharedCopyAndIndexAgreeWithTheBuiltList)
{
    auto const built = build_tool_catalogue();
    ASSERT_EQ(built.size(), tool_count);
    EXPECT_EQ(tool_catalogue(), built);
    EXPECT_EQ(tool_catalogue_text(), core::to_text(built));
    for (auto const& tool : built) {
        auto const& name = tool["name"].get_ref<std::string const&>();
        auto const* found = find_tool(name);
        ASSERT_NE(found, nullptr) << name;
        EXPECT_EQ(*found, tool);
    }
    EXPECT_EQ(find_tool("List_accounts"), nullptr);
    EXPECT_EQ(find_tool(""), nullptr);

    // The two halves keep their own order behind the first thirteen.
    auto const automation = build_automation_tools();
    auto const content = build_content_tools();
    ASSERT_EQ(automation.size(), 8U);
    ASSERT_EQ(content.size(), 8U);
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(built[13 + i], automation[i]);
        EXPECT_EQ(built[21 + i], content[i]);
    }
}

// Compact text starts every descriptor with its members in byte order.
TEST(ToolCatalogue, WritesDescriptorMembersInSortedOrder)
{
    auto const& text = tool_catalogue_text();
    EXPECT_TRUE(text.starts_with(R"([{"annotations":{"readOnlyHint":true},"description":"List accounts)"))
        << text.substr(0, 120);
    EXPECT_NE(text.find(R"("inputSchema":{"additionalProperties":false,"properties":{"cursor":)"), std::string::npos);
}

} // namespace
