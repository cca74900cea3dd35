// The gateway against real upstream proxies: tinyproxy with BasicAuth (HTTP), stunnel in front of
// that tinyproxy with a certificate of a CA made for the test (HTTPS), and microsocks with a user
// name and password (SOCKS5).

#include "proxy_peers.hpp"

#include <vk/engine/proxy/gateway.hpp>

#include <vk/core/http_client.hpp>
#include <vk/core/process.hpp>
#include <vk/test/fake_platform.hpp>
#include <vk/test/loopback.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

using namespace vk;
using namespace vk::engine;
using namespace vk::engine::test;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

class ProxyPeersTest : public vk::test::LoopbackTest {
protected:
    void SetUp() override
    {
        if (!peers_installed())
            GTEST_SKIP() << "tinyproxy, stunnel4 or microsocks is not installed";
        m_upstreams = std::make_unique<RealUpstreams>();
    }

    ProxyConfig config(bool trust_test_ca = true)
    {
        auto config = default_proxy_config(runtime().blocking_pool().get_executor());
        config.check_host = "127.0.0.1";
        config.check_port = m_check_target.port();
        if (trust_test_ca)
            config.extra_ca_pem = m_upstreams->ca_pem();
        return config;
    }

    Result<std::optional<LocalProxyGateway>> start(ProxyConnection connection, bool trust_test_ca = true)
    {
        return run(start_local_proxy_gateway(config(trust_test_ca), ConnectionConfig(std::move(connection))));
    }

    // Fetches `url` with the HTTP client through `proxy`, as a browser pointed at the gateway would.
    core::Result<core::http::Response> fetch(std::string url, std::string proxy)
    {
        core::http::Request request;
        request.url = std::move(url);
        request.proxy = std::move(proxy);
        request.extra_ca_pem = m_upstreams->ca_pem();
        request.timeout = std::chrono::seconds(10);
        return run(runtime().run_blocking([request] { return core::http::send(request); }));
    }

    RealUpstreams& upstreams() { return *m_upstreams; }

private:
    // The check's tunnel leads here; the check closes it at once.
    ScriptedPeer m_check_target { executor(), [](tcp::socket) -> asio::awaitable<void> { co_return; } };
    std::unique_ptr<RealUpstreams> m_upstreams;
};

TEST_F(ProxyPeersTest, CheckPassesWithTheRightCredentialsAndNamesEachRefusal)
{
    auto& peers = upstreams();
    struct Case {
        char const* name;
        ProxyConnection connection;
        bool trust_test_ca;
        char const* detail; // nullptr: starts; else a part of the failure detail
    };
    auto https_by_name = peers.https("user", "pass");
    https_by_name.host = "localhost";
    Case const cases[] = {
        { "http", peers.http("user", "pass"), true, nullptr },
        { "https", peers.https("user", "pass"), true, nullptr },
        { "https by host name", https_by_name, true, nullptr },
        { "socks5", peers.socks5("user", "pass"), true, nullptr },
        { "http, wrong password", peers.http("user", "wrong"), true, "proxy authentication or CONNECT check failed" },
        { "http, no credentials", peers.http({}, {}), true, "proxy authentication or CONNECT check failed" },
        { "https, untrusted certificate", peers.https("user", "pass"), false, "certificate verify failed" },
        { "socks5, wrong password", peers.socks5("user", "wrong"), true, "SOCKS5 username or password was rejected" },
        { "socks5, no credentials", peers.socks5({}, {}), true, "SOCKS5 authentication method was rejected" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto started = start(c.connection, c.trust_test_ca);
        if (!c.detail) {
            EXPECT_TRUE(started && started->has_value()) << (started ? "" : started.error().message);
            continue;
        }
        ASSERT_FALSE(started);
        EXPECT_THAT(started.error().message, HasSubstr(c.detail));
        EXPECT_THAT(started.error().message, Not(HasSubstr("wrong")));
    }
}

// Plain http pages go as absolute-form requests, https pages through CONNECT; both reach the page
// through every kind of upstream, and tinyproxy logs the authenticated request.
TEST_F(ProxyPeersTest, PagesLoadThroughEveryKindOfUpstream)
{
    auto& peers = upstreams();
    auto certificates = vk::test::shared_test_certificates();
    vk::test::FakeHttpServer plain;
    vk::test::FakeHttpServer secure(vk::test::Transport::Tls, &certificates);
    for (auto* server : { &plain, &secure })
        server->route("GET", "/page", [](auto const&) { return vk::test::FakeResponse { 200, {}, "page body" }; });

    struct Case {
        char const* name;
        ProxyConnection connection;
    };
    Case const cases[] = {
        { "http", peers.http("user", "pass") },
        { "https", peers.https("user", "pass") },
        { "socks5", peers.socks5("user", "pass") },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto started = start(c.connection);
        ASSERT_TRUE(started && started->has_value()) << (started ? "" : started.error().message);
        for (auto* server : { &plain, &secure }) {
            auto const url = server->base_url() + "/page?kind=" + c.name;
            auto page = fetch(url, (*started)->url());
            ASSERT_TRUE(page) << page.error().message;
            EXPECT_EQ(page->status, 200);
            EXPECT_EQ(page->body, "page body");
        }
    }
    auto const log = peers.tinyproxy_log();
    EXPECT_THAT(log, HasSubstr("GET " + plain.base_url() + "/page?kind=http HTTP/1.1"));
    EXPECT_THAT(log, HasSubstr("CONNECT 127.0.0.1:" + std::to_string(secure.port())));
    EXPECT_THAT(log, HasSubstr("GET " + plain.base_url() + "/page?kind=https HTTP/1.1"));
}

// A process of another user connects to the gateway; it is closed before anything is read, while
// the same request from our own user goes through.
TEST_F(ProxyPeersTest, AnotherUsersClientIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a client as another user";
    auto& peers = upstreams();
    vk::test::FakeHttpServer page;
    page.route("GET", "/page", [](auto const&) { return vk::test::FakeResponse { 200, {}, "page body" }; });
    auto started = start(peers.http("user", "pass"));
    ASSERT_TRUE(started && started->has_value());

    auto curl_as = [&](std::vector<std::string> prefix) {
        core::ProcessOptions options;
        options.program = prefix.empty() ? "/usr/bin/curl" : "/usr/bin/setpriv";
        options.arguments = prefix;
        if (!prefix.empty())
            options.arguments.push_back("/usr/bin/curl");
        for (auto const* argument : { "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10", "-x" })
            options.arguments.emplace_back(argument);
        options.arguments.push_back((*started)->url());
        options.arguments.push_back(page.base_url() + "/page");
        auto output = core::run_program(options, 4096, std::chrono::seconds(20));
        EXPECT_TRUE(output) << (output ? "" : output.error().message);
        return output ? output->standard_output : std::string();
    };
    EXPECT_EQ(curl_as({ "--reuid=65534", "--regid=65534", "--clear-groups" }), "000");
    EXPECT_TRUE(page.requests().empty());
    EXPECT_EQ(curl_as({}), "200");
    EXPECT_EQ(page.requests().size(), 1U);
}

} // namespace
