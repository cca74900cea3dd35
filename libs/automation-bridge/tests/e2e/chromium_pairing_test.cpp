/*
 * Runs headless Chromium with a test extension against a bridge living in the test process, so
 * that pairing, commands, uploads, media requests and recordings pass through the real native
 * host. A test first has the bridge prepare a pairing, then starts the browser with the nonce
 * written into the extension's configuration, and polls until the bridge reports the session as
 * paired. From then on commands go in through the bridge and the extension's answers come back as
 * futures. Closing the browser must make the bridge drop the session.
 */
#include "bridge_commands_support.hpp"

#include <vk/core/crypto.hpp>
#include <vk/core/encoding.hpp>
#include <vk/test/fake_platform.hpp>

#include <vk/core/process.hpp>
#include <vk/test/paths.hpp>

#include <gmock/gmock.h>

#include <fstream>

namespace vk::bridge::test {
namespace {

using ::testing::ElementsAre;

// Chromium compares origins in "allowed_origins" with the trailing slash included, so the slash
// belongs to the value.
std::string const test_origin = "chrome-extension://" VK_TEST_EXTENSION_ID "/";

json execute_message()
{
    return { { "kind", "execute" }, { "sessionId", "s1" }, { "commandId", "c1" },
        { "node", { { "type", "probe" }, { "n", 1 } } } };
}

// Headless Chromium with the test extension, whose service worker opens the native port at once.
class Browser {
public:
    // Everything the browser needs is laid out in the private folder before the process is
    // spawned: a profile, a copy of the extension and the native host's manifest.
    Browser(RunningBridge& bridge, std::string const& nonce)
    {
        auto const profile = m_folder.path() / "profile";
        auto const extension = m_folder.path() / "extension";
        std::filesystem::create_directories(profile / "NativeMessagingHosts");
        // The extension is copied because its config.js is written per run. Without options,
        // copy() takes the files directly in the folder and does not descend into subfolders.
        std::filesystem::copy(vk::test::source_dir() / "tests/support/extension", extension);
        // Dumping the nonce as JSON yields a quoted and escaped string that is also valid
        // JavaScript. The temporary stream closes at the end of the statement, so the file is
        // complete before the browser reads it.
        std::ofstream(extension / "config.js") << "self.vkTestConfig = { nonce: " << json(nonce).dump() << " };\n";
        json const manifest { { "name", "com.vellumkite.automation" },
            { "description", "VellumKite automation native host" }, { "path", VK_NATIVE_HOST_PATH },
            { "type", "stdio" }, { "allowed_origins", { test_origin } } };
        // Chromium on Linux looks for host manifests below its user data folder, under the host's
        // name plus ".json"; file name and "name" member must agree.
        std::ofstream(profile / "NativeMessagingHosts/com.vellumkite.automation.json") << manifest.dump();

        core::ProcessOptions options;
        options.program = vk::test::source_dir() / "tests/support/chromium-wrapper";
        options.arguments = { "--headless=new", "--user-data-dir=" + profile.string(),
            "--load-extension=" + extension.string(), "about:blank" };
        // The host the browser starts finds the bridge's port file as the program names it for the
        // browsers it starts: the browser passes its environment on to the host.
        options.environment_additions = { { std::string(wire::port_file_variable), bridge->port_file_path().string() } };
        auto child = core::spawn(options);
        if (!child)
            throw std::runtime_error(child.error().message);
        m_child.emplace(std::move(*child));
    }
    Browser(Browser const&) = delete;
    Browser& operator=(Browser const&) = delete;
    ~Browser() { close(); }

    // Can be called more than once: the tests close the browser early to watch the disconnect, and
    // the destructor then finds no child and returns.
    void close()
    {
        if (!m_child)
            return;
        (void)m_child->kill_group(SIGTERM);
        // Waiting ends when the child has exited, when asking for its state fails, or at the
        // deadline. The group is killed in each case, since helper processes may outlive the child
        // that was waited for.
        eventually([&] {
            auto waited = m_child->try_wait();
            return !waited || waited->has_value();
        });
        (void)m_child->kill_group(SIGKILL);
        m_child.reset();
    }

private:
    // Declared before the child, so the folder is destroyed after it.
    TempDir m_folder;
    std::optional<core::Child> m_child;
};

bool have_chromium()
{
    return std::filesystem::exists("/usr/lib/chromium/chromium");
}

TEST(BridgeWithChromium, PairsThroughTheRealHostAndCarriesCommands)
{
    if (!have_chromium())
        GTEST_SKIP() << "Chromium is not installed";
    RunningBridge bridge(BridgeOptions { .extension_id = VK_TEST_EXTENSION_ID });
    auto nonce = bridge->prepare_pairing("s1");
    ASSERT_TRUE(nonce);
    Browser browser(bridge, nonce->expose());

    // The extension claims a forged origin; pairing works only because the host replaced it.
    ASSERT_TRUE(eventually([&] { return bridge->is_paired("s1"); }, 90s));
    auto answer = bridge.start(bridge->send_and_await_result("s1", execute_message(), deadline));
    ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
    auto result = answer.get();
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ((*result)["kind"], "result");
    // Objects compare by content, whatever the order of their keys. The extra parentheses keep the
    // commas inside the braces from splitting the macro's arguments.
    EXPECT_EQ((*result)["echo"], (json { { "n", 1 }, { "type", "probe" } }));

    browser.close();
    EXPECT_TRUE(eventually([&] { return !bridge->is_paired("s1"); }));
    EXPECT_TRUE(bridge.reports().lines().empty());
}

TEST(BridgeWithChromium, WrongNonceGivesExactlyOneReport)
{
    if (!have_chromium())
        GTEST_SKIP() << "Chromium is not installed";
    RunningBridge bridge(BridgeOptions { .extension_id = VK_TEST_EXTENSION_ID });
    auto nonce = bridge->prepare_pairing("s1");
    ASSERT_TRUE(nonce);
    // The prefix turns the prepared nonce into one the bridge does not know, while the right one
    // stays unused.
    Browser browser(bridge, "not-" + nonce->expose());
    auto lines = bridge.reports().wait_for(1, 90s);
    EXPECT_THAT(lines, ElementsAre("automation bridge connection: unknown pairing nonce"));
    browser.close();
    EXPECT_FALSE(bridge->is_paired("s1"));
    // Counted again after the browser has gone, so a second report that came later than the first
    // would fail the test.
    EXPECT_EQ(bridge.reports().lines().size(), 1u);
}

std::string sha256_hex(std::string_view text)
{
    return core::hex_encode(core::sha256(text).value());
}

// An agent-style run end to end: commands through the bridge, the real host and the extension in
// Chromium, with uploads, a large result, the media relay and a recording.
TEST(BridgeWithChromium, RunsNodesUploadsMediaAndRecordings)
{
    if (!have_chromium())
        GTEST_SKIP() << "Chromium is not installed";
    vk::test::FakeHttpServer platform;
    platform.route("GET", "/api/v1/content-media",
        [](vk::test::FakeRequest const&) { return vk::test::FakeResponse::json(200, R"({"items":[{"id":"m1"}]})"); });
    RunningBridge bridge(BridgeOptions { .extension_id = VK_TEST_EXTENSION_ID });
    FakeRuntime runtime;
    std::string const account = "99999999-8888-4777-8666-555555555555";
    runtime.run_session("s1", account);
    ASSERT_TRUE(configure_media_session(*bridge, "s1", platform.base_url() + "/api/v1", "token"));
    auto nonce = bridge.run(prepare_automation_session(*bridge, runtime, "s1"));
    ASSERT_TRUE(nonce);
    Browser browser(bridge, *nonce);
    ASSERT_TRUE(eventually([&] { return bridge->is_paired("s1"); }, 90s));

    // The command id is "c-" plus eight hex digits of the node's hash, so different nodes get
    // different ids here. The last probe leaves out "n" and thus does not repeat the id of the
    // first.
    auto execute = [&](json node) {
        auto future = bridge.start(execute_automation_node(
            bridge.handle(), runtime, "s1", "c-" + sha256_hex(node.dump()).substr(0, 8), node, "later"));
        EXPECT_EQ(future.wait_for(60s), std::future_status::ready);
        return future.get();
    };

    auto echoed = execute({ { "type", "probe" }, { "n", 1 } });
    ASSERT_TRUE(echoed) << echoed.error().message;
    EXPECT_EQ((*echoed)["echo"], (json { { "n", 1 }, { "type", "probe" } }));

    std::string data_url = "data:text/plain;base64,";
    // The prefix has 23 characters; 249,995 appends of four give 1,000,003, and the resize cuts
    // the last three to reach exactly 1,000,000.
    while (data_url.size() < 1'000'000)
        data_url += "QUJD";
    data_url.resize(1'000'000);
    auto uploaded = execute({ { "type", "browser.upload" }, { "config", { { "dataUrl", data_url } } } });
    ASSERT_TRUE(uploaded) << uploaded.error().message;
    EXPECT_EQ((*uploaded)["assetSha256"], sha256_hex(data_url));
    EXPECT_EQ((*uploaded)["chunkCount"], 3);
    // The data URL is gone from the node the extension echoes; it travelled separately, in the
    // three chunks counted above.
    EXPECT_EQ((*uploaded)["echo"], (json { { "config", json::object() }, { "type", "browser.upload" } }));

    std::string assets = "[";
    // Multi-byte characters and escaped quotes make the byte count differ from the character
    // count; "assetBytes" below must be the bytes. The closing empty object takes up the last
    // comma.
    while (assets.size() < 5'000'000)
        assets += R"({"name":"图片.png","quote":"\"x\""},)";
    assets += "{}]";
    auto json_upload
        = execute({ { "type", "browser.uploadRef" }, { "config", { { "mcp", true }, { "assetsJson", assets } } } });
    ASSERT_TRUE(json_upload) << json_upload.error().message;
    EXPECT_EQ((*json_upload)["assetSha256"], sha256_hex(assets));
    EXPECT_EQ((*json_upload)["assetBytes"], assets.size());

    auto big = execute({ { "type", "test.bigResult" }, { "size", 7'000'000 } });
    ASSERT_TRUE(big) << big.error().message;
    EXPECT_EQ((*big)["big"].get_ref<std::string const&>().size(), 7'000'000u);

    auto media = execute({ { "type", "test.media" }, { "request", { { "operation", "list" }, { "search", "a b" } } } });
    ASSERT_TRUE(media) << media.error().message;
    EXPECT_EQ((*media)["media"]["ok"], true);
    EXPECT_EQ((*media)["media"]["data"], json::parse(R"({"items":[{"id":"m1"}]})"));
    ASSERT_FALSE(platform.requests().empty());
    // The request gave only a search text, so kind, offset and limit show the values filled in for
    // it.
    EXPECT_EQ(platform.requests().back().target, "/api/v1/content-media?search=a+b&kind=&offset=0&limit=24");

    TempDir data;
    std::string const organization = "11111111-2222-4333-8444-555555555555";
    auto armed = bridge.run(arm_automation_recording(
        bridge.handle(), runtime, data.path(), account, "s1", organization, organization, "demo", "web"));
    ASSERT_TRUE(armed) << armed.error().message;
    // The id returned by arming names the file and appears again as "id" inside it.
    auto const file = data.path() / "recordings" / organization / organization / (*armed + ".json");
    std::string expected = R"({"accountId":")" + account + R"(","events":[{"id":"e1","selector":"#a","type":"click"},)"
        + R"({"id":"e2","type":"input","value":"é\"\n"},{"id":"e3","type":"submit"}],"id":")" + *armed
        + R"(","name":"demo","platform":"web","sessionId":"s1","state":"completed"})";
    // The file is written in the background. Until it can be read, value_or gives an empty text
    // that differs from the expected one, so polling goes on.
    EXPECT_TRUE(eventually([&] { return core::read_file(file, 1'000'000).value_or("") == expected; }));

    browser.close();
    EXPECT_TRUE(eventually([&] { return !bridge->is_paired("s1"); }));
    auto after = execute({ { "type", "probe" } });
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message, "automation extension is not paired");
}

} // namespace
} // namespace vk::bridge::test
