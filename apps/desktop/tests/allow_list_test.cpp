/*
 * Pins the desktop shell's permission table and the small parsers around it. One test walks the
 * entries of shell_allow_list() and compares their counts by group. Another sends command names
 * through parse_builtin_name and hands the result, with a caller's window label and origin, to
 * is_builtin_permitted. The other two check the name grammar, the folder lookup and the path
 * joining. The tests share no state; adding or removing a granted operation means changing the
 * expected counts too.
 */
#include "dispatch/ipc_request.hpp"
#include "desktop/allow_list.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

namespace vk::desktop {
namespace {

TEST(ShellAllowList, Grants94OperationsEachOnceToTheLocalMainWindow)
{
    auto const& list = shell_allow_list();
    ASSERT_EQ(list.allowed.size(), 94u);
    std::map<std::string_view, int> per_group;
    std::set<std::pair<std::string_view, std::string_view>> seen;
    for (auto const& entry : list.allowed) {
        // emplace reports false for a pair already in the set, so a duplicate is named even where
        // the total still comes to 94. The key is group plus operation, since two groups may use
        // the same operation name.
        EXPECT_TRUE(seen.emplace(entry.operation.group, entry.operation.operation).second)
            << entry.operation.group << "." << entry.operation.operation << " listed twice";
        ++per_group[entry.operation.group];
        // Has to end the test on failure, because the next two checks index grants[0].
        ASSERT_EQ(entry.grants.size(), 1u);
        EXPECT_EQ(entry.grants[0].origin, app_origin);
        EXPECT_THAT(entry.grants[0].window_labels, ::testing::ElementsAre("main"));
    }
    // These counts add up to the 94 asserted above, so both change together. Comparing whole maps
    // also catches an entry moved to another group, which the total would miss.
    std::map<std::string_view, int> const expected { { "app", 8 }, { "deep_link", 1 }, { "event", 4 },
        { "image", 5 }, { "menu", 22 }, { "path", 8 }, { "resources", 1 }, { "tray", 12 }, { "webview", 4 },
        { "window", 29 } };
    EXPECT_EQ(per_group, expected);
}

TEST(ShellAllowList, ChecksOperationOriginAndWindow)
{
    BuiltinCaller const main { "main", std::string(app_origin) };
    struct Case {
        char const* name;
        std::string_view command;
        BuiltinCaller caller;
        bool permitted;
    };
    // The window group has 29 grants, yet show and close are refused: the decision falls on the
    // single operation, not its group. The last four rows use granted operations and alter only
    // the caller, so their refusal comes from the origin or the label. "main2" shows that the
    // label is compared whole, not as a prefix.
    Case const cases[] = {
        { "full screen query", "builtin.window.is_fullscreen", main, true },
        { "switch full screen", "builtin.window.set_fullscreen", main, true },
        { "title", "builtin.window.title", main, true },
        { "inner size", "builtin.window.inner_size", main, true },
        { "subscribe", "builtin.event.listen", main, true },
        { "deep-link URLs", "builtin.deep_link.get_current", main, true },
        { "resolve a folder", "builtin.path.resolve_directory", main, true },
        { "show", "builtin.window.show", main, false },
        { "hide", "builtin.window.hide", main, false },
        { "close", "builtin.window.close", main, false },
        { "focus", "builtin.window.set_focus", main, false },
        { "unminimize", "builtin.window.unminimize", main, false },
        { "minimize", "builtin.window.minimize", main, false },
        { "set title", "builtin.window.set_title", main, false },
        { "set size", "builtin.window.set_size", main, false },
        { "register a scheme", "builtin.deep_link.register", main, false },
        { "unregister a scheme", "builtin.deep_link.unregister", main, false },
        { "scheme registered?", "builtin.deep_link.is_registered", main, false },
        { "updater check", "builtin.updater.check", main, false },
        { "updater install", "builtin.updater.download_and_install", main, false },
        { "create a webview", "builtin.webview.create_webview", main, false },
        { "app show", "builtin.app.app_show", main, false },
        { "other origin", "builtin.window.is_fullscreen", { "main", "https://example.com" }, false },
        { "other scheme's origin", "builtin.event.listen", { "main", "vellumkite-e2e://foreign" }, false },
        { "other window", "builtin.window.is_fullscreen", { "second", std::string(app_origin) }, false },
        { "label pattern has no wildcard", "builtin.window.is_fullscreen", { "main2", std::string(app_origin) }, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const operation = parse_builtin_name(c.command);
        // Without this, a misspelt command could pass for a denied one; it also guards the
        // dereference below.
        ASSERT_TRUE(operation);
        EXPECT_EQ(is_builtin_permitted(shell_allow_list(), *operation, c.caller), c.permitted);
    }
}

TEST(ShellAllowList, NameSpaceIsParsedStrictly)
{
    EXPECT_FALSE(parse_builtin_name("health"));
    EXPECT_FALSE(parse_builtin_name("builtin."));
    EXPECT_FALSE(parse_builtin_name("builtin.window"));
    EXPECT_FALSE(parse_builtin_name("builtin..title"));
    EXPECT_FALSE(parse_builtin_name("builtin.window."));
    EXPECT_FALSE(parse_builtin_name("builtin.window.a.b"));
    EXPECT_FALSE(parse_builtin_name("builtin.Window.title"));
    auto const parsed = parse_builtin_name("builtin.window.title");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->group, "window");
    EXPECT_EQ(parsed->operation, "title");
}

TEST(ShellPaths, ResolvesKnownFoldersAndJoins)
{
    KnownFolders const folders { "/home/u/.local/share/com.vellumkite.desktop", "/home/u/Downloads" };
    EXPECT_EQ(resolve_known_folder(folders, "appData"), folders.app_data);
    EXPECT_EQ(resolve_known_folder(folders, "download"), folders.downloads);
    EXPECT_FALSE(resolve_known_folder(folders, "home"));
    std::vector<std::string> const parts { folders.app_data.string(), "accounts", "a1", "user-data" };
    EXPECT_EQ(join_paths(parts), "/home/u/.local/share/com.vellumkite.desktop/accounts/a1/user-data");
    // An absolute part discards what came before: "/a" and "b" give "/a/b", "/c" starts again, the
    // empty part leaves no trace in the result, and "d" ends it as "/c/d".
    std::vector<std::string> const restart { "/a", "b", "/c", "", "d" };
    EXPECT_EQ(join_paths(restart), "/c/d");
}

} // namespace
} // namespace vk::desktop
