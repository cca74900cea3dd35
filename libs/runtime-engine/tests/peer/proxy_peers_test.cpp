// The gateway against real upstream proxies: tinyproxy with BasicAuth (HTTP), stunnel in front of
// that tinyproxy with a certificate of a CA made for the test (HTTPS), and microsocks with a user
// name and password (SOCKS5).

#include "proxy_peers.hpp"

#include <vk/engine/proxy/gateway.hpp>
#include <vk/engine/proxy/lookup.hpp>

#include <vk/core/http_client.hpp>
#include <vk/core/process.hpp>
#include <vk/test/fake_platform.hpp>
#include <vk/test/loopback.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

using namespace vk;
using namespace vk::engine;
using namespace vk::engine::test;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Every test that is not skipped works with upstream proxies of its own: the fixture is built anew
// for each test and m_upstreams goes with it. The helpers below wrap the asynchronous calls in
// run(), so test bodies read as straight-line code.
class ProxyPeersTest : public vk::test::LoopbackTest {
protected:
    // GTEST_SKIP returns from SetUp at once and leaves m_upstreams null. GoogleTest then does not
    // run the test body, so config() and upstreams() can dereference the pointer without a check.
    void SetUp() override
    {
        if (!peers_installed())
            GTEST_SKIP() << "tinyproxy, stunnel4 or microsocks is not installed";
        m_upstreams = std::make_unique<GatewayUpstreams>(runtime());
    }

    // Returns a configuration by value, so a test can change its copy, as the lookup tests do with
    // lookup_providers. Passing false is how a test gets a gateway that must refuse the
    // certificate of the HTTPS upstream.
    ProxyConfig config(bool trust_test_ca = true) { return m_upstreams->config(trust_test_ca); }

    // The result has two layers: an error when the start failed, and an optional that can be empty
    // without an error. Callers must check both before they use url(), and they keep the returned
    // value for as long as they send requests through the gateway.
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
        // CONNECT only tunnels bytes, so for an https page this client checks the page's
        // certificate itself, end to end, and needs the test CA for it. The gateway's own trust in
        // its upstream is set separately, in config().
        request.extra_ca_pem = upstreams().ca_pem();
        request.timeout = std::chrono::seconds(10);
        // http::send blocks until the reply or the timeout, so it goes through run_blocking. The
        // lambda captures the request by copy and so owns what it sends.
        return run(runtime().run_blocking([request] { return core::http::send(request); }));
    }

    RealUpstreams& upstreams() { return m_upstreams->peers(); }

private:
    std::unique_ptr<GatewayUpstreams> m_upstreams;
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
    // The same upstream addressed by a DNS name, so that the certificate's name check is also
    // tried with a host name.
    auto https_by_name = peers.https("user", "pass");
    https_by_name.host = "localhost";
    // Bad credentials must show when the gateway starts, not on the first page. The two HTTP
    // refusals share one message. SOCKS5 tells them apart because it agrees on a method before any
    // password is sent: without credentials the method step fails, with a wrong password the later
    // login step does.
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
        // Must be an ASSERT: error() may not be read from a result that holds a value.
        ASSERT_FALSE(started);
        EXPECT_THAT(started.error().message, HasSubstr(c.detail));
        // "wrong" is the password of two cases above, so this proves that a refusal does not
        // repeat the password in its message. The expected details must therefore not contain that
        // word themselves.
        EXPECT_THAT(started.error().message, Not(HasSubstr("wrong")));
    }
}

// Plain http pages go as absolute-form requests, https pages through CONNECT; both reach the page
// through every kind of upstream, and tinyproxy logs the authenticated request.
TEST_F(ProxyPeersTest, PagesLoadThroughEveryKindOfUpstream)
{
    auto& peers = upstreams();
    // Declared before the server that receives its address, so it is destroyed after it.
    auto certificates = vk::test::shared_test_certificates();
    vk::test::FakeHttpServer plain;
    vk::test::FakeHttpServer secure(vk::test::Transport::Tls, &certificates);
    for (auto* server : { &plain, &secure })
        server->route("GET", "/page", [](auto const&) { return vk::test::FakeResponse { 200, {}, "page body" }; });

    for (auto const& c : peers.every_kind()) {
        SCOPED_TRACE(c.name);
        auto started = start(c.connection);
        ASSERT_TRUE(started && started->has_value()) << (started ? "" : started.error().message);
        for (auto* server : { &plain, &secure }) {
            // The http and https upstreams end in the same tinyproxy and the same log, so the
            // query marks each request with the upstream it was sent through.
            auto const url = server->base_url() + "/page?kind=" + c.name;
            auto page = fetch(url, (*started)->url());
            ASSERT_TRUE(page) << page.error().message;
            EXPECT_EQ(page->status, 200);
            EXPECT_EQ(page->body, "page body");
        }
    }
    auto const log = peers.tinyproxy_log();
    // The trailing " HTTP/1.1" matters: without it, "kind=http" would also match the "kind=https"
    // line, and this check could pass on the other upstream's request.
    EXPECT_THAT(log, HasSubstr("GET " + plain.base_url() + "/page?kind=http HTTP/1.1"));
    // A CONNECT line names just host and port, since the path travels inside the tunnel. This
    // check therefore cannot tell which of the two upstreams made the request.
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

    // With an empty prefix curl runs directly as the current user. Otherwise setpriv is the
    // program, the prefix holds its options, and curl with its arguments follows as the command to
    // run under the other ids.
    auto curl_as = [&](std::vector<std::string> prefix) {
        core::ProcessOptions options;
        options.program = prefix.empty() ? "/usr/bin/curl" : "/usr/bin/setpriv";
        options.arguments = prefix;
        if (!prefix.empty())
            options.arguments.push_back("/usr/bin/curl");
        // The body is discarded and -w prints the status code, so standard output is exactly the
        // code, or "000" when no HTTP response arrived.
        for (auto const* argument : { "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10", "-x" })
            options.arguments.emplace_back(argument);
        options.arguments.push_back((*started)->url());
        options.arguments.push_back(page.base_url() + "/page");
        // The limit of 20 seconds is longer than curl's own 10, so a hanging transfer is ended by
        // curl, which still prints its code. A nonzero exit of curl is expected for the refused
        // client and is not checked.
        auto output = core::run_program(options, 4096, std::chrono::seconds(20));
        EXPECT_TRUE(output) << (output ? "" : output.error().message);
        return output ? output->standard_output : std::string();
    };
    // The refused client goes first, so the page's request list must still be empty after it, and
    // the final count of 1 belongs to our own user alone. The second call also shows that the
    // gateway keeps serving after a refusal.
    EXPECT_EQ(curl_as({ "--reuid=65534", "--regid=65534", "--clear-groups" }), "000");
    EXPECT_TRUE(page.requests().empty());
    EXPECT_EQ(curl_as({}), "200");
    EXPECT_EQ(page.requests().size(), 1U);
}

// A loopback HTTPS service in the place of the outside IP-lookup services.
class LookupService {
public:
    // Each route stands for one kind of answer a lookup has to handle: a JSON object, a redirect,
    // a bare JSON string, an error status and a body that is not valid JSON.
    LookupService()
    {
        m_server.route("GET", "/json/", [](auto const& request) {
            // The handler captures nothing, so it hands the header to the test through the static
            // string.
            m_user_agent() = request.header("User-Agent").value_or("");
            // The keys are deliberately out of alphabetical order. A parser that sorts them would
            // turn {"b":1,"a":2} into {"a":2,"b":1} and fail the comparison of the text.
            return vk::test::FakeResponse::json(200, R"({"ip":"203.0.113.7","country":"NL","asn":{"b":1,"a":2}})");
        });
        m_server.route("GET", "/geoip", [](auto const&) {
            return vk::test::FakeResponse { 302, { { "Location", "/v1/ip/geo.json" } }, "" };
        });
        // The newline after the string is whitespace that the JSON parser has to accept.
        m_server.route("GET", "/v1/ip/geo.json",
            [](auto const&) { return vk::test::FakeResponse::json(200, "\"203.0.113.7\"\n"); });
        // The body is valid JSON, so a lookup can refuse this answer only by its status.
        m_server.route(
            "GET", "/", [](auto const&) { return vk::test::FakeResponse::json(503, R"({"error":"busy"})"); });
        // Starts with a complete object, so a parser that stops after the first value would
        // wrongly accept it.
        m_server.route("GET", "/text", [](auto const&) {
            return vk::test::FakeResponse { 200, {}, "{\"ip\":1} trailing" };
        });
    }

    [[nodiscard]] std::string url(std::string_view path) const { return m_server.base_url() + std::string(path); }
    // The list of providers that a lookup accepts. Entries are full URLs with the server's port
    // and are matched exactly: "/json" or "/JSON/" is refused although "/json/" is listed.
    [[nodiscard]] std::vector<std::string> providers() const
    {
        return { url("/"), url("/json/"), url("/geoip"), url("/v1/ip/geo.json"), url("/text") };
    }
    // Lets a test prove that a refused provider was never contacted, by comparing the count before
    // and after.
    [[nodiscard]] std::size_t requests() const { return m_server.requests().size(); }
    [[nodiscard]] std::uint16_t port() const { return m_server.port(); }
    // Shared by all instances and kept between tests, so it is meaningful only right after a
    // lookup of /json/.
    static std::string& m_user_agent()
    {
        static std::string value;
        return value;
    }

private:
    vk::test::FakeHttpServer m_server { vk::test::Transport::Tls, &vk::test::shared_test_certificates() };
};

// Sockets this process holds open, listeners included. The netlink channels that the peer-owner
// check keeps, one per io thread that has asked, are not a gateway's.
std::size_t open_sockets()
{
    // Inodes from the netlink table, which covers the whole network namespace. Sockets of other
    // processes in it do no harm, as the set is only used to exclude descriptors of this process.
    std::set<std::string> netlink;
    std::ifstream table("/proc/self/net/netlink");
    std::string line;
    std::getline(table, line); // the column names; the inode is the last column
    while (std::getline(table, line)) {
        // Skips the padding at the end of the row. For "0 12345  " last is 6 and start is 1, so
        // substr(2, 5) gives "12345".
        auto const last = line.find_last_not_of(" \n");
        auto const start = line.find_last_of(' ', last);
        if (last != std::string::npos && start != std::string::npos)
            netlink.insert(line.substr(start + 1, last - start));
    }
    std::size_t count = 0;
    for (auto const& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        // A descriptor can be closed between the listing and this read; the error code makes such
        // an entry drop out instead of throwing.
        std::error_code ec;
        // For "socket:[12345]", 14 characters long, the inode is substr(8, 5): the 8 characters of
        // the prefix and the closing bracket fall away.
        auto const target = std::filesystem::read_symlink(entry.path(), ec).string();
        // "socket:[inode]"
        if (!ec && target.starts_with("socket:[") && !netlink.contains(target.substr(8, target.size() - 9)))
            ++count;
    }
    return count;
}

TEST_F(ProxyPeersTest, LookupReturnsTheServiceJsonUnchangedThroughEveryUpstream)
{
    auto& peers = upstreams();
    LookupService service;
    auto lookup_config = config();
    lookup_config.lookup_providers = service.providers();
    // Environment proxy settings must not route around the gateway.
    ::setenv("NO_PROXY", "*", 1);
    ::setenv("no_proxy", "*", 1);
    for (auto const& c : peers.every_kind()) {
        SCOPED_TRACE(c.name);
        auto object = run(lookup_proxy_exit(lookup_config, c.connection, service.url("/json/")));
        ASSERT_TRUE(object) << object.error().message;
        // Compared as text, so a change in the order of the keys would fail too.
        EXPECT_EQ(core::to_text(*object), R"({"ip":"203.0.113.7","country":"NL","asn":{"b":1,"a":2}})");
        EXPECT_EQ(LookupService::m_user_agent(), "VellumKite-IP-Detection/1.0");
        // Redirected once, to a reply that is a bare JSON string.
        auto scalar = run(lookup_proxy_exit(lookup_config, c.connection, service.url("/geoip")));
        ASSERT_TRUE(scalar) << scalar.error().message;
        EXPECT_EQ(*scalar, core::ordered_json("203.0.113.7"));
    }
    ::unsetenv("NO_PROXY");
    ::unsetenv("no_proxy");
    // The http and https cases went through tinyproxy, not around it.
    EXPECT_THAT(peers.tinyproxy_log(), HasSubstr("CONNECT 127.0.0.1:" + std::to_string(service.port())));
}

TEST_F(ProxyPeersTest, ProxyCommandsFailAsProxyUnavailableAndLeaveNoGatewayBehind)
{
    auto& peers = upstreams();
    LookupService service;
    auto lookup_config = config();
    lookup_config.lookup_providers = service.providers();
    // Taken once the upstreams and the service are up, so that their listeners are part of the
    // baseline.
    auto const sockets_before = open_sockets();

    struct Case {
        char const* name;
        // A function that makes the coroutine, not the coroutine itself, so nothing runs before
        // the loop has read the request count.
        std::function<asio::awaitable<Result<void>>()> command;
        char const* message; // the whole message, or its start when it ends in "..."
    };
    // Drops the JSON value so that lookups fit the same table as test_local_proxy. Connection and
    // provider are copied because the parameters are gone when the command runs; the coroutine
    // reads them from the lambda, which stays alive in `cases`.
    auto lookup = [&](ConnectionConfig connection, std::string provider) {
        return [=, &lookup_config]() -> asio::awaitable<Result<void>> {
            auto value = co_await lookup_proxy_exit(lookup_config, connection, provider);
            if (!value)
                co_return std::unexpected(value.error());
            co_return Result<void> {};
        };
    };
    ConnectionConfig const http = peers.http("user", "pass");
    Case const cases[] = {
        { "test, direct", [&] { return test_local_proxy(lookup_config, DirectConnection {}); },
            "proxy is unavailable: account is not using a proxy" },
        { "test, wrong password", [&] { return test_local_proxy(lookup_config, peers.http("user", "bad")); },
            "proxy is unavailable: proxy authentication or CONNECT check failed" },
        { "lookup, direct", lookup(DirectConnection {}, service.url("/json/")),
            "proxy is unavailable: account is not using a proxy" },
        { "lookup, provider with a trailing slash", lookup(http, service.url("/json")),
            "proxy is unavailable: unsupported IP lookup provider" },
        { "lookup, provider in other letter case", lookup(http, service.url("/JSON/")),
            "proxy is unavailable: unsupported IP lookup provider" },
        { "lookup, 503", lookup(http, service.url("/")),
            "proxy is unavailable: HTTP status server error (503 Service Unavailable)" },
        { "lookup, not JSON", lookup(http, service.url("/text")),
            "proxy is unavailable: error decoding response body: ..." },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const requests_before = service.requests();
        auto result = run(c.command());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, ErrorKind::ProxyUnavailable);
        std::string_view const expected = c.message;
        if (expected.ends_with("...")) {
            EXPECT_THAT(
                result.error().message, ::testing::StartsWith(std::string(expected.substr(0, expected.size() - 3))));
        } else {
            EXPECT_EQ(result.error().message, expected);
        }
        // The case name selects this check: a provider that is not on the list must be refused
        // before any request reaches the service.
        if (std::string_view(c.name).find("provider") != std::string_view::npos) {
            EXPECT_EQ(service.requests(), requests_before);
        }
    }
    // A command that succeeds must clean up its gateway as well, so one runs before the sockets
    // are counted.
    EXPECT_TRUE(run(test_local_proxy(lookup_config, peers.socks5("user", "pass"))));

    // Every command's gateway is gone: its listener and connections are closed (asynchronously, so
    // give the io threads a moment).
    for (int i = 0; i < 100 && open_sockets() > sockets_before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The wait above lasts at most 100 times 20 ms, about 2 seconds, and ends early once the count
    // is back.
    EXPECT_EQ(open_sockets(), sockets_before);
}

} // namespace
