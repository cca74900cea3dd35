// Uploads against a media-library stand-in in Node whose multipart parser (busboy) is not ours.

#include "../upload_fixture.hpp"

#include <vk/core/crypto.hpp>
#include <vk/core/encoding.hpp>
#include <vk/core/http_client.hpp>
#include <vk/core/process.hpp>
#include <vk/core/uuid.hpp>
#include <vk/test/paths.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace core = vk::core;
using namespace vk::mcp;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace {

std::filesystem::path node_clients()
{
    return vk::test::source_dir() / "tests/support/node-clients";
}

// The Node platform, ended when its standard input closes (and killed with its Child).
class MediaPlatform {
public:
    MediaPlatform()
    {
        if (!std::filesystem::exists(node_clients() / "node_modules/busboy"))
            throw std::runtime_error("tests/support/node-clients has no node_modules: run scripts/install-deps");
        core::ProcessOptions options;
        options.program = "/usr/bin/node";
        options.arguments = { (node_clients() / "media_platform.js").string() };
        options.standard_input = core::StdioMode::Pipe;
        options.standard_output = core::StdioMode::Pipe;
        auto child = core::spawn(options);
        if (!child)
            throw std::runtime_error(child.error().message);
        m_child.emplace(std::move(*child));
        m_stdin = m_child->take_stdin();
        auto out = m_child->take_stdout();
        std::string line;
        char c = 0;
        pollfd ready { out.get(), POLLIN, 0 };
        while (line.find('\n') == std::string::npos && ::poll(&ready, 1, 20'000) == 1 && ::read(out.get(), &c, 1) == 1)
            line.push_back(c);
        auto const port = core::parse_json(line, 1024);
        if (!port || !port->contains("port"))
            throw std::runtime_error("the media platform did not start");
        m_base = "http://127.0.0.1:" + std::to_string((*port)["port"].get<int>());
    }

    [[nodiscard]] std::string const& base() const { return m_base; }

    // Every upload the platform parsed, as busboy saw it.
    [[nodiscard]] core::json log() const
    {
        core::http::Request request;
        request.url = m_base + "/log";
        auto reply = core::http::send(request);
        if (!reply)
            return core::json::array();
        return core::parse_json(reply->body, 1 << 20).value_or(core::json::array());
    }

private:
    std::optional<core::Child> m_child;
    core::UniqueFd m_stdin;
    std::string m_base;
};

class UploadPeerTest : public test::UploadTest {
protected:
    MediaPlatform platform;
};

TEST_F(UploadPeerTest, StreamsTheFileAsOneSafelyNamedPartAndReturnsTheReply)
{
    // A JPEG whose name ends in .mp4 and holds a quote, CR, LF and CJK characters.
    std::string content = test::jpeg_head;
    for (int i = 0; i < 10'000; ++i)
        content += static_cast<char>(i * 7);
    std::string const name = "clip\"x\r\nX-Injected: 1\r\n图片.mp4";
    auto const path = (folder / name).string();
    std::ofstream(path, std::ios::binary) << content;
    ASSERT_EQ(std::filesystem::file_size(path), content.size());

    auto const reply = upload(pull_call(path), path, platform.base() + "/created/api/v1/");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_TRUE(core::is_uuid((*reply)["id"].get<std::string>()));
    EXPECT_EQ((*reply)["type"], "image/jpeg");
    EXPECT_EQ((*reply)["size"], content.size());

    auto const log = platform.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["path"], "/created/api/v1/content-media");
    EXPECT_EQ(log[0]["authorization"], "Bearer platform-token");
    ASSERT_EQ(log[0]["parts"].size(), 1u) << log.dump();
    auto const& part = log[0]["parts"][0];
    EXPECT_EQ(part["name"], "file");
    EXPECT_EQ(part["mimeType"], "image/jpeg");
    EXPECT_EQ(part["size"], content.size());
    EXPECT_EQ(part["sha256"], core::hex_encode(core::sha256(content).value()));
    // The name arrives as one value: its quote and line breaks are escaped, its CJK kept.
    auto const sent_name = part["filename"].get<std::string>();
    EXPECT_THAT(sent_name, HasSubstr("图片.mp4"));
    EXPECT_EQ(sent_name.find_first_of("\"\r\n"), std::string::npos) << sent_name;
}

TEST_F(UploadPeerTest, InterpretsThePlatformReplies)
{
    auto const image = make_file("a.png", test::png_head, 4096);
    struct Case {
        std::string base;
        std::string_view error;
    };
    Case const cases[] = {
        { platform.base() + "/numeric/api/v1", "上传响应缺少有效媒体 ID" },
        { platform.base() + "/too-large/api/v1", "文件过大" },
        { platform.base() + "/html/api/v1", "上传响应无效，结果未知，请勿自动重复上传" },
        // An empty base path uploads to /content-media, which this platform does not serve.
        { platform.base(), "unknown mode" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.base);
        auto const reply = upload(pull_call(image), image, c.base);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), c.error);
    }
    EXPECT_EQ(platform.log().back()["path"], "/content-media");
}

TEST_F(UploadPeerTest, APlatformThatNeverAnswersTimesOutAsUnknown)
{
    auto const image = make_file("a.png", test::png_head, 4096);
    UploadTimings timings;
    timings.request_limit = 1500ms;
    auto const reply = upload(pull_call(image), image, platform.base() + "/silent/api/v1", timings);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "上传中断或超时，结果未知，请先检查内容库，勿自动重复上传");
}

TEST_F(UploadPeerTest, AnUploadEndsSoonAfterItsCallStopsBeingWanted)
{
    // Far more than the socket buffers hold, read a few bytes at a time by the platform.
    auto const video = make_file("big.mp4", test::mp4_head, 64 * 1024 * 1024);
    auto const id = pull_call(video);
    std::atomic<std::int64_t> changed_at { 0 };
    std::thread switcher([&] {
        std::this_thread::sleep_for(700ms);
        changed_at = std::chrono::steady_clock::now().time_since_epoch().count();
        // Another user signs in: every waiting call, this one included, ends.
        asio::co_spawn(executor(), mcp_heartbeat(slot, Identity { "user-b", "org-1" }), asio::use_future).wait();
    });
    auto const reply = upload(id, video, platform.base() + "/slow/api/v1");
    auto const ended = std::chrono::steady_clock::now().time_since_epoch().count();
    switcher.join();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "上传已停止：连接已撤销、登录状态已变化或请求已超时；结果可能未知，请勿自动重复上传");
    ASSERT_NE(changed_at.load(), 0);
    // About 250 ms to notice and 100 ms for the transfer to stop; generous for a loaded machine.
    EXPECT_LT(std::chrono::nanoseconds(ended - changed_at.load()), 2s);
}

} // namespace
