#include "upload_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

namespace core = vk::core;
using namespace vk::mcp;
using test::UploadTest;
using ::testing::HasSubstr;

namespace {

std::optional<MediaType> sniff(std::string_view bytes)
{
    return sniff_media_type(std::span(reinterpret_cast<std::uint8_t const*>(bytes.data()), bytes.size()));
}

TEST(SniffMediaType, DecidesByTheFirstBytesInTableOrder)
{
    using namespace std::string_view_literals;
    struct Case {
        std::string_view bytes;
        std::optional<std::string_view> type;
    };
    Case const cases[] = {
        { "\xFF\xD8\xFF"sv, "image/jpeg" },
        { "\x89PNG\r\n\x1A\n"sv, "image/png" },
        { "\x89PNG\r\n\x1A"sv, std::nullopt }, // seven of the eight signature bytes
        { "GIF89a"sv, "image/gif" },
        { "GIF87a"sv, "image/gif" },
        { "GIF88a"sv, std::nullopt },
        { "RIFF\0\0\0\0WEBP"sv, "image/webp" },
        { "RIFF\0\0\0\0WAVE"sv, std::nullopt },
        { "\0\0\0\x14"
          "ftypqt  "sv,
            "video/quicktime" },
        { "\0\0\0\x14"
          "ftypqt\0\0"sv,
            "video/mp4" }, // any brand but "qt  " counts as MP4
        { "\0\0\0\x14"
          "ftypisom"sv,
            "video/mp4" },
        { "\0\0\0\x14"
          "ftypiso"sv,
            std::nullopt }, // eleven bytes
        { "\x1A\x45\xDF\xA3"sv, "video/webm" },
        { "\xFF\xD8"sv, std::nullopt },
        { "%PDF-1.7"sv, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
        auto const found = sniff(c.bytes);
        ASSERT_EQ(found.has_value(), c.type.has_value());
        if (found) {
            EXPECT_EQ(found->type, *c.type);
        }
    }
    EXPECT_EQ(sniff("\xFF\xD8\xFF")->kind, MediaKind::Image);
    EXPECT_EQ(sniff("\x1A\x45\xDF\xA3")->kind, MediaKind::Video);
}

TEST_F(UploadTest, RefusesPathsThatNameNoSingleFile)
{
    auto const image = make_file("a.png", test::png_head, 100);
    std::filesystem::create_symlink(image, folder / "link.png");
    std::filesystem::create_directory(folder / "dir");
    ::mkfifo((folder / "pipe.png").c_str(), 0600);
    auto const long_name = [](int characters) {
        std::string name;
        for (int i = 0; i < characters; ++i)
            name += "图";
        return name;
    };
    struct Case {
        std::string path;
        std::string_view error;
    };
    Case const cases[] = {
        { "relative/a.png", "请提供 VellumKite 所在电脑上的文件绝对路径" },
        { "C:a.png", "请提供 VellumKite 所在电脑上的文件绝对路径" },
        { "/", "文件名无效或超过 200 字" },
        { (folder / "dir/..").string(), "文件名无效或超过 200 字" },
        { (folder / long_name(201)).string(), "文件名无效或超过 200 字" },
        { (folder / std::string("bad\xFF.png")).string(), "文件名无效或超过 200 字" },
        { (folder / "missing.png").string(), "无法读取上传文件" },
        { (folder / "link.png").string(), "仅支持普通图片或视频文件，不支持目录和符号链接" },
        { (folder / "dir").string(), "仅支持普通图片或视频文件，不支持目录和符号链接" },
        // A FIFO would block an ordinary open for as long as nobody writes to it.
        { (folder / "pipe.png").string(), "仅支持普通图片或视频文件，不支持目录和符号链接" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        auto const reply = upload_path(c.path);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), c.error);
    }
    // 200 characters is still a name: the check goes on to the file, which is missing.
    EXPECT_EQ(upload_path((folder / long_name(200)).string()).error(), "无法读取上传文件");
}

TEST_F(UploadTest, ChecksSizeAndTypeByTheOpenedFile)
{
    struct Case {
        char const* name;
        std::string head;
        std::uint64_t size;
        std::string_view error;
    };
    constexpr std::uint64_t mib = 1024 * 1024;
    // Files that pass every file check reach the base-URL rule, whose refusal proves it.
    constexpr std::string_view passed = "内容服务地址无效";
    Case const cases[] = {
        { "empty.png", "", 0, "文件必须非空且不超过 100 MiB" },
        { "two-bytes.png", "\xFF\xD8", 2, "仅支持 JPEG、PNG、GIF、WebP、MP4、MOV 和 WebM 图片或视频" },
        { "text.png", "hello world", 11, "仅支持 JPEG、PNG、GIF、WebP、MP4、MOV 和 WebM 图片或视频" },
        { "max.png", test::png_head, 20 * mib, passed },
        { "over.png", test::png_head, 20 * mib + 1, "单张图片不能超过 20 MiB" },
        { "fifty.mp4", test::mp4_head, 50 * mib, passed },
        { "max.mp4", test::mp4_head, 100 * mib, passed },
        { "over.mp4", test::mp4_head, 100 * mib + 1, "文件必须非空且不超过 100 MiB" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const reply = upload_path(make_file(c.name, c.head, c.size));
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), c.error);
    }
}

TEST_F(UploadTest, RefusesBaseUrlsThatCouldLeakOrMislead)
{
    auto const image = make_file("a.jpg", test::jpeg_head, 64);
    for (auto const* base : { "ftp://example.com/api/v1", "https://user@example.com/api/v1",
             "https://user:pw@example.com/api/v1", "https://example.com/api/v1?x=1", "https://example.com/api/v1?",
             "https://example.com/api/v1#top", "/api/v1", "" }) {
        SCOPED_TRACE(base);
        auto const reply = upload(pull_call(image), image, base);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), "内容服务地址无效");
    }
}

TEST_F(UploadTest, UploadsOnlyForTheActiveUploadCallThatNamedThisPath)
{
    auto const image = make_file("a.jpg", test::jpeg_head, 64);
    auto const other = make_file("secret.jpg", test::jpeg_head, 64);

    auto const reply_unknown = upload("5f1c9d0e-0000-4000-8000-000000000000", image, "ftp://x/");
    EXPECT_EQ(reply_unknown.error(), "连接已撤销或登录状态已变化");

    // The agent named a.jpg; the page asks to upload another file under the same request id.
    auto const id = pull_call(image);
    EXPECT_EQ(upload(id, other, "ftp://x/").error(), "该请求不是针对此文件的上传请求");
    EXPECT_EQ(upload(id, image, "ftp://x/").error(), "内容服务地址无效");

    // Another tool's call cannot be used for an upload, even with the same argument.
    auto const navigate = pull_call(image, "browser_action");
    EXPECT_EQ(upload(navigate, image, "ftp://x/").error(), "该请求不是针对此文件的上传请求");
}

TEST_F(UploadTest, TheCommandAnswersTheSlotFailureFirst)
{
    McpServiceSlot const failed = std::string(texts::start_failed);
    auto const reply = run(mcp_upload_media(failed, runtime(), "id", "relative", "ftp://x", "t"));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), texts::start_failed);
}

} // namespace
