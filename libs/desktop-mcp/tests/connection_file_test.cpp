/*
 * Checks the gateway's connection file in both directions: which texts the reader accepts, what
 * the writer puts on disk, and how a token changes form between the two. Most tests place a file
 * in a fresh temporary folder, by hand or through the writer, and then compare the parsed config,
 * the bytes or the modes. The folder counts as much as the file, because the key that protects the
 * tokens lies beside it. Many sample tokens contain "plain-secret", so a simple search shows
 * whether one has reached a file or an error message in the clear.
 */
#include <vk/mcp/connection_file.hpp>

#include "mcp_fixture.hpp"

#include <vk/test/file_text.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace core = vk::core;
using namespace vk::mcp;
using testing::HasSubstr;
using testing::Not;

namespace {

using vk::test::read_text;
using vk::test::write_text;

std::vector<std::string> folder_names(std::filesystem::path const& folder)
{
    std::vector<std::string> names;
    for (auto const& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // A directory iterator gives names in no fixed order, so they are sorted before a test
    // compares them.
    std::sort(names.begin(), names.end());
    return names;
}

unsigned mode_of(std::filesystem::path const& path)
{
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    // The wider mask keeps the set-user-ID, set-group-ID and sticky bits, so a stray one makes the
    // comparison fail too.
    return info.st_mode & 07777;
}

// The members of one link without the braces around them, so that the tests can set them into an
// object of their own.
constexpr char const* valid_link = R"("token": "plain-secret-1", "identity": {"userId": "u1", "organizationId": "o1"})";

} // namespace

TEST(ConnectionFile, MissingFileReadsAsPortZeroWithoutLinks)
{
    test::TempFolder folder;
    // A missing parent folder gives the same empty config as a missing file; neither is an error.
    for (auto const& path : { folder.path() / connection_file_name, folder.path() / "absent" / connection_file_name }) {
        auto config = read_connection_file(path);
        ASSERT_TRUE(config) << config.error().message;
        EXPECT_EQ(config->port, 0);
        EXPECT_TRUE(config->links.empty());
    }
}

TEST(ConnectionFile, RefusesInvalidFilesWithoutQuotingTokens)
{
    struct Case {
        char const* name;
        std::string text;
    };
    std::string const link = std::string("{") + valid_link + "}";
    // The port must be written as a whole number from the valid range: 80.0 is refused although it
    // equals 80, and 70000 is above 65535. Repeats are refused for members that the reader uses,
    // at the top level and inside a link. The array case holds a valid link, so only the array
    // around it is wrong.
    Case const cases[] = {
        { "port missing", R"({"links": {}})" },
        { "links missing", R"({"port": 80})" },
        { "port 70000", R"({"port": 70000, "links": {}})" },
        { "port 80.0", R"({"port": 80.0, "links": {}})" },
        { "port -1", R"({"port": -1, "links": {}})" },
        { "port as text", R"({"port": "80", "links": {}})" },
        { "trailing comma", R"({"port": 80, "links": {},})" },
        { "trailing bytes", R"({"port": 80, "links": {}} x)" },
        { "second document", R"({"port": 80, "links": {}}{})" },
        { "duplicated port", R"({"port": 80, "port": 81, "links": {}})" },
        { "duplicated links", R"({"port": 80, "links": {}, "links": {}})" },
        { "duplicated token",
          R"({"port": 80, "links": {"codex": {"token": "plain-secret-1", "token": "plain-secret-2", "identity": {"userId": "u", "organizationId": "o"}}}})" },
        { "duplicated userId",
          R"({"port": 80, "links": {"codex": {"token": "plain-secret-1", "identity": {"userId": "u", "userId": "v", "organizationId": "o"}}}})" },
        { "token not text", R"({"port": 80, "links": {"codex": {"token": 5, "identity": {"userId": "u", "organizationId": "o"}}}})" },
        { "identity missing", R"({"port": 80, "links": {"codex": {"token": "plain-secret-1"}}})" },
        { "organizationId missing",
          R"({"port": 80, "links": {"codex": {"token": "plain-secret-1", "identity": {"userId": "u"}}}})" },
        { "links not an object", R"({"port": 80, "links": [)" + link + "]}" },
        { "not an object", R"([1, 2])" },
        { "empty file", "" },
    };
    test::TempFolder folder;
    auto const path = folder.path() / connection_file_name;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(path, c.text);
        auto config = read_connection_file(path);
        ASSERT_FALSE(config);
        // Both sample tokens start with the same words, so one search covers them.
        EXPECT_THAT(config.error().message, Not(HasSubstr("plain-secret")));
    }
}

TEST(ConnectionFile, IgnoresExtraMembersAndKeepsTheLastOfTwoClientNames)
{
    test::TempFolder folder;
    auto const path = folder.path() / connection_file_name;
    // Repeated names do no harm inside members the reader does not use, such as extra, note and x.
    // Of the two codex links the later one wins whole, giving "second" with u1 and o1 and nothing
    // from the first. The claude link shows that the order of members is free, and the end of the
    // text that white space may follow the document.
    write_text(path, R"({"extra": 1, "extra": [{"port": 1, "port": 2}], "port": 4321, "links": {
        "codex": {"token": "first", "identity": {"userId": "u0", "organizationId": "o0"}},
        "codex": {"token": "second", "note": {"token": 1, "token": 2},
                  "identity": {"userId": "u1", "organizationId": "o1", "x": true, "x": false}},
        "claude": {"identity": {"organizationId": "o2", "userId": "u2"}, "token": "third"}
    }})"
                     "\n\t ");
    auto config = read_connection_file(path);
    ASSERT_TRUE(config) << config.error().message;
    EXPECT_EQ(config->port, 4321);
    ASSERT_EQ(config->links.size(), 2u);
    EXPECT_EQ(config->links.at("codex").token.expose(), "second");
    EXPECT_EQ(config->links.at("codex").identity, (Identity { "u1", "o1" }));
    EXPECT_EQ(config->links.at("claude").token.expose(), "third");

    // The extra members disappear at the next write.
    ASSERT_TRUE(write_connection_file(*config, path));
    EXPECT_THAT(read_text(path), Not(HasSubstr("extra")));
    EXPECT_THAT(read_text(path), Not(HasSubstr("note")));
}

TEST(ConnectionFile, WritesPrettyTextInMemberOrderWithProtectedTokens)
{
    test::TempFolder folder;
    auto const path = folder.path() / "app" / connection_file_name;
    Config config;
    config.port = 4321;
    // Without links the object is printed as {} on the same line, and no line break follows the
    // last brace.
    EXPECT_EQ(connection_file_text(config, path).value(), "{\n  \"port\": 4321,\n  \"links\": {}\n}");

    // The user ID checks that non-ASCII text is written as it is, and the quote in the
    // organization ID that it is escaped.
    config.links["codex"] = Link { core::Secret("plain-secret-1"), { "用户", "o\"1" }, std::nullopt };
    ASSERT_TRUE(write_connection_file(config, path));
    auto const text = read_text(path);
    // Skips the ten characters of the member name, colon, space and opening quote. The protected
    // token is cut out of the file and then set into the expected text, so the test does not have
    // to know it beforehand.
    auto const token_start = text.find("\"token\": \"") + 10;
    auto const token_end = text.find('"', token_start);
    std::string const stored = text.substr(token_start, token_end - token_start);
    EXPECT_TRUE(stored.starts_with("vkdp1:"));
    EXPECT_EQ(text,
              "{\n  \"port\": 4321,\n  \"links\": {\n    \"codex\": {\n      \"token\": \"" + stored
                  + "\",\n      \"identity\": {\n        \"userId\": \"用户\",\n        \"organizationId\": \"o\\\"1\"\n"
                    "      }\n    }\n  }\n}");
    EXPECT_THAT(text, Not(HasSubstr("plain-secret")));

    // The app folder did not exist before the write, so the folder, the file and the key beside it
    // all get their modes from that one call.
    EXPECT_EQ(mode_of(folder.path() / "app"), 0700u);
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(folder.path() / "app" / "data-protection.key"), 0600u);

    auto reread = read_connection_file(path);
    ASSERT_TRUE(reread);
    EXPECT_EQ(reread->links.at("codex").token.expose(), "plain-secret-1");
    // An empty unopened_token says that the stored form could be opened, so the token above is the
    // real one.
    EXPECT_FALSE(reread->links.at("codex").unopened_token);
}

TEST(ConnectionFile, PlainTokenIsProtectedAtTheNextWrite)
{
    test::TempFolder folder;
    auto const path = folder.path() / connection_file_name;
    write_text(path, std::string(R"({"port": 1, "links": {"api": {)") + valid_link + "}}}");
    auto config = read_connection_file(path);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->links.at("api").token.expose(), "plain-secret-1");
    ASSERT_TRUE(write_connection_file(*config, path));
    EXPECT_THAT(read_text(path), Not(HasSubstr("plain-secret-1")));
    // Reading the file again shows that the protected form still opens to the same token.
    EXPECT_EQ(read_connection_file(path)->links.at("api").token.expose(), "plain-secret-1");
}

TEST(ConnectionFile, ProtectedTokenThatCannotBeOpenedStaysAsItIsAndIsEmpty)
{
    struct Case {
        char const* name;
        std::string stored;
    };
    // Made by another key: protect in one folder, read in another.
    test::TempFolder other;
    Config foreign;
    foreign.links["codex"] = Link { core::Secret("plain-secret-9"), { "u", "o" }, std::nullopt };
    // The path decides which key is used, so this token is protected with the key of the other
    // folder.
    auto const foreign_text = connection_file_text(foreign, other.path() / connection_file_name).value();
    auto const start = foreign_text.find("vkdp1:");
    // Takes the text from the prefix up to the quote that closes the JSON string.
    std::string const foreign_token = foreign_text.substr(start, foreign_text.find('"', start) - start);

    Case const cases[] = {
        { "another key", foreign_token },
        { "not base64", "vkdp1:@@@@" },
        { "too short", "vkdp1:AAAA" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempFolder folder;
        auto const path = folder.path() / connection_file_name;
        // A key exists in this folder, so "another key" really is another key.
        Config own;
        own.links["api"] = Link { core::Secret("plain-secret-2"), { "u", "o" }, std::nullopt };
        ASSERT_TRUE(write_connection_file(own, path));
        // Replaces only the connection file. The key that the write above made stays in the
        // folder.
        write_text(path, R"({"port": 1, "links": {"codex": {"token": ")" + c.stored
                             + R"(", "identity": {"userId": "u", "organizationId": "o"}}}})");
        auto config = read_connection_file(path);
        ASSERT_TRUE(config) << config.error().message;
        auto const& link = config->links.at("codex");
        EXPECT_TRUE(link.token.empty());
        // The file still reads without an error: the token is empty and the stored form is kept
        // beside it. The next write puts that form back unchanged, so a token that cannot be
        // opened here is not lost when another part of the config is saved.
        EXPECT_EQ(link.unopened_token, c.stored);
        ASSERT_TRUE(write_connection_file(*config, path));
        EXPECT_THAT(read_text(path), HasSubstr("\"token\": \"" + c.stored + "\""));
    }
}

TEST(WriteConnectionFile, CreatesMissingFoldersPrivateAndLeavesOnlyTheFile)
{
    // A bare file name has no parent folder, and the writer refuses it instead of using the
    // current one.
    auto const relative = write_connection_file(Config {}, "mcp-connections.json");
    ASSERT_FALSE(relative);
    EXPECT_EQ(relative.error().message, "missing config directory");

    test::TempFolder folder;
    auto const path = folder.path() / "new" / "deeper" / connection_file_name;
    ASSERT_TRUE(write_connection_file(Config {}, path));
    EXPECT_EQ(read_text(path), "{\n  \"port\": 0,\n  \"links\": {}\n}");
    EXPECT_EQ(mode_of(folder.path() / "new"), 0700u);
    // The exact list shows that no temporary file stays behind. There is no key file either, since
    // the config had no token to protect.
    EXPECT_EQ(folder_names(path.parent_path()), std::vector<std::string> { std::string(connection_file_name) });
}
