#include "bridge_test_support.hpp"

#include <vk/core/process.hpp>
#include <vk/test/paths.hpp>

#include <gmock/gmock.h>

#include <fstream>

namespace vk::bridge::test {
namespace {

using ::testing::ElementsAre;

std::string const test_origin = "chrome-extension://" VK_TEST_EXTENSION_ID "/";

json execute_message()
{
    return { { "kind", "execute" }, { "sessionId", "s1" }, { "commandId", "c1" }, { "node", { { "type", "probe" }, { "n", 1 } } } };
}

// Headless Chromium with the test extension, whose service worker opens the native port at once.
class Browser {
public:
    Browser(RunningBridge& bridge, std::string const& nonce)
    {
        auto const profile = m_folder.path() / "profile";
        auto const extension = m_folder.path() / "extension";
        std::filesystem::create_directories(profile / "NativeMessagingHosts");
        std::filesystem::copy(vk::test::source_dir() / "tests/support/extension", extension);
        std::ofstream(extension / "config.js") << "self.vkTestConfig = { nonce: " << json(nonce).dump() << " };\n";
        json const manifest { { "name", "com.vellumkite.automation" },
                              { "description", "VellumKite automation native host" },
                              { "path", VK_NATIVE_HOST_PATH },
                              { "type", "stdio" },
                              { "allowed_origins", { test_origin } } };
        std::ofstream(profile / "NativeMessagingHosts/com.vellumkite.automation.json") << manifest.dump();

        core::ProcessOptions options;
        options.program = vk::test::source_dir() / "tests/support/chromium-wrapper";
        options.arguments = { "--headless=new", "--user-data-dir=" + profile.string(),
                              "--load-extension=" + extension.string(), "about:blank" };
        // The host the browser starts finds the bridge's port file through this folder.
        options.environment_additions = { { "XDG_RUNTIME_DIR", bridge.folder().string() } };
        auto child = core::spawn(options);
        if (!child)
            throw std::runtime_error(child.error().message);
        m_child.emplace(std::move(*child));
    }
    Browser(Browser const&) = delete;
    Browser& operator=(Browser const&) = delete;
    ~Browser() { close(); }

    void close()
    {
        if (!m_child)
            return;
        (void)m_child->kill_group(SIGTERM);
        eventually([&] {
            auto waited = m_child->try_wait();
            return !waited || waited->has_value();
        });
        (void)m_child->kill_group(SIGKILL);
        m_child.reset();
    }

private:
    TempDir m_folder;
    std::optional<core::Child> m_child;
};

bool have_chromium() { return std::filesystem::exists("/usr/lib/chromium/chromium"); }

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
    Browser browser(bridge, "not-" + nonce->expose());
    auto lines = bridge.reports().wait_for(1, 90s);
    EXPECT_THAT(lines, ElementsAre("automation bridge connection: unknown pairing nonce"));
    browser.close();
    EXPECT_FALSE(bridge->is_paired("s1"));
    EXPECT_EQ(bridge.reports().lines().size(), 1u);
}

} // namespace
} // namespace vk::bridge::test
