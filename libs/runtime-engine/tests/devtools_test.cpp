#include <vk/engine/profile_sync/devtools.hpp>

#include <vk/core/process.hpp>
#include <vk/test/loopback.hpp>
#include <vk/test/paths.hpp>
#include <vk/test/temp_dir.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace vk;
using namespace vk::engine;
using tcp = boost::asio::ip::tcp;
using core::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// One frame the fake endpoint sends back; `close` ends the connection instead.
struct Frame {
    std::string bytes;
    bool binary = false;
    bool close = false;
};

Frame text(json const& value)
{
    return { core::to_text(value) };
}

// The browser's DevTools endpoint, scripted per request: `respond` turns each received request
// into the frames to send back. Serves one connection.
class FakeEndpoint {
public:
    explicit FakeEndpoint(asio::any_io_executor executor)
        : m_acceptor(executor, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0))
    {
    }

    std::uint16_t port() const { return m_acceptor.local_endpoint().port(); }

    void start(std::function<std::vector<Frame>(json const&)> respond)
    {
        asio::co_spawn(m_acceptor.get_executor(), serve(std::move(respond)), asio::detached);
    }

    std::vector<json> received;
    std::optional<bool> had_origin;

private:
    asio::awaitable<void> serve(std::function<std::vector<Frame>(json const&)> respond)
    {
        auto [ec, socket] = co_await m_acceptor.async_accept(core::use_tuple);
        if (ec)
            co_return;
        beast::flat_buffer buffer;
        beast::http::request<beast::http::string_body> handshake;
        co_await beast::http::async_read(socket, buffer, handshake, core::use_tuple);
        had_origin = handshake.find(beast::http::field::origin) != handshake.end();
        websocket::stream<tcp::socket> ws(std::move(socket));
        if (auto [accepted] = co_await ws.async_accept(handshake, core::use_tuple); accepted)
            co_return;
        for (;;) {
            beast::flat_buffer message;
            auto [read_error, n] = co_await ws.async_read(message, core::use_tuple);
            if (read_error)
                co_return;
            auto request = json::parse(beast::buffers_to_string(message.data()));
            received.push_back(request);
            for (auto const& frame : respond(request)) {
                if (frame.close) {
                    co_await ws.async_close(websocket::close_code::normal, core::use_tuple);
                    co_return;
                }
                ws.binary(frame.binary);
                co_await ws.async_write(asio::buffer(frame.bytes), core::use_tuple);
            }
        }
    }

    tcp::acceptor m_acceptor;
};

class DevToolsTest : public test::LoopbackTest {
protected:
    core::Child sleeping_browser()
    {
        core::ProcessOptions options;
        options.program = test::test_program("fake_browser");
        auto child = core::spawn(options);
        EXPECT_TRUE(child) << child.error().message;
        return std::move(*child);
    }

    void write_port_file(std::uint16_t port) { std::ofstream(m_port_file) << port << "\n/devtools/browser/4f1c\n"; }

    // Opens a connection to `endpoint` and makes one call.
    MessageResult<json> call(FakeEndpoint& endpoint, std::string method)
    {
        return run([&]() -> asio::awaitable<MessageResult<json>> {
            auto connection = co_await DevToolsConnection::open(
                "ws://127.0.0.1:" + std::to_string(endpoint.port()) + "/devtools/browser/4f1c");
            if (!connection)
                co_return std::unexpected(connection.error());
            json params = json::object();
            co_return co_await cdp_call(*connection, method, params);
        }());
    }

    test::TempDir m_dir;
    fs::path m_port_file = m_dir / "DevToolsActivePort";
};

} // namespace

TEST(DevToolsPortFile, OnlyACompleteBrowserEndpointCounts)
{
    struct Case {
        char const* text;
        std::optional<std::string> url;
    };
    Case const cases[] = {
        { "9222\n/devtools/browser/ab", "ws://127.0.0.1:9222/devtools/browser/ab" },
        { "9222\r\n/devtools/browser/ab\r\n", "ws://127.0.0.1:9222/devtools/browser/ab" },
        { "+9222\n/devtools/browser/ab\nignored", "ws://127.0.0.1:9222/devtools/browser/ab" },
        { "09222\n/devtools/browser/ab", "ws://127.0.0.1:9222/devtools/browser/ab" },
        { "9222", std::nullopt },
        { "9222\n", std::nullopt },
        { "70000\n/devtools/browser/ab", std::nullopt },
        { " 9222\n/devtools/browser/ab", std::nullopt },
        { "9222\n/devtools/page/ab", std::nullopt },
        { "9222\n/devtools/browser/a b", std::nullopt },
        { "9222\n/devtools/browser/a\x01", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(devtools_url_from_port_file(c.text), c.url);
    }
}

TEST_F(DevToolsTest, WaitEndsWithTheBrowsersExitUnlessThePortFileIsComplete)
{
    core::ProcessOptions options;
    options.program = test::test_program("fake_browser");
    options.environment_additions = { { "VK_FAKE_BROWSER_EXIT", "3" } };
    auto early = core::spawn(options);
    ASSERT_TRUE(early);
    std::ofstream(m_port_file) << "9222\n"; // incomplete: only the port line
    auto waited = run(wait_devtools_websocket(m_port_file, *early));
    EXPECT_EQ(waited, std::unexpected(std::string("headless browser exited with exit code: 3")));

    auto late = core::spawn(options);
    ASSERT_TRUE(late);
    ASSERT_TRUE(run(late->wait(executor())));
    std::ofstream(m_port_file) << "9222\n/devtools/browser/x";
    EXPECT_EQ(run(wait_devtools_websocket(m_port_file, *late)), "ws://127.0.0.1:9222/devtools/browser/x");
}

TEST_F(DevToolsTest, CallSkipsEverythingButItsOwnReply)
{
    FakeEndpoint endpoint(executor());
    endpoint.start([](json const& request) -> std::vector<Frame> {
        auto const id = request["id"];
        return { text({ { "method", "Target.targetCreated" }, { "params", json::object() } }),
            text({ { "id", 99 }, { "result", { { "wrong", true } } } }), Frame { "not json" },
            Frame { core::to_text(json { { "id", id }, { "result", 1 } }), true },
            text({ { "id", id }, { "result", { { "ok", true } } } }) };
    });
    auto result = call(endpoint, "Storage.getCookies");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, (json { { "ok", true } }));
    EXPECT_EQ(endpoint.had_origin, false);
    ASSERT_EQ(endpoint.received.size(), 1u);
    EXPECT_EQ(core::to_text(endpoint.received[0]), R"({"id":1,"method":"Storage.getCookies","params":{}})");
}

TEST_F(DevToolsTest, CallFailures)
{
    struct Case {
        char const* name;
        std::function<std::vector<Frame>(json const&)> respond;
        std::string error;
    };
    Case const cases[] = {
        { "error member, even null",
            [](json const& r) {
                return std::vector<Frame> { text({ { "id", r["id"] }, { "error", nullptr } }) };
            },
            "Browser.close: null" },
        { "error object",
            [](json const& r) {
                return std::vector<Frame> { text(
                    { { "id", r["id"] }, { "error", { { "code", -32000 }, { "message", "no" } } } }) };
            },
            R"(Browser.close: {"code":-32000,"message":"no"})" },
        { "closed before the reply",
            [](json const&) {
                return std::vector<Frame> { Frame { {}, false, true } };
            },
            "Browser.close: browser closed the debugging connection" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        FakeEndpoint endpoint(executor());
        endpoint.start(c.respond);
        EXPECT_EQ(call(endpoint, "Browser.close"), std::unexpected(c.error));
    }
    FakeEndpoint none(executor());
    auto port = none.port();
    none = FakeEndpoint(executor()); // nothing listens on the first port any more
    auto refused = run([port]() -> asio::awaitable<std::string> {
        auto connection
            = co_await DevToolsConnection::open("ws://127.0.0.1:" + std::to_string(port) + "/devtools/browser/x");
        co_return connection ? std::string("opened") : connection.error();
    }());
    EXPECT_THAT(refused, HasSubstr("debugging connection: "));
}

TEST_F(DevToolsTest, ExportWithoutCookiesArrayStillClosesTheBrowser)
{
    FakeEndpoint endpoint(executor());
    endpoint.start([](json const& r) {
        return std::vector<Frame> { text({ { "id", r["id"] }, { "result", json::object() } }) };
    });
    write_port_file(endpoint.port());
    auto browser = sleeping_browser();
    auto exported = run(export_cookies(m_port_file, browser));
    EXPECT_EQ(exported, std::unexpected(std::string("Storage.getCookies returned no cookies")));
    ASSERT_EQ(endpoint.received.size(), 2u);
    EXPECT_EQ(endpoint.received[1]["method"], "Browser.close");
    EXPECT_EQ(endpoint.received[1]["id"], 2);
}

TEST_F(DevToolsTest, ImportFallsBackToOneCookieAtATime)
{
    FakeEndpoint endpoint(executor());
    endpoint.start([](json const& r) {
        // The batch and every single cookie are refused; the import still succeeds.
        return std::vector<Frame> { text(
            { { "id", r["id"] }, { "error", { { "message", "Invalid cookie fields" } } } }) };
    });
    write_port_file(endpoint.port());
    auto browser = sleeping_browser();
    std::vector<json> cookies { { { "name", "a" }, { "domain", "x.test" } },
        { { "name", "b" }, { "domain", "y.test" } } };
    auto imported = run(import_cookies(m_port_file, browser, cookies));
    EXPECT_TRUE(imported) << imported.error();
    std::vector<std::string> sent;
    for (auto const& request : endpoint.received)
        sent.push_back(core::to_text(request["params"]));
    EXPECT_THAT(sent,
        ElementsAre(R"({"cookies":[{"domain":"x.test","name":"a"},{"domain":"y.test","name":"b"}]})",
            R"({"cookies":[{"domain":"x.test","name":"a"}]})", R"({"cookies":[{"domain":"y.test","name":"b"}]})",
            "{}"));
    EXPECT_EQ(endpoint.received.back()["method"], "Browser.close");
}

TEST(CookieSetParam, CopiesTheImportableMembers)
{
    json const full = { { "name", "sid" }, { "value", "v" }, { "domain", ".x.test" }, { "path", "/" },
        { "secure", true }, { "httpOnly", true }, { "sameSite", "Strict" }, { "priority", "Medium" },
        { "sourceScheme", "Secure" }, { "sourcePort", 443 }, { "expires", 1.9e9 }, { "size", 4 }, { "session", false },
        { "partitionKey", nullptr } };
    auto param = cookie_to_set_param(full);
    ASSERT_TRUE(param);
    auto expected = full;
    expected.erase("size");
    expected.erase("session");
    EXPECT_EQ(*param, expected);

    auto session = full;
    session["session"] = true;
    EXPECT_FALSE(cookie_to_set_param(session)->contains("expires"));

    struct Case {
        char const* name;
        json cookie;
    };
    Case const skipped[] = {
        { "not an object", json::array() },
        { "opaque partition", { { "name", "a" }, { "domain", "x" }, { "partitionKeyOpaque", true } } },
        { "no name", { { "domain", "x" } } },
        { "numeric domain", { { "name", "a" }, { "domain", 5 } } },
    };
    for (auto const& c : skipped) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cookie_to_set_param(c.cookie), std::nullopt);
    }
}

TEST(CookieSnapshot, ReadsTheCookiesArrayOnly)
{
    auto read = read_cookie_snapshot(R"({"cookies":[{"name":"a","domain":"x"},{"name":1}],"version":2})");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->size(), 1u);
    for (auto const* invalid : { R"({"cookies":{}})", R"([{"cookies":[]}])", R"({"version":1})" }) {
        SCOPED_TRACE(invalid);
        auto refused = read_cookie_snapshot(invalid);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "failed to sync cookies: cookie snapshot is invalid");
    }
    // A parse failure names where, never what: cookie values are secrets.
    auto broken = read_cookie_snapshot(R"({"cookies":[{"value":"hunter2")");
    ASSERT_FALSE(broken);
    EXPECT_THAT(broken.error().message, Not(HasSubstr("hunter2")));
    EXPECT_EQ(cookie_export_file_text(json::array()), R"({"cookies":[],"version":1})");
}
