/*
 * Checks that a screenshot sent as a JPEG data URL is either refused without touching the disk or
 * decoded and saved under the run and command ids. A successful save returns the path, size and
 * SHA-256 digest, and a second save with the same ids replaces the first. Bad input and a failed
 * write have separate error codes.
 */
#include <vk/bridge/commands.hpp>
#include <vk/core/files.hpp>
#include <vk/test/temp_dir.hpp>

#include <gtest/gtest.h>

namespace vk::bridge {
namespace {

namespace fs = std::filesystem;

// Both spellings count as UUIDs: braces with capitals here, 32 bare digits below. They appear
// unchanged in the saved path.
constexpr char const* run_id = "{0F0E0D0C-0B0A-4908-8706-050403020100}";
constexpr char const* command_id = "00112233445566778899aabbccddeeff";

TEST(SaveAutomationScreenshot, RefusesBadInputBeforeWritingAnything)
{
    test::TempDir data;
    std::string const prefix = "data:image/jpeg;base64,";
    struct Case {
        char const* name;
        std::string run;
        std::string command;
        std::string data_url;
    };
    // The base64 must be strict. "YWI=" is the proper form of "ab"; "YWI" lacks its padding, and
    // "YWJ=" gives the same two bytes but leaves 01 in the two unused bits.
    Case const cases[] = {
        { "prefix only", run_id, command_id, prefix },
        { "PNG", run_id, command_id, "data:image/png;base64,YWJj" },
        { "prefix in capitals", run_id, command_id, "DATA:image/jpeg;base64,YWJj" },
        { "missing padding", run_id, command_id, prefix + "YWI" },
        { "line break inside", run_id, command_id, prefix + "YWJj\nYWJj" },
        { "non-zero trailing bits", run_id, command_id, prefix + "YWJ=" },
        { "8,000,001 bytes", run_id, command_id, prefix + std::string(8'000'001 - prefix.size(), 'A') },
        { "run id not a UUID", "../../x", command_id, prefix + "YWJj" },
        { "command id not a UUID", run_id, "a/b", prefix + "YWJj" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto saved = save_automation_screenshot(data.path(), c.run, c.command, c.data_url);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().code, codes::evidence_invalid);
        EXPECT_EQ(saved.error().message, "invalid screenshot evidence");
    }
    // Checked once after all cases: not even the folder may be left by a refused call.
    EXPECT_FALSE(fs::exists(data.path() / "automation-evidence"));
}

TEST(SaveAutomationScreenshot, WritesTheDecodedBytesAndTheirDigestAndReplaces)
{
    test::TempDir data;
    auto first = save_automation_screenshot(data.path(), run_id, command_id, "data:image/jpeg;base64,YWJj");
    ASSERT_TRUE(first) << first.error().message;
    fs::path path = data.path();
    path /= "automation-evidence";
    path /= run_id;
    path /= "00112233445566778899aabbccddeeff.jpg";
    EXPECT_EQ(first->path, path.native());
    EXPECT_EQ(first->bytes, 3u);
    // SHA-256 of "abc".
    EXPECT_EQ(first->sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The path is inserted unescaped, so this relies on a temporary path without quotes or
    // backslashes.
    EXPECT_EQ(core::to_text(to_json(*first)),
        R"({"path":")" + path.native() + R"(","sha256":")" + first->sha256 + R"(","bytes":3})");

    // A JPEG's start of image and end of image markers.
    auto second = save_automation_screenshot(data.path(), run_id, command_id, "data:image/jpeg;base64,/9j/2Q==");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->bytes, 4u);
    // Reading the first save's path shows that the file was replaced, not appended to.
    EXPECT_EQ(core::read_file(path, 100).value(), std::string("\xFF\xD8\xFF\xD9", 4));
    EXPECT_NE(second->sha256, first->sha256);

    // Folders cannot be created under /proc, so valid input reaches the write and fails there.
    auto no_folder
        = save_automation_screenshot("/proc/no-such-folder", run_id, command_id, "data:image/jpeg;base64,YWJj");
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error().code, codes::evidence_io);
}

} // namespace
} // namespace vk::bridge
