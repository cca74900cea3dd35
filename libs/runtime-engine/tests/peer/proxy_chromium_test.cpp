// Headless Chromium pointed at a gateway loads loopback pages through each kind of real upstream.

#include "proxy_peers.hpp"

#include <vk/engine/proxy/gateway.hpp>

#include <vk/core/encoding.hpp>
#include <vk/core/process.hpp>
#include <vk/test/fake_platform.hpp>
#include <vk/test/loopback.hpp>
#include <vk/test/paths.hpp>
#include <vk/test/temp_dir.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace vk;
using namespace vk::engine;
using namespace vk::engine::test;
using ::testing::HasSubstr;

namespace {

constexpr char const* chromium = "/usr/lib/chromium/chromium";

class ProxyChromiumTest : public vk::test::LoopbackTest { };

// The page's DOM as Chromium rendered it, loaded through `proxy`.
std::string dump_dom(std::string const& proxy, std::string const& url)
{
    vk::test::TempDir profile("vk-proxy-chromium");
    core::ProcessOptions options;
    options.program = vk::test::source_dir() / "tests" / "support" / "chromium-wrapper";
    options.arguments = { "--headless=new", "--user-data-dir=" + profile.path().string(), "--proxy-server=" + proxy,
        // Loopback pages would otherwise bypass the proxy.
        "--proxy-bypass-list=<-loopback>",
        // The test CA's pages; the gateway's own TLS checks are tested elsewhere.
        "--ignore-certificate-errors", "--dump-dom", url };
    auto output = core::run_program(options, 1 << 20, std::chrono::seconds(60));
    EXPECT_TRUE(output) << (output ? "" : output.error().message);
    return output ? output->standard_output : std::string();
}

TEST_F(ProxyChromiumTest, PagesLoadThroughEachUpstreamKind)
{
    if (!std::filesystem::exists(chromium) || !peers_installed())
        GTEST_SKIP() << "Chromium or a proxy program is not installed";
    GatewayUpstreams upstreams(runtime());
    auto& peers = upstreams.peers();
    auto const config = upstreams.config();

    vk::test::FakeHttpServer plain;
    vk::test::FakeHttpServer secure(vk::test::Transport::Tls, &vk::test::shared_test_certificates());
    for (auto* server : { &plain, &secure })
        server->route("GET", "/page", [](auto const& request) {
            return vk::test::FakeResponse { 200, { { "Content-Type", "text/html" } },
                "<html><body><p id=\"kind\">" + request.query.at("kind") + "</p></body></html>" };
        });

    for (auto const& c : peers.every_kind()) {
        SCOPED_TRACE(c.name);
        auto started = run(start_local_proxy_gateway(config, c.connection));
        ASSERT_TRUE(started && started->has_value()) << (started ? "" : started.error().message);
        for (auto* server : { &plain, &secure }) {
            auto const kind = std::string(c.name) + (server == &plain ? "-plain" : "-secure");
            auto const dom = dump_dom((*started)->url(), server->base_url() + "/page?kind=" + kind);
            EXPECT_THAT(dom, HasSubstr("<p id=\"kind\">" + kind + "</p>"));
        }
    }
    // tinyproxy saw the authenticated requests of the two upstreams in front of it.
    auto const log = peers.tinyproxy_log();
    EXPECT_THAT(log, HasSubstr("GET " + plain.base_url() + "/page?kind=http-plain"));
    EXPECT_THAT(log, HasSubstr("GET " + plain.base_url() + "/page?kind=https-plain"));
    EXPECT_THAT(log, HasSubstr("CONNECT 127.0.0.1:" + std::to_string(secure.port())));
}

// A page's request header with "é" goes out as the single byte E9 (obs-text, not UTF-8); through a
// SOCKS5 upstream, where the gateway rewrites the request itself, it reaches the site as sent.
TEST_F(ProxyChromiumTest, AFieldValueThatIsNotUtf8ReachesTheSiteThroughSocks5)
{
    if (!std::filesystem::exists(chromium) || !peers_installed())
        GTEST_SKIP() << "Chromium or a proxy program is not installed";
    GatewayUpstreams upstreams(runtime());
    vk::test::FakeHttpServer site;
    // A synchronous request finishes before the page's load, which the dump waits for.
    site.route("GET", "/page", [](auto const&) {
        return vk::test::FakeResponse { 200, { { "Content-Type", "text/html" } },
            "<html><body><p id=\"got\"></p><script>"
            "var x = new XMLHttpRequest(); x.open('GET', '/x', false); x.setRequestHeader('X-A', 'caf\\u00e9');"
            "x.send(); document.getElementById('got').textContent = x.status + ':' + x.responseText;"
            "</script></body></html>" };
    });
    site.route("GET", "/x", [](auto const& request) {
        return vk::test::FakeResponse { 200, { { "Content-Type", "text/plain" } },
            core::hex_encode(request.header("X-A").value_or("none")) };
    });
    auto started = run(start_local_proxy_gateway(upstreams.config(), upstreams.peers().socks5("user", "pass")));
    ASSERT_TRUE(started && started->has_value()) << (started ? "" : started.error().message);
    auto const dom = dump_dom((*started)->url(), site.base_url() + "/page");
    EXPECT_THAT(dom, HasSubstr("<p id=\"got\">200:636166e9</p>"));
}

} // namespace
