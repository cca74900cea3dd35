#include <vk/engine/profile_sync/devtools.hpp>

#include <vk/core/process.hpp>
#include <vk/test/loopback.hpp>
#include <vk/test/paths.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <list>
#include <memory>

namespace fs = std::filesystem;
using namespace vk;
using namespace vk::engine;
using core::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using stream_protocol = boost::asio::local::stream_protocol;

namespace {

// What the fake browser sends back for one request: messages, each ended by a NUL byte and all in
// one write (so the reader must split them); `close` ends the connection after them.
struct Reply {
    std::vector<std::string> messages;
    bool close = false;
};

std::string text(json const& value)
{
    return core::to_text(value);
}

// The browser's end of the DevTools connection, scripted per request. Its socket and what it
// received belong to its serving coroutine too: a reply still being written when the test ends
// must not reach a freed socket.
class FakeBrowser {
    struct State {
        State(asio::any_io_executor executor, core::UniqueFd end)
            : socket(std::move(executor), stream_protocol(), end.release())
        {
        }
        stream_protocol::socket socket;
        std::vector<json> received;
    };

public:
    FakeBrowser(asio::any_io_executor executor, core::UniqueFd end)
        : m_state(std::make_shared<State>(std::move(executor), std::move(end)))
    {
    }

    void start(std::function<Reply(json const&)> respond)
    {
        asio::co_spawn(m_state->socket.get_executor(), serve(m_state, std::move(respond)), asio::detached);
    }

    std::vector<json> const& received() const { return m_state->received; }

private:
    static asio::awaitable<void> serve(std::shared_ptr<State> state, std::function<Reply(json const&)> respond)
    {
        std::string buffer;
        for (;;) {
            auto [ec, length]
                = co_await asio::async_read_until(state->socket, asio::dynamic_buffer(buffer), '\0', core::use_tuple);
            if (ec)
                co_return;
            auto request = json::parse(buffer.substr(0, length - 1));
            buffer.erase(0, length);
            state->received.push_back(request);
            auto const reply = respond(request);
            std::string bytes;
            for (auto const& message : reply.messages)
                bytes += message + '\0';
            if (!bytes.empty())
                co_await asio::async_write(state->socket, asio::buffer(bytes), core::use_tuple);
            if (reply.close) {
                state->socket.close();
                co_return;
            }
        }
    }

    std::shared_ptr<State> m_state;
};

std::pair<core::UniqueFd, core::UniqueFd> socket_pair()
{
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    return { core::UniqueFd(ends[0]), core::UniqueFd(ends[1]) };
}

class DevToolsTest : public test::LoopbackTest {
protected:
    DevToolsTest() { connect(); }

    // A fresh connection to a fresh fake browser; earlier ones stay until the test ends.
    void connect()
    {
        auto [ours, browsers] = socket_pair();
        m_connection.emplace(DevToolsConnection::over_socket(executor(), std::move(ours)));
        m_browser = &m_browsers.emplace_back(executor(), std::move(browsers));
    }

    core::Child sleeping_browser()
    {
        core::ProcessOptions options;
        options.program = test::test_program("fake_browser");
        auto child = core::spawn(options);
        EXPECT_TRUE(child) << child.error().message;
        return std::move(*child);
    }

    MessageResult<json> call(std::string method)
    {
        return run([&]() -> asio::awaitable<MessageResult<json>> {
            json params = json::object();
            co_return co_await cdp_call(*m_connection, method, params);
        }());
    }

    std::list<FakeBrowser> m_browsers;
    FakeBrowser* m_browser = nullptr;
    std::optional<DevToolsConnection> m_connection;
};

} // namespace

TEST_F(DevToolsTest, CallSkipsEverythingButItsOwnReply)
{
    m_browser->start([](json const& request) -> Reply {
        auto const id = request["id"];
        return { { text({ { "method", "Target.targetCreated" }, { "params", json::object() } }),
            text({ { "id", 99 }, { "result", { { "wrong", true } } } }), "not json", "[1]",
            text({ { "id", id }, { "result", { { "ok", true } } } }) } };
    });
    auto result = call("Storage.getCookies");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, (json { { "ok", true } }));
    ASSERT_EQ(m_browser->received().size(), 1u);
    EXPECT_EQ(core::to_text(m_browser->received()[0]), R"({"id":1,"method":"Storage.getCookies","params":{}})");
    // The next call's id is 2, and its reply is found after the rest of the earlier write.
    auto second = call("Browser.getVersion");
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(m_browser->received().at(1)["id"], 2);
}

TEST_F(DevToolsTest, CallFailures)
{
    struct Case {
        char const* name;
        std::function<Reply(json const&)> respond;
        std::string error;
        bool closed;
    };
    Case const cases[] = {
        { "error member, even null",
            [](json const& r) {
                return Reply { { text({ { "id", r["id"] }, { "error", nullptr } }) } };
            },
            "Browser.close: null", false },
        { "error object",
            [](json const& r) {
                return Reply { { text(
                    { { "id", r["id"] }, { "error", { { "code", -32000 }, { "message", "no" } } } }) } };
            },
            R"(Browser.close: {"code":-32000,"message":"no"})", false },
        { "closed before the reply",
            [](json const&) {
                return Reply { { "{\"method\":\"x\"}" }, true };
            },
            "Browser.close: browser closed the debugging connection", true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        connect();
        m_browser->start(c.respond);
        EXPECT_EQ(call("Browser.close"), std::unexpected(c.error));
        EXPECT_EQ(m_connection->closed(), c.closed);
    }
}

TEST_F(DevToolsTest, ExportWithoutCookiesArrayStillClosesTheBrowser)
{
    m_browser->start([](json const& r) {
        return Reply { { text({ { "id", r["id"] }, { "result", json::object() } }) } };
    });
    auto browser = sleeping_browser();
    auto exported = run(export_cookies(*m_connection, browser));
    EXPECT_EQ(exported, std::unexpected(std::string("Storage.getCookies returned no cookies")));
    ASSERT_EQ(m_browser->received().size(), 2u);
    EXPECT_EQ(m_browser->received()[1]["method"], "Browser.close");
    EXPECT_EQ(m_browser->received()[1]["id"], 2);
}

// One invalid cookie refuses the batch; every cookie then goes alone. Refusals of some of them
// leave the import a success, but a browser that took none of them would replace the databases
// with an empty jar.
TEST_F(DevToolsTest, ImportFallsBackToOneCookieAtATimeAndFailsWhenEveryCookieIsRefused)
{
    struct Case {
        char const* name;
        std::optional<std::string> accepted; // the one cookie the browser takes alone
        MessageResult<> result;
    };
    Case const cases[] = {
        { "one of two refused", "b", MessageResult<> {} },
        { "every cookie refused", std::nullopt,
            std::unexpected(std::string("Storage.setCookies: the browser refused every cookie")) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        connect();
        m_browser->start([&c](json const& r) {
            bool const taken = r["method"] == "Browser.close"
                || (c.accepted && r["params"]["cookies"].size() == 1
                    && r["params"]["cookies"][0]["name"] == *c.accepted);
            if (taken)
                return Reply { { text({ { "id", r["id"] }, { "result", json::object() } }) } };
            return Reply { { text({ { "id", r["id"] }, { "error", { { "message", "Invalid cookie fields" } } } }) } };
        });
        auto browser = sleeping_browser();
        std::vector<json> cookies { { { "name", "a" }, { "domain", "x.test" } },
            { { "name", "b" }, { "domain", "y.test" } } };
        EXPECT_EQ(run(import_cookies(*m_connection, browser, cookies)), c.result);
        std::vector<std::string> sent;
        for (auto const& request : m_browser->received())
            sent.push_back(core::to_text(request["params"]));
        EXPECT_THAT(sent,
            ElementsAre(R"({"cookies":[{"domain":"x.test","name":"a"},{"domain":"y.test","name":"b"}]})",
                R"({"cookies":[{"domain":"x.test","name":"a"}]})", R"({"cookies":[{"domain":"y.test","name":"b"}]})",
                "{}"));
        EXPECT_EQ(m_browser->received().back()["method"], "Browser.close");
    }
}

// An import whose connection ends before every cookie call is answered fails: the browser may not
// have stored what it was sent. Chromium may end the pipe on Browser.close before answering it;
// that import stands when the browser then exits cleanly. Refusals alone, Browser.close's
// included, leave the import a success.
TEST_F(DevToolsTest, AnImportFailsWhenTheConnectionEndsBeforeItsCookiesAreAnsweredOrTheBrowserFails)
{
    auto refuse = [](json const& r) {
        return Reply { { text({ { "id", r["id"] }, { "error", { { "message", "Invalid cookie fields" } } } }) } };
    };
    auto answer = [](json const& r) { return Reply { { text({ { "id", r["id"] }, { "result", json::object() } }) } }; };
    auto close_unanswered = [&](json const& r) {
        return r["method"] == "Browser.close" ? Reply { {}, true } : answer(r);
    };
    struct Case {
        char const* name;
        std::function<Reply(json const&)> respond;
        char const* exit_code; // the browser's
        std::size_t calls; // requests the browser received
        std::optional<std::string> failure;
    };
    Case const cases[] = {
        { "refuses the batch, then closes",
            [&](json const& r) {
                auto reply = refuse(r);
                reply.close = true;
                return reply;
            },
            "0", 1, "headless browser exited with exit code: 0" },
        { "closes at the second single cookie",
            [&](json const& r) {
                return r["id"] == 3 ? Reply { {}, true } : refuse(r);
            },
            "0", 3, "headless browser exited with exit code: 0" },
        { "closes on Browser.close without answering and exits cleanly", close_unanswered, "0", 2, std::nullopt },
        { "closes on Browser.close without answering and fails", close_unanswered, "1", 2,
            "headless browser exited with exit code: 1" },
    };
    std::vector<json> cookies { { { "name", "a" }, { "domain", "x.test" } },
        { { "name", "b" }, { "domain", "y.test" } }, { { "name", "c" }, { "domain", "z.test" } } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        connect();
        m_browser->start(c.respond);
        core::ProcessOptions options;
        options.program = test::test_program("fake_browser");
        options.environment_additions = { { "VK_FAKE_BROWSER_EXIT", c.exit_code } };
        auto browser = core::spawn(options);
        ASSERT_TRUE(browser) << browser.error().message;
        auto imported = run(import_cookies(*m_connection, *browser, cookies));
        if (c.failure)
            EXPECT_EQ(imported, std::unexpected(*c.failure));
        else
            EXPECT_TRUE(imported) << imported.error();
        EXPECT_EQ(m_browser->received().size(), c.calls);
        EXPECT_TRUE(m_connection->closed());
    }
}

// The browser holds its end of the connection as descriptors 3 and 4; when it ends first, the
// transfer reports its exit status rather than a success or a closed connection.
TEST_F(DevToolsTest, ABrowserThatEndsFirstFailsTheTransferWithItsExitStatus)
{
    for (bool const importing : { true, false }) {
        SCOPED_TRACE(importing ? "import" : "export");
        auto [ours, browsers] = socket_pair();
        auto connection = DevToolsConnection::over_socket(executor(), std::move(ours));
        core::ProcessOptions options;
        options.program = test::test_program("fake_browser");
        options.environment_additions = { { "VK_FAKE_BROWSER_EXIT", "21" } };
        options.passed_descriptors = { browsers.get(), browsers.get() };
        auto child = core::spawn(options);
        ASSERT_TRUE(child) << child.error().message;
        browsers.reset();
        std::string error;
        if (importing) {
            std::vector<json> cookies { { { "name", "a" }, { "domain", "x.test" } } };
            auto imported = run(import_cookies(connection, *child, cookies));
            error = imported ? "imported" : imported.error();
        } else {
            auto exported = run(export_cookies(connection, *child));
            error = exported ? "exported" : exported.error();
        }
        EXPECT_EQ(error, "headless browser exited with exit code: 21");
    }
}

// Messages come out whole however the bytes arrive; a message longer than the maximum, ended or
// not, loses the framing for good.
TEST(DevToolsMessageReader, SplitsAtEveryNulAndRefusesAnOverlongMessage)
{
    std::string const stream = std::string("{\"id\":1}\0\0abcd\0", 15);
    for (std::size_t split = 0; split <= stream.size(); ++split) {
        SCOPED_TRACE(split);
        DevToolsMessageReader reader(8);
        std::vector<std::string> messages;
        auto take = [&] {
            for (;;) {
                auto message = reader.next();
                ASSERT_TRUE(message) << message.error();
                if (!*message)
                    return;
                messages.push_back(std::move(**message));
            }
        };
        reader.append(std::string_view(stream).substr(0, split));
        take();
        reader.append(std::string_view(stream).substr(split));
        take();
        EXPECT_THAT(messages, ElementsAre("{\"id\":1}", "", "abcd"));
    }
    for (std::string_view const overlong : { std::string_view("123456789"), std::string_view("123456789\0", 10) }) {
        DevToolsMessageReader reader(8);
        reader.append(overlong.substr(0, 8));
        auto const waiting = reader.next();
        ASSERT_TRUE(waiting) << waiting.error();
        EXPECT_EQ(*waiting, std::nullopt);
        reader.append(overlong.substr(8));
        EXPECT_EQ(reader.next(), std::unexpected(std::string("a message exceeds 8 bytes")));
    }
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
