/*
 * Puts a local proxy gateway on loopback between a scripted upstream proxy and a plain client
 * socket that plays the browser, then compares the exact bytes that each side received. Starting
 * the gateway makes it open a check connection to check.test:443 through the same upstream that
 * later carries browser traffic, so the scripts tell the two apart by target or by order of
 * arrival. Upstream handlers leave what they saw in shared_ptr records, which the test body reads
 * once its own exchange has finished. The started gateway has to stay in scope while its port is
 * in use, because destroying it cuts both the relays and the listener.
 */
#include "proxy_test_support.hpp"

#include <vk/engine/proxy/gateway.hpp>

#include <vk/core/async_timeout.hpp>
#include <vk/core/files.hpp>
#include <vk/test/fake_platform.hpp>
#include <vk/test/loopback.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace vk;
using namespace vk::engine;
using namespace vk::engine::test;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

// http_upstream recognises the check connection by this text, so it has to agree with the
// check_host and check_port that config() sets separately.
constexpr std::string_view check_target = "check.test:443";
// Compared as the whole of what the browser receives up to the close, so one byte more or less
// fails a test.
constexpr std::string_view bad_gateway = "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

// What a scripted SOCKS5 proxy saw of one handshake.
struct SocksSeen {
    // Three bytes: version, a method count of one, and the single method offered.
    std::string greeting;
    // The whole RFC 1929 message with its two length bytes; stays empty when the script does not
    // select method 0x02.
    std::string login;
    // From the version byte to the two port bytes, so a test can compare address type, address and
    // port at once.
    std::string request;
};

// Plays the proxy side of RFC 1928/1929 with the given answers; returns what it read. An empty
// answer ends the script at that point (the proxy closes).
struct SocksAnswers {
    // Method 0x00 asks for no login. A test that sets 0x02 here makes play_socks5 read a login
    // message and send the answer below.
    std::string method = bytes({ 0x05, 0x00 });
    // The second byte is the status, and zero accepts the login.
    std::string login = bytes({ 0x01, 0x00 });
    std::string reply = bytes({ 0x05, 0x00, 0x00, 0x01, 127, 0, 0, 1, 0x1F, 0x90 });
};

// Records as it goes, each part before its answer is sent.
asio::awaitable<SocksSeen> play_socks5(tcp::socket& socket, SocksAnswers answers, std::shared_ptr<SocksSeen> record)
{
    // Filled step by step and copied out by note(), so a handshake that the client abandons still
    // leaves its earlier parts in the record and the later ones empty.
    SocksSeen seen;
    auto note = [&] {
        if (record)
            *record = seen;
    };
    // Three bytes suffice only while the client offers one method. With two offered, the fourth
    // byte would be taken for the start of the next message.
    seen.greeting = co_await read_exactly(socket, 3);
    note();
    co_await write(socket, answers.method);
    // The size test comes first because a test may give an empty answer, and index 1 would then be
    // out of range.
    if (answers.method.size() == 2 && answers.method[1] == 0x02) {
        auto head = co_await read_exactly(socket, 2);
        // The cast matters for lengths above 127: where char is signed, a length byte of 255 would
        // be -1 and turn into a huge size_t.
        auto user = co_await read_exactly(socket, static_cast<unsigned char>(head[1]));
        auto length = co_await read_exactly(socket, 1);
        std::string password;
        // Nothing was read if the client stopped here, and then there is no length byte to index.
        if (!length.empty())
            password = co_await read_exactly(socket, static_cast<unsigned char>(length[0]));
        seen.login = head + user + length + password;
        note();
        co_await write(socket, answers.login);
    }
    // Version, command, reserved byte, address type and the first byte of the address. That fifth
    // byte is fetched now because for a domain name it is the length, which decides how much is
    // left to read.
    auto request = co_await read_exactly(socket, 5);
    // Stays 0 after a short read, so no further bytes are waited for.
    std::size_t rest = 0;
    if (request.size() == 5) {
        switch (request[3]) {
        case 0x01:
            // An IPv4 address has 4 bytes and one is already read, which leaves 3 and the 2 port
            // bytes.
            rest = 3 + 2;
            break;
        case 0x04:
            // An IPv6 address has 16 bytes and one is already read, which leaves 15 and the 2 port
            // bytes.
            rest = 15 + 2;
            break;
        default:
            // The fifth byte was the length itself, so the whole name is still to come: for
            // "check.test" that is 10 + 2 = 12 bytes.
            rest = static_cast<unsigned char>(request[4]) + 2;
            break;
        }
    }
    auto tail = co_await read_exactly(socket, rest);
    seen.request = request + tail;
    note();
    co_await write(socket, answers.reply);
    co_return seen;
}

// Without a record. An overload, not a defaulted parameter: g++ 12 destroys a defaulted coroutine
// parameter of a non-trivial type twice.
asio::awaitable<SocksSeen> play_socks5(tcp::socket& socket, SocksAnswers answers)
{
    // This overload is an ordinary function, not a coroutine. It moves its arguments into the
    // other one and returns that awaitable, so only the socket reference has to outlive the call.
    std::shared_ptr<SocksSeen> no_record;
    return play_socks5(socket, std::move(answers), std::move(no_record));
}

// Turns the asynchronous start into a blocking call and reduces a failed start to the part of its
// message that differs between cases.
class ProxyGatewayTest : public vk::test::LoopbackTest {
protected:
    // Returned by value, so a test can change a timeout, the connection cap or the blocking
    // executor in its own copy without touching other starts.
    ProxyConfig config()
    {
        auto config = default_proxy_config(runtime().blocking_pool().get_executor());
        config.check_host = "check.test";
        config.check_port = 443;
        return config;
    }

    // Blocks until the start is over. The result has three states: an error, a success holding no
    // gateway (direct mode), and a success holding one, which is why tests check both started and
    // started->has_value().
    Result<std::optional<LocalProxyGateway>> start(ConnectionConfig connection)
    {
        return run(start_local_proxy_gateway(config(), std::move(connection)));
    }

    Result<std::optional<LocalProxyGateway>> start(ProxyConnection connection)
    {
        return start(ConnectionConfig(std::move(connection)));
    }

    // The detail of a failed start, after checking the message's fixed start.
    std::string failure(Result<std::optional<LocalProxyGateway>> const& started)
    {
        EXPECT_FALSE(started);
        // EXPECT_FALSE does not end the function, and a successful result has no error to read
        // below. The empty string returned instead fails the caller's comparison too.
        if (started)
            return {};
        EXPECT_EQ(started.error().kind, ErrorKind::ProxyUnavailable);
        EXPECT_THAT(started.error().message, StartsWith("proxy is unavailable: "));
        // The fixed start is 22 characters long, so "proxy is unavailable: proxy connection
        // closed" comes back as "proxy connection closed".
        return started.error().message.substr(std::string_view("proxy is unavailable: ").size());
    }
};

// An HTTP upstream that answers the check's CONNECT with 200 and hands every other connection,
// with the head it read and the bytes behind it, to `serve`.
using HttpServe = std::function<asio::awaitable<void>(tcp::socket&, std::string head, std::string rest)>;

// The handler owns the accepted socket, so a connection closes when its coroutine ends. `serve`
// gets the socket by reference and ends the connection by returning.
ScriptedPeer http_upstream(asio::any_io_executor executor, HttpServe serve)
{
    return ScriptedPeer(executor, [serve](tcp::socket socket) -> asio::awaitable<void> {
        // Receives whatever arrived behind the blank line. Tests that send tunnel data in the same
        // write as the head find it here.
        std::string rest;
        auto head = co_await read_head(socket, rest);
        // Only the request line is looked at. Browser tunnels in these tests go to other hosts
        // such as example.test:443, so they fall through to `serve`.
        if (head.starts_with("CONNECT " + std::string(check_target))) {
            co_await write(socket, "HTTP/1.1 200 Connection established\r\n\r\n");
            // Closing straight after the 200 is enough for the check; browser traffic arrives on
            // upstream connections of its own.
            co_return;
        }
        co_await serve(socket, std::move(head), std::move(rest));
    });
}

// Each refused case starts from a connection that would otherwise be usable and spoils one
// setting, so the reported detail can be traced to that setting.
TEST_F(ProxyGatewayTest, DirectModeStartsNothingAndBadSettingsAreRefusedBeforeAnyConnection)
{
    auto started = start(ConnectionConfig(DirectConnection {}));
    ASSERT_TRUE(started);
    // Direct mode is a success without a gateway, which differs from a failed start.
    EXPECT_FALSE(started->has_value());

    // Exists to count connections; its handler closes whatever it accepts.
    ScriptedPeer peer(executor(), [](tcp::socket) -> asio::awaitable<void> { co_return; });
    struct Case {
        char const* name;
        std::function<void(ProxyConnection&)> patch;
        char const* detail;
    };
    // Proxy types are matched by exact lower-case text. The blank host contains U+00A0, so a
    // no-break space has to count as blank along with a space and a tab.
    Case const cases[] = {
        { "upper-case type", [](auto& c) { c.proxy_type = "HTTP"; }, "unsupported proxy type" },
        { "mixed-case type", [](auto& c) { c.proxy_type = "Socks5"; }, "unsupported proxy type" },
        { "unknown type", [](auto& c) { c.proxy_type = "socks4"; }, "unsupported proxy type" },
        { "blank host", [](auto& c) { c.host = " \t\u00A0"; }, "proxy host or port is missing" },
        { "port 0", [](auto& c) { c.port = 0; }, "proxy host or port is missing" },
        { "user without password", [](auto& c) { c.username = "u"; },
            "proxy username and password must be provided together" },
        { "password without user", [](auto& c) { c.password = core::Secret("hunter2"); },
            "proxy username and password must be provided together" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case so that one patch does not carry over into the next.
        auto connection = proxy_connection("http", peer.port());
        c.patch(connection);
        EXPECT_EQ(failure(start(connection)), c.detail);
    }
    // The listener was reachable on the given port, so zero accepts shows that the settings were
    // judged before dialling.
    EXPECT_EQ(peer.accepted(), 0);
}

// Each case gets its own upstream and its own gateway. The request is compared in full, including
// the order of the header lines, and is compared for refused replies as well because it was sent
// before the reply came.
TEST_F(ProxyGatewayTest, HttpCheckSendsOneConnectWithCredentialsAndNeedsA2xxStatusLine)
{
    struct Case {
        char const* name;
        // An absent value and an empty one differ: without credentials no authorization line is
        // sent, while two empty strings send "Og==", the Base64 form of a lone ":".
        std::optional<std::string> user;
        std::optional<std::string> password;
        std::string reply;
        std::string expected_request;
        char const* detail; // nullptr: the gateway starts
    };
    // Stops before the blank line so that a case can add either an authorization line or just the
    // final CR LF.
    std::string const connect
        = "CONNECT check.test:443 HTTP/1.1\r\nHost: check.test:443\r\nProxy-Connection: keep-alive\r\n";
    // The status counts only as exactly three digits, starting with 2, after "HTTP/1.x" and one
    // space on the first line; a 200 anywhere else is ignored and a missing reason is allowed. A
    // colon in the password is kept: "user:pa:ss" becomes dXNlcjpwYTpzcw==. The 70000 filler bytes
    // contain no blank line, so there it is the size limit that ends the read.
    Case const cases[] = {
        { "no credentials", {}, {}, "HTTP/1.1 200 Connection established\r\n\r\n", connect + "\r\n", nullptr },
        { "credentials", "user", "pa:ss", "HTTP/1.0 200 OK\r\nVia: x\r\n\r\n",
            connect + "Proxy-Authorization: Basic dXNlcjpwYTpzcw==\r\n\r\n", nullptr },
        { "empty credentials", "", "", "HTTP/1.1 200 Connection established\r\n\r\n",
            connect + "Proxy-Authorization: Basic Og==\r\n\r\n", nullptr },
        { "407", "user", "wrong", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
            connect + "Proxy-Authorization: Basic dXNlcjp3cm9uZw==\r\n\r\n",
            "proxy authentication or CONNECT check failed" },
        { "nothing after the code", {}, {}, "HTTP/1.1 200\r\n\r\n", connect + "\r\n", nullptr },
        { "another 2xx", {}, {}, "HTTP/1.0 204 No Content\r\n\r\n", connect + "\r\n", nullptr },
        { "200 only in a later line", {}, {}, "HTTP/1.1 403 Forbidden\r\nX-Note: 200 \r\n\r\n", connect + "\r\n",
            "proxy authentication or CONNECT check failed" },
        { "200 inside a 407's reason", {}, {}, "HTTP/1.1 407 Proxy Authentication Required 200\r\n\r\n",
            connect + "\r\n", "proxy authentication or CONNECT check failed" },
        { "200 inside a 403's reason", {}, {}, "HTTP/1.1 403 Forbidden: 200 tunnels max\r\n\r\n", connect + "\r\n",
            "proxy authentication or CONNECT check failed" },
        { "four digits", {}, {}, "HTTP/1.1 2000 OK\r\n\r\n", connect + "\r\n",
            "proxy authentication or CONNECT check failed" },
        { "not HTTP/1.x", {}, {}, "HTTP/2 200 OK\r\n\r\n", connect + "\r\n",
            "proxy authentication or CONNECT check failed" },
        { "two spaces before the code", {}, {}, "HTTP/1.1  200 OK\r\n\r\n", connect + "\r\n",
            "proxy authentication or CONNECT check failed" },
        { "an informational code", {}, {}, "HTTP/1.1 100 Continue\r\n\r\n", connect + "\r\n",
            "proxy authentication or CONNECT check failed" },
        { "closed before the head ends", {}, {}, "HTTP/1.1 200 OK\r\n", connect + "\r\n", "proxy connection closed" },
        { "head too large", {}, {}, "HTTP/1.1 200 OK\r\n" + std::string(70000, 'x'), connect + "\r\n",
            "proxy headers are too large" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Shared with the handler, which may still hold its copy when this loop iteration is over.
        auto seen = std::make_shared<std::string>();
        ScriptedPeer peer(executor(), [seen, reply = c.reply](tcp::socket socket) -> asio::awaitable<void> {
            std::string rest;
            *seen = co_await read_head(socket, rest);
            co_await write(socket, reply);
        });
        auto started = start(proxy_connection("http", peer.port(), c.user, c.password));
        if (c.detail) {
            EXPECT_EQ(failure(started), c.detail);
            EXPECT_THAT(started.error().message, Not(HasSubstr("pa:ss")));
        } else {
            // Needs ASSERT because the next lines dereference both the result and the optional
            // inside it.
            ASSERT_TRUE(started && started->has_value());
            EXPECT_THAT((*started)->url(), StartsWith("http://127.0.0.1:"));
            // The URL has to carry the real port that was bound, since the other tests connect to
            // exactly this number.
            EXPECT_NE(gateway_port(**started), 0);
        }
        EXPECT_EQ(*seen, c.expected_request);
    }
}

// One method is offered, chosen by whether credentials are set: 0x00 without them and 0x02 with
// them. A proxy that selects the other one is therefore refused even though the method itself is
// known.
TEST_F(ProxyGatewayTest, Socks5CheckFollowsTheHandshakeAndReportsEachRefusal)
{
    auto const greeting_plain = bytes({ 0x05, 0x01, 0x00 });
    auto const greeting_login = bytes({ 0x05, 0x01, 0x02 });
    // Version 5, command 1 (CONNECT), reserved 0, address type 3 (domain), length 10, the name,
    // then port 443 as 0x01 0xBB. The name is sent unresolved, so the lookup is left to the proxy.
    auto const check_request = bytes({ 0x05, 0x01, 0x00, 0x03, 10 }) + "check.test" + bytes({ 0x01, 0xBB });
    struct Case {
        char const* name;
        std::optional<std::string> user;
        std::optional<std::string> password;
        SocksAnswers answers;
        std::string greeting;
        char const* detail;
    };
    SocksAnswers const ok;
    // Changes a copy of the accepting answers, so each case departs from a successful handshake in
    // the named bytes alone.
    auto with = [&](auto patch) {
        SocksAnswers a = ok;
        patch(a);
        return a;
    };
    // The bound address in the reply is not used but must still be consumed: 3 + 2 bytes after the
    // length for "abc", 18 for IPv6. Refusals such as 05 05 stop after four bytes, so the code has
    // to be judged before any address is awaited. In "reply 04 00" the version byte is wrong and
    // the message still quotes the second byte, 0. The 0x7F in the reserved place is tolerated.
    Case const cases[] = {
        { "no credentials", {}, {}, ok, greeting_plain, nullptr },
        { "credentials", "user", "secret", with([](auto& a) {
             a.method = bytes({ 0x05, 0x02 });
         }),
            greeting_login, nullptr },
        { "domain in the bound address", {}, {}, with([](auto& a) {
             a.reply = bytes({ 0x05, 0x00, 0x7F, 0x03, 3 }) + "abc" + bytes({ 0, 80 });
         }),
            greeting_plain, nullptr },
        { "IPv6 bound address", {}, {}, with([](auto& a) {
             a.reply = bytes({ 0x05, 0x00, 0x00, 0x04 }) + std::string(18, '\0');
         }),
            greeting_plain, nullptr },
        { "no acceptable method", {}, {}, with([](auto& a) {
             a.method = bytes({ 0x05, 0xFF });
         }),
            greeting_plain, "SOCKS5 authentication method was rejected" },
        { "login method without credentials", {}, {}, with([](auto& a) {
             a.method = bytes({ 0x05, 0x02 });
         }),
            greeting_plain, "SOCKS5 authentication method was rejected" },
        { "login refused", "user", "wrong", with([](auto& a) {
             a.method = bytes({ 0x05, 0x02 });
             a.login = bytes({ 0x01, 0x01 });
         }),
            greeting_login, "SOCKS5 username or password was rejected" },
        { "reply 05 05", {}, {}, with([](auto& a) {
             a.reply = bytes({ 0x05, 0x05, 0x00, 0x01 });
         }),
            greeting_plain, "SOCKS5 connection failed with code 5" },
        { "reply 04 00", {}, {}, with([](auto& a) {
             a.reply = bytes({ 0x04, 0x00, 0x00, 0x01 });
         }),
            greeting_plain, "SOCKS5 connection failed with code 0" },
        { "unknown address type", {}, {}, with([](auto& a) {
             a.reply = bytes({ 0x05, 0x00, 0x00, 0x07, 0, 0 });
         }),
            greeting_plain, "SOCKS5 returned an invalid address type" },
        { "reply cut short", {}, {}, with([](auto& a) {
             a.reply = bytes({ 0x05, 0x00, 0x00, 0x01, 127 });
         }),
            greeting_plain, "proxy connection closed" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto seen = std::make_shared<SocksSeen>();
        // The answers are captured by value, and the record is shared so that the greeting can be
        // checked even when the gateway hangs up halfway.
        ScriptedPeer peer(executor(), [seen, answers = c.answers](tcp::socket socket) -> asio::awaitable<void> {
            co_await play_socks5(socket, answers, seen);
        });
        auto started = start(proxy_connection("socks5", peer.port(), c.user, c.password));
        if (c.detail) {
            EXPECT_EQ(failure(started), c.detail);
        } else {
            EXPECT_TRUE(started && started->has_value());
            // Checked for successes only, because a handshake refused at the method or login step
            // never gets as far as a request.
            EXPECT_EQ(seen->request, check_request);
        }
        EXPECT_EQ(seen->greeting, c.greeting);
        // The login is version 1, length 4, "user", length 6, "secret". In the cases without
        // credentials the field stays empty.
        if (std::string_view(c.name) == "credentials") {
            EXPECT_EQ(seen->login, bytes({ 0x01, 4 }) + "user" + bytes({ 6 }) + "secret");
        }
    }
}

// RFC 1929 stores each length in a single byte, so 255 is the largest that fits; 256 would be
// written as 0.
TEST_F(ProxyGatewayTest, Socks5CredentialsUpTo255BytesEach)
{
    // Demands a login each time, so the 255-byte pair really goes through the script's length
    // handling before the start succeeds.
    auto accept_all = [](tcp::socket socket) -> asio::awaitable<void> {
        SocksAnswers answers;
        answers.method = bytes({ 0x05, 0x02 });
        co_await play_socks5(socket, answers);
    };
    ScriptedPeer peer(executor(), accept_all);
    EXPECT_TRUE(start(proxy_connection("socks5", peer.port(), std::string(255, 'u'), std::string(255, 'p'))));
    // The other credential is one byte long here and below, so each limit is shown to apply by
    // itself and not to the two lengths added together.
    EXPECT_EQ(failure(start(proxy_connection("socks5", peer.port(), std::string(256, 'u'), "p"))),
        "SOCKS5 credentials are too long");
    EXPECT_EQ(failure(start(proxy_connection("socks5", peer.port(), "u", std::string(256, 'p')))),
        "SOCKS5 credentials are too long");
}

// The 8 s bound covers the whole check: a proxy that never answers, and a name lookup that never
// returns (the blocking pool here is one thread that is kept busy).
TEST_F(ProxyGatewayTest, CheckTimesOutOnASilentProxyAndOnAHungLookup)
{
    // Reads the request and then holds the connection open for longer than the bound. Returning at
    // once would close it and give "proxy connection closed" instead of a timeout.
    ScriptedPeer silent(executor(), [](tcp::socket socket) -> asio::awaitable<void> {
        std::string rest;
        co_await read_head(socket, rest);
        asio::steady_timer wait(socket.get_executor(), 30s);
        co_await wait.async_wait(use_tuple);
    });
    asio::thread_pool stuck(1);
    std::promise<void> release;
    // Takes up the pool's one thread until the promise is set, so a lookup posted to this pool
    // waits in the queue behind it.
    asio::post(stuck, [future = release.get_future()] { future.wait(); });

    auto silent_config = config();
    auto hung_config = config();
    // The silent case keeps the normal pool, so only the second start can be held up by its
    // lookup.
    hung_config.blocking = stuck.get_executor();
    // Resolved from /etc/hosts once released, so no query leaves the machine.
    auto hung = proxy_connection("http", 1);
    hung.host = "localhost";

    auto const began = std::chrono::steady_clock::now();
    auto [first, second]
        = run([&]() -> asio::awaitable<
                        std::pair<Result<std::optional<LocalProxyGateway>>, Result<std::optional<LocalProxyGateway>>>> {
              using namespace asio::experimental::awaitable_operators;
              // The && operator runs both starts at the same time, so the test waits about 8 s and
              // not 16. A timed-out start is returned as a Result and not thrown, so it does not
              // cancel the other one.
              auto both = co_await (start_local_proxy_gateway(silent_config, proxy_connection("http", silent.port()))
                  && start_local_proxy_gateway(hung_config, hung));
              co_return std::pair { std::move(std::get<0>(both)), std::move(std::get<1>(both)) };
          }());
    auto const took = std::chrono::steady_clock::now() - began;
    // Has to come before join(), which would otherwise wait for ever on the handler blocked in
    // future.wait().
    release.set_value();
    stuck.join();

    EXPECT_EQ(failure(first), "proxy authentication check timed out");
    EXPECT_EQ(failure(second), "proxy authentication check timed out");
    // The lower limit allows 100 ms of clock slack under 8 s. The upper one stays below the silent
    // peer's 30 s wait, so it must have been the gateway that gave up and not the peer.
    EXPECT_GE(took, 7900ms);
    EXPECT_LT(took, 20s);
}

// Data is sent at each awkward moment: by the server together with its reply head, by the browser
// together with its request head, and by the server after the browser has finished sending.
TEST_F(ProxyGatewayTest, HttpUpstreamGetsTheConnectWithOneAddedLineAndBothDirectionsRelayWithHalfClose)
{
    // The text behind the blank line goes out in the same write as the head, so the gateway must
    // pass on bytes it read past the head. Being static, the view can be used in the lambdas
    // without a capture.
    static constexpr std::string_view upstream_reply
        = "HTTP/1.1 200 Connection established\r\nVia: test\r\n\r\nserver-first";
    auto seen = std::make_shared<std::string>();
    auto upstream = http_upstream(
        executor(), [seen](tcp::socket& socket, std::string head, std::string rest) -> asio::awaitable<void> {
            *seen = head + rest;
            co_await write(socket, upstream_reply);
            auto from_browser = co_await read_to_end(socket); // ends with the browser's half-close
            // Sent only after the browser's half-close has arrived, so it gets through only if the
            // end of one direction leaves the other open. With rest "early" and from_browser "
            // late" it reads "got:early late".
            co_await write(socket, "got:" + rest + from_browser);
            shutdown_send(socket);
        });
    auto started = start(proxy_connection("http", upstream.port(), "user", "secret"));
    ASSERT_TRUE(started && started->has_value());
    auto const port = gateway_port(**started);

    auto received = run([&]() -> asio::awaitable<std::string> {
        auto browser = co_await connect_to(port);
        co_await write(browser, "CONNECT example.test:443 HTTP/1.1\r\nHost: example.test:443\r\n\r\nearly");
        // Waiting for the whole reply puts " late" into the established relay and not into the
        // buffer that was read along with the head.
        auto reply = co_await read_exactly(browser, upstream_reply.size());
        co_await write(browser, " late");
        shutdown_send(browser);
        auto rest = co_await read_to_end(browser);
        co_return reply + rest;
    }());
    // A CONNECT head is passed on with just the authorization line added. Unlike a plain request,
    // it gets no Connection: close.
    EXPECT_EQ(*seen,
        "CONNECT example.test:443 HTTP/1.1\r\nHost: example.test:443\r\n"
        "Proxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n\r\nearly");
    EXPECT_EQ(received, "HTTP/1.1 200 Connection established\r\nVia: test\r\n\r\nserver-firstgot:early late");
}

// A plain request keeps its absolute URL towards an HTTP proxy, since that is how the proxy learns
// the destination.
TEST_F(ProxyGatewayTest, HttpUpstreamGetsAbsoluteFormWithConnectionCloseAndNeverOriginForm)
{
    auto seen = std::make_shared<std::vector<std::string>>();
    auto upstream = http_upstream(
        executor(), [seen](tcp::socket& socket, std::string head, std::string rest) -> asio::awaitable<void> {
            // Recorded before the reply is written. The browser reads until the connection closes,
            // so the entry is there by the time exchange() returns.
            seen->push_back(head + rest);
            co_await write(socket, "HTTP/1.1 204 No Content\r\n\r\n");
        });
    auto started = start(proxy_connection("http", upstream.port(), "u", "p"));
    ASSERT_TRUE(started && started->has_value());
    auto const port = gateway_port(**started);

    // The inner lambda is a temporary that lives until run() has returned, so the coroutine may go
    // on using its reference captures while it is suspended.
    auto exchange = [&](std::string request) {
        return run([&]() -> asio::awaitable<std::string> {
            auto browser = co_await connect_to(port);
            co_await write(browser, request);
            // The browser does not half-close, so this read ends only when the gateway closes the
            // connection after the upstream's reply.
            co_return co_await read_to_end(browser);
        }());
    };
    EXPECT_EQ(
        exchange("GET http://example.test/a?b=1 HTTP/1.1\r\nHost: example.test\r\nProxy-Connection: keep-alive\r\n"
                 "Connection: keep-alive\r\nAccept: */*\r\n\r\n"),
        "HTTP/1.1 204 No Content\r\n\r\n");
    ASSERT_EQ(seen->size(), 1U);
    // Both of the browser's connection lines are gone and a single Connection: close stands in for
    // them, ahead of the credentials; dTpw is "u:p".
    EXPECT_EQ(seen->at(0),
        "GET http://example.test/a?b=1 HTTP/1.1\r\nHost: example.test\r\nAccept: */*\r\n"
        "Connection: close\r\nProxy-Authorization: Basic dTpw\r\n\r\n");
    // Origin form would ask the upstream proxy about itself, with our credentials attached.
    EXPECT_EQ(exchange("GET / HTTP/1.1\r\nHost: example.test\r\n\r\n"), bad_gateway);
    // The count has not moved, so the refusal was answered locally without forwarding anything.
    EXPECT_EQ(seen->size(), 1U);
}

// A request with a body of "0\r\n\r\n" and a second request behind it, read as one request only
// when the body's length is read as its five bytes or as a last chunk.
std::string hiding_a_request(std::string const& framing, std::string const& version = "HTTP/1.1")
{
    // `framing` has to end its own last line, because only one more CR LF follows to form the
    // blank line. The five body bytes are "0", CR, LF, CR and LF, which serve equally as a body of
    // length 5 and as the last chunk of a chunked body.
    return "POST http://a.example/ " + version + "\r\nHost: a.example\r\n" + framing
        + "\r\n0\r\n\r\nGET http://b.example/hidden HTTP/1.1\r\nHost: b.example\r\n\r\n";
}

// Every head goes through an HTTP gateway and a SOCKS5 gateway, because one parser's verdict has
// to hold for both. Heads with a NUL are built with an explicit length, since a plain literal
// would stop at the first NUL. The length 18446744073709551621 is 2^64 + 5, so 64-bit arithmetic
// that wraps would read it as 5. Version "HTTP/1.0" is paired with chunked because that coding
// belongs to HTTP/1.1.
TEST_F(ProxyGatewayTest, HeadsThatAReaderCouldSplitOtherwiseAreRefused)
{
    // A reader that ends lines at a bare LF would find a second request (or our credentials) behind
    // a blank line the gateway never saw; a folded line would join whatever line is dropped before it.
    // A request line that is not exactly a token method, a target and HTTP/1.0 or HTTP/1.1, each
    // after one space, could be split elsewhere by the far end; a CONNECT target is a host and a
    // port and nothing else.
    std::vector<std::string> const refused {
        "GET http://a.example/ HTTP/1.1\r\nHost: a.example\r\nConnection: keep-alive\n\r\nX: y\r\n\r\n",
        "GET http://a/ HTTP/1.1\n\r\nX: y\r\n\r\n",
        "CONNECT a.example:443 HTTP/1.1\r\nX: y\n\r\nZ: z\r\n\r\n",
        "GET http://a.example/ HTTP/1.1\r\nX: y\rConnection: keep-alive\r\n\r\n",
        "GET http://a.example/ HTTP/1.1\r\nConnection: close\r\n keep-alive\r\n\r\n",
        "GET\u0085http://a.example/ /admin HTTP/1.1\r\nHost: a.example\r\n\r\n",
        "GET\u00a0http://a.example/ HTTP/1.1\r\n\r\n",
        "GET\thttp://a.example/ HTTP/1.1\r\n\r\n",
        "GET  http://a.example/ HTTP/1.1\r\n\r\n",
        "GET http://a.example/ HTTP/1.1 \r\n\r\n",
        std::string("\0ET http:/GE\r\n\r\n", 16),
        std::string("\0ET http://a.example/ HTTP/1.1\r\n\r\n", 34),
        "GET http://a.example/\r\n\r\n",
        "GET http://a.example/ http/1.1\r\n\r\n",
        "GET http://a.example/ HTTP/2.0\r\n\r\n",
        std::string("GET http://example.test/ HTTP/1.1\0\0\r\n\r\n", 39),
        "CONNECT u:0 HTTP/1.1\r\n\r\n",
        "CONNECT a.example: HTTP/1.1\r\n\r\n",
        "CONNECT a.example:65536 HTTP/1.1\r\n\r\n",
        "CONNECT a.example:443/x?y#z HTTP/1.1\r\n\r\n",
        "CONNECT a\\@b:8080 HTTP/1.1\r\n\r\n",
        "CONNECT user:secret@example.test:443 HTTP/1.1\r\n\r\n",
        "CONNECT @example.test:443 HTTP/1.1\r\n\r\n",
        "CONNECT [::1 HTTP/1.1\r\n\r\n",
        "CONNECT [::@a.example/]:443 HTTP/1.1\r\n\r\n",
        "CONNECT ae%604:443 HTTP/1.1\r\n\r\n",
        // Field lines that a far end may read as another field, or as none, than the gateway does:
        // a space before the colon (our credentials would go out beside the browser's), a name
        // with a space, no colon, no name, a NUL in a value.
        "GET http://a.example/ HTTP/1.1\r\nProxy-Authorization : Basic dTpw\r\n\r\n",
        "CONNECT a.example:443 HTTP/1.1\r\nProxy-Authorization\t: Basic dTpw\r\n\r\n",
        "GET http://a.example/ HTTP/1.1\r\nX Y: z\r\n\r\n",
        "GET http://a.example/ HTTP/1.1\r\nno colon\r\n\r\n",
        "GET http://a.example/ HTTP/1.1\r\n: empty name\r\n\r\n",
        std::string("GET http://a.example/ HTTP/1.1\r\nX: a\0b\r\n\r\n", 42),
        // Two framings of one body: whichever the far end picks, the other hides a second request.
        "POST http://a.example/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 36\r\n\r\n"
        "0\r\n\r\nGET http://b.example/ HTTP/1.1\r\n\r\n",
        "POST http://a.example/ HTTP/1.1\r\ncontent-length: 0\r\ntransfer-encoding: chunked\r\n\r\n0\r\n\r\n",
        // A body length that readers may read otherwise (RFC 9112 6.3): a reader that takes
        // fewer bytes, or none, for the body reads the rest as a second request.
        hiding_a_request("Content-Length: 5\r\nContent-Length: 41\r\n"),
        hiding_a_request("Content-Length: 5, 41\r\n"),
        hiding_a_request("Content-Length: -1\r\n"),
        hiding_a_request("Content-Length: +5\r\n"),
        hiding_a_request("Content-Length: 0x5\r\n"),
        hiding_a_request("Content-Length: 18446744073709551621\r\n"),
        hiding_a_request("Content-Length:\r\n"),
        hiding_a_request("Transfer-Encoding: identity\r\n"),
        hiding_a_request("Transfer-Encoding: chunked, identity\r\n"),
        hiding_a_request("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"),
        hiding_a_request("Transfer-Encoding: chunked;x=1\r\n"),
        hiding_a_request("Transfer-Encoding: chunked\r\n", "HTTP/1.0"),
    };
    // Each is forwarded (HTTP) or tunnelled (SOCKS5) once.
    std::vector<std::string> const accepted {
        "GET http://a.example/x?y HTTP/1.1\r\nHost: a.example\r\n\r\n",
        "POST http://a.example/ HTTP/1.0\r\nContent-Length: 0\r\n\r\n",
        "CONNECT a.example:443 HTTP/1.1\r\nHost: a.example:443\r\n\r\n",
        "CONNECT [::1]:8080 HTTP/1.1\r\n\r\n",
        "GET http://a.example/ HTTP/1.1\r\nX:\r\nY:\t v\x01 \r\nZ: caf\xc3\xa9\r\n\r\n",
        "POST http://a.example/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
        // One length repeated is that length; a final chunked after another coding frames the body.
        "POST http://a.example/ HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello",
        "POST http://a.example/ HTTP/1.1\r\nContent-Length: 5, 5\r\n\r\nhello",
        "POST http://a.example/ HTTP/1.1\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n0\r\n\r\n",
        // A browser sends a fetch header with "é" as the single byte E9 (obs-text).
        "GET http://a.example/ HTTP/1.1\r\nX-A: caf\xe9\r\n\r\n",
    };
    // The SOCKS5 path opens the tunnel itself: an absolute-form target is held to the CONNECT
    // target's rules (a port of 1 to 65535, a host a CONNECT target could name) and only http is
    // spoken into it. An HTTP upstream gets these as they came and judges them itself.
    std::vector<std::string> const refused_by_socks5 {
        "GET http://a.example:0/ HTTP/1.1\r\n\r\n",
        "GET https://a.example/ HTTP/1.1\r\n\r\n",
        "GET ws://a.example/ HTTP/1.1\r\n\r\n",
        "GET ftp://a.example/ HTTP/1.1\r\n\r\n",
        "GET http://ae%604/ HTTP/1.1\r\n\r\n",
    };
    // Holds forwarded requests only; the check connection is answered inside http_upstream and
    // never reaches this handler.
    auto seen = std::make_shared<std::vector<std::string>>();
    auto http = http_upstream(
        executor(), [seen](tcp::socket& socket, std::string head, std::string rest) -> asio::awaitable<void> {
            seen->push_back(head + rest);
            co_await write(socket, "HTTP/1.1 204 No Content\r\n\r\n");
        });
    // Atomic because the handlers count on the executor while the test body reads the total.
    auto socks_tunnels = std::make_shared<std::atomic<int>>(0);
    ScriptedPeer socks(executor(), [socks_tunnels](tcp::socket socket) -> asio::awaitable<void> {
        SocksAnswers const answers;
        auto handshake = co_await play_socks5(socket, answers);
        // The SOCKS5 request carries the host name as plain bytes, so a search for the name is
        // enough to leave the check out of the count.
        if (handshake.request.find("check.test") != std::string::npos)
            co_return;
        ++*socks_tunnels;
        // The origin's end of the tunnel: everything the browser sends, until it is done.
        co_await read_to_end(socket);
    });
    for (auto const* kind : { "http", "socks5" }) {
        SCOPED_TRACE(kind);
        bool const http_kind = std::string_view(kind) == "http";
        auto started
            = start(http_kind ? proxy_connection(kind, http.port(), "u", "p") : proxy_connection(kind, socks.port()));
        ASSERT_TRUE(started && started->has_value());
        auto const port = gateway_port(**started);
        // Half-closing right after the request means that a head which the gateway still considers
        // unfinished ends the exchange instead of leaving both sides waiting.
        auto exchange = [&](std::string const& request) {
            return run([&]() -> asio::awaitable<std::string> {
                auto browser = co_await connect_to(port);
                co_await write(browser, request);
                shutdown_send(browser);
                co_return co_await read_to_end(browser);
            }());
        };
        for (auto const& request : refused) {
            SCOPED_TRACE(request);
            EXPECT_EQ(exchange(request), bad_gateway);
        }
        for (auto const& request : accepted) {
            SCOPED_TRACE(request);
            // The good answer differs by route: a 204 from the HTTP upstream, a 200 for a SOCKS5
            // CONNECT, and nothing at all for a plain request whose origin just closes. Being
            // different from the 502 is what they share.
            EXPECT_NE(exchange(request), bad_gateway);
        }
        for (auto const& request : refused_by_socks5) {
            SCOPED_TRACE(request);
            // Over HTTP both sides are false, since the request is forwarded; over SOCKS5 both are
            // true, since it is refused.
            EXPECT_EQ(exchange(request) == bad_gateway, !http_kind);
        }
    }
    // The lists give 10 + 5 = 15 forwards. A refused head that slipped through, or one request
    // forwarded as two, would raise the count.
    EXPECT_EQ(seen->size(), accepted.size() + refused_by_socks5.size());
    // The five heads refused for SOCKS5 must not open a tunnel, so only the 10 accepted ones count
    // here.
    EXPECT_EQ(socks_tunnels->load(), static_cast<int>(accepted.size()));
    for (auto const& forwarded : *seen)
        EXPECT_THAT(forwarded, Not(HasSubstr("/hidden")));
}

// With SOCKS5 the far end is the origin itself, so plain requests have to be turned into origin
// form. The origin echoes what it got, which lets each case check the rewrite once in the record
// and again through the relay back.
TEST_F(ProxyGatewayTest, Socks5UpstreamTunnelsConnectAndRewritesAbsoluteRequests)
{
    struct Seen {
        std::string request;
        std::string forwarded;
    };
    auto seen = std::make_shared<std::vector<Seen>>();
    // Handlers append on the executor while the test body clears and reads, so both take this
    // lock.
    auto mutex = std::make_shared<std::mutex>();
    ScriptedPeer upstream(executor(), [seen, mutex](tcp::socket socket) -> asio::awaitable<void> {
        SocksAnswers const answers;
        auto handshake = co_await play_socks5(socket, answers);
        if (handshake.request.find("check.test") != std::string::npos)
            co_return;
        // Now the tunnel's far end: answer, then echo what arrived until the client half-closes.
        co_await write(socket, "origin-says-hi;");
        auto forwarded = co_await read_to_end(socket);
        {
            // The inner scope releases the lock before the next co_await. A coroutine may resume
            // on another thread, and a std::mutex must be unlocked by the thread that locked it.
            std::lock_guard lock(*mutex);
            seen->push_back({ handshake.request, forwarded });
        }
        // Follows the record, so once the browser has seen the echo, the entry is already in
        // place.
        co_await write(socket, "echo:" + forwarded);
        shutdown_send(socket);
    });
    auto started = start(proxy_connection("socks5", upstream.port()));
    ASSERT_TRUE(started && started->has_value());
    auto const port = gateway_port(**started);

    // Builds the expected request for a named host, with the port's high byte first: 443 gives
    // 0x01 0xBB.
    auto domain = [](std::string_view host, int target_port) {
        return bytes({ 0x05, 0x01, 0x00, 0x03, static_cast<int>(host.size()) }) + std::string(host)
            + bytes({ target_port >> 8, target_port & 0xFF });
    };
    // A SOCKS5 upstream sends no HTTP head, so this one is written by the gateway itself.
    std::string const established = "HTTP/1.1 200 Connection Established\r\n\r\n";
    struct Case {
        char const* name;
        std::string request;
        std::string socks_request;
        std::string forwarded;
        std::string reply;
    };
    // A CONNECT without a port means 443, and its method is accepted in lower case. IP literals
    // travel as raw bytes: [::1] is fifteen zeros and a 1, and port 8443 is 0x20 0xFB. In a
    // rewritten request the fragment, the proxy lines and the browser's own Host lines disappear,
    // the HTTP version stays, and Host leaves out port 80 but keeps 8080. The host name is
    // lower-cased, so Example.test is requested as example.test.
    Case const cases[] = {
        { "CONNECT to port 80", "CONNECT example.test:80 HTTP/1.1\r\nHost: example.test:80\r\n\r\nearly",
            domain("example.test", 80), "early", established + "origin-says-hi;echo:early" },
        { "CONNECT without a port", "connect example.test HTTP/1.1\r\n\r\n", domain("example.test", 443), "",
            established + "origin-says-hi;echo:" },
        { "CONNECT to an IPv6 literal", "CONNECT [::1]:8443 HTTP/1.1\r\n\r\n",
            bytes({ 0x05, 0x01, 0x00, 0x04 }) + std::string(15, '\0') + bytes({ 1, 0x20, 0xFB }), "",
            established + "origin-says-hi;echo:" },
        { "absolute URL with query and fragment",
            "GET http://Example.test/a?b=1#f HTTP/1.1\r\nHost: example.test\r\nProxy-Connection: keep-alive\r\nX: "
            "1\r\nproxy-authorization: Basic dTpw\r\n\r\nbody",
            domain("example.test", 80),
            "GET /a?b=1 HTTP/1.1\r\nHost: example.test\r\nX: 1\r\nConnection: close\r\n\r\nbody",
            "origin-says-hi;echo:GET /a?b=1 HTTP/1.1\r\nHost: example.test\r\nX: 1\r\nConnection: close\r\n\r\nbody" },
        { "absolute URL without a path or a Host line", "GET http://127.0.0.1:8080 HTTP/1.0\r\n\r\n",
            bytes({ 0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, 0x1F, 0x90 }),
            "GET / HTTP/1.0\r\nHost: 127.0.0.1:8080\r\nConnection: close\r\n\r\n",
            "origin-says-hi;echo:GET / HTTP/1.0\r\nHost: 127.0.0.1:8080\r\nConnection: close\r\n\r\n" },
        // The origin learns its name from the target the tunnel goes to, never from the browser's
        // Host lines, which could name another.
        { "Host lines naming another origin",
            "GET http://a.example:8080/p HTTP/1.1\r\nhost: evil.example\r\nX: 1\r\nHost: a.example:8080\r\n\r\n",
            domain("a.example", 8080), "GET /p HTTP/1.1\r\nHost: a.example:8080\r\nX: 1\r\nConnection: close\r\n\r\n",
            "origin-says-hi;echo:GET /p HTTP/1.1\r\nHost: a.example:8080\r\nX: 1\r\nConnection: close\r\n\r\n" },
        // A field value is passed on as it came, whatever its bytes: a browser sends "é" in a
        // fetch header as the single byte E9.
        { "a field value with a byte that is not UTF-8", "GET http://a.example/ HTTP/1.1\r\nX-A: caf\xe9\r\n\r\n",
            domain("a.example", 80), "GET / HTTP/1.1\r\nHost: a.example\r\nX-A: caf\xe9\r\nConnection: close\r\n\r\n",
            "origin-says-hi;echo:GET / HTTP/1.1\r\nHost: a.example\r\nX-A: caf\xe9\r\nConnection: close\r\n\r\n" },
        { "an IPv6 literal on the default port", "GET http://[::1]:80/ HTTP/1.1\r\nHost: [::2]\r\n\r\n",
            bytes({ 0x05, 0x01, 0x00, 0x04 }) + std::string(15, '\0') + bytes({ 1, 0, 80 }),
            "GET / HTTP/1.1\r\nHost: [::1]\r\nConnection: close\r\n\r\n",
            "origin-says-hi;echo:GET / HTTP/1.1\r\nHost: [::1]\r\nConnection: close\r\n\r\n" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(*mutex);
            // One gateway serves all the cases, so without clearing, the size check below would
            // count the tunnels of earlier ones.
            seen->clear();
        }
        auto reply = run([&]() -> asio::awaitable<std::string> {
            auto browser = co_await connect_to(port);
            co_await write(browser, c.request);
            // A plain request gets the origin's bytes directly, with no established line in front,
            // so the two kinds wait for different lengths before half-closing.
            if (c.request.starts_with("GET")) {
                // The origin closes after one reply; the browser's side stays open until then.
                auto all = co_await read_exactly(browser, std::string_view("origin-says-hi;").size());
                shutdown_send(browser);
                auto rest = co_await read_to_end(browser);
                co_return all + rest;
            }
            auto head = co_await read_exactly(browser, established.size() + std::string_view("origin-says-hi;").size());
            // The origin echoes only after it has seen the end of the browser's data, so without
            // this half-close both sides would wait on each other.
            shutdown_send(browser);
            auto rest = co_await read_to_end(browser);
            co_return head + rest;
        }());
        EXPECT_EQ(reply, c.reply);
        std::lock_guard lock(*mutex);
        // Exactly one tunnel per request; the ASSERT also guards the two at(0) calls.
        ASSERT_EQ(seen->size(), 1U);
        EXPECT_EQ(seen->at(0).request, c.socks_request);
        EXPECT_EQ(seen->at(0).forwarded, c.forwarded);
    }
}

TEST_F(ProxyGatewayTest, FailuresAfterTheHeadAnswer502AndIncompleteHeadsJustClose)
{
    // Passes the check, then refuses every tunnel.
    auto connections = std::make_shared<std::atomic<int>>(0);
    ScriptedPeer upstream(executor(), [connections](tcp::socket socket) -> asio::awaitable<void> {
        SocksAnswers answers;
        // The counter is 0 for the check, which arrives first and is accepted. Every later
        // connection sees a larger value and gets reply code 1, cut off after four bytes.
        if ((*connections)++ > 0)
            answers.reply = bytes({ 0x05, 0x01, 0x00, 0x01 });
        co_await play_socks5(socket, answers);
    });
    auto started = start(proxy_connection("socks5", upstream.port()));
    ASSERT_TRUE(started && started->has_value());
    auto const port = gateway_port(**started);

    // Without a half-close the exchange can end only by the gateway closing, so those cases also
    // show that it closes after its answer.
    auto exchange = [&](std::string request, bool half_close) {
        return run([&]() -> asio::awaitable<std::string> {
            auto browser = co_await connect_to(port);
            co_await write(browser, request);
            if (half_close)
                shutdown_send(browser);
            co_return co_await read_to_end(browser);
        }());
    };
    struct Case {
        char const* name;
        std::string request;
        bool half_close;
        std::string_view reply;
    };
    // The first case fails at the upstream, the next five because of the head itself, and the
    // browser cannot tell the difference. "mailto:x" is absolute but names no host, and gopher
    // comes without a port the gateway could assume. In the last case the blank line never
    // arrives, so there is no request to answer and the connection closes without a byte.
    Case const cases[] = {
        { "tunnel refused", "CONNECT example.test:443 HTTP/1.1\r\n\r\n", false, bad_gateway },
        { "not UTF-8", "GET http://example.test/\xFF HTTP/1.1\r\n\r\n", false, bad_gateway },
        { "not absolute", "GET /index.html HTTP/1.1\r\n\r\n", false, bad_gateway },
        { "no host", "GET mailto:x HTTP/1.1\r\n\r\n", false, bad_gateway },
        { "no port for the scheme", "GET gopher://example.test/ HTTP/1.1\r\n\r\n", false, bad_gateway },
        { "bad CONNECT target", "CONNECT exa mple:99999 HTTP/1.1\r\n\r\n", false, bad_gateway },
        { "head never complete", "CONNECT example.test:443 HTTP/1.1\r\n", true, "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(exchange(c.request, c.half_close), c.reply);
    }
    // Guards the constant that the other expectations rely on: 26 + 19 + 19 + 2 bytes for the
    // three lines and the blank one.
    EXPECT_EQ(bad_gateway.size(), 66U);
}

// Keeps the bytes apart from the way the connection ended, because a full answer followed by a
// reset is a different outcome from one followed by an orderly close.
struct Ending {
    std::string received;
    boost::system::error_code error; // how the connection ended
};

// Everything until the connection ends, and how it ends; a read cut short (by a time limit) is
// an error.
asio::awaitable<core::Result<Ending>> read_until_closed(tcp::socket& socket)
{
    Ending ending;
    for (;;) {
        char chunk[8192];
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), use_tuple);
        ending.received.append(chunk, n);
        // This code comes from cancelling the read, not from the peer, so it must not be reported
        // as the way the connection ended.
        if (ec == asio::error::operation_aborted)
            co_return core::fail(core::ErrorKind::Cancelled, "the read was cut short");
        if (ec) {
            ending.error = ec;
            co_return ending;
        }
    }
}

// The browser neither closes nor half-closes in these cases, so the gateway has to notice by
// itself that waiting for more input is pointless.
TEST_F(ProxyGatewayTest, HeadsThatCanNeverBeServedAreAnsweredAtOnceAndClosedWithoutAReset)
{
    auto forwarded = std::make_shared<std::atomic<int>>(0);
    auto upstream
        = http_upstream(executor(), [forwarded](tcp::socket&, std::string, std::string) -> asio::awaitable<void> {
              ++*forwarded;
              co_return;
          });
    auto started = start(proxy_connection("http", upstream.port()));
    ASSERT_TRUE(started && started->has_value());
    auto const port = gateway_port(**started);
    struct Case {
        char const* name;
        std::string request; // the browser keeps its side open and waits
        std::string_view answer;
        // Sent once the gateway has read the request: the browser is still sending when the
        // answer goes, and its bytes wait unread on the gateway's side of the connection.
        std::string then = {};
    };
    // In the last case the first part is 40 + 63488 = 63528 bytes, just below 64 KiB (65536), so
    // it draws no answer yet. The further 8192 bytes bring the total to 71720, so the limit is
    // crossed while data is still arriving.
    Case const cases[] = {
        // Refused like any head with a bare line end; waiting would last until the set-up
        // deadline, for a blank line of CR LF that never comes.
        { "lines ending in bare LF", "GET http://a.example/ HTTP/1.1\nHost: a.example\n\n", bad_gateway },
        { "lines ending in bare CR", "GET http://a.example/ HTTP/1.1\rHost: a.example\r\r", bad_gateway },
        // What the browser still sends is read, not met with a reset that would throw the answer
        // away before the browser reads it.
        { "head over 64 KiB", "GET http://a.example/ HTTP/1.1\r\nCookie: " + std::string(62 * 1024, 'a'),
            "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
            std::string(8 * 1024, 'a') },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto ending = run([&]() -> asio::awaitable<core::Result<Ending>> {
            auto browser = co_await connect_to(port);
            co_await write(browser, c.request);
            if (!c.then.empty()) {
                // Gives the gateway time to take in the first part, so that the rest arrives as a
                // separate burst.
                asio::steady_timer pause(browser.get_executor(), 100ms);
                co_await pause.async_wait(use_tuple);
                co_await write(browser, c.then);
            }
            // Far less than the set-up deadline, far more than an answer at once takes.
            co_return co_await core::with_timeout(read_until_closed(browser), 20s);
        }());
        // A time limit that ran out leaves no Ending to compare, and `continue` lets the remaining
        // cases run.
        if (!ending) {
            ADD_FAILURE() << "the connection did not end: " << ending.error().message;
            continue;
        }
        EXPECT_EQ(ending->received, c.answer);
        // End of file means that the peer closed in order after its last byte; a reset would show
        // up as a different error here.
        EXPECT_EQ(ending->error, asio::error::eof) << ending->error.message();
    }
    // None of these heads may reach the upstream, not even in part.
    EXPECT_EQ(forwarded->load(), 0);
}

TEST_F(ProxyGatewayTest, DroppingTheGatewayCutsItsRelaysAndItsListener)
{
    auto upstream
        = http_upstream(executor(), [](tcp::socket& socket, std::string, std::string) -> asio::awaitable<void> {
              co_await write(socket, "HTTP/1.1 200 Connection established\r\n\r\n");
              // A download that never ends.
              std::string const chunk(8192, 'd');
              for (;;) {
                  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(chunk), use_tuple);
                  if (ec)
                      co_return;
              }
          });
    auto started = start(proxy_connection("http", upstream.port()));
    ASSERT_TRUE(started && started->has_value());
    // Moved out of the result so that the test can choose the moment of destruction; `started`
    // keeps only a moved-from object.
    auto gateway = std::move(**started);
    auto const port = gateway_port(gateway);

    auto outcome = run([&]() -> asio::awaitable<std::pair<std::size_t, boost::system::error_code>> {
        auto browser = co_await connect_to(port);
        co_await write(browser, "CONNECT example.test:443 HTTP/1.1\r\n\r\n");
        // Reading 100000 bytes first ensures that the relay is in full flow when the gateway goes
        // away.
        auto first = co_await read_exactly(browser, 100000);
        {
            // The gateway is destroyed at the closing brace, while the browser's connection is
            // still open and the download is running.
            auto dropped = std::move(gateway);
        }
        std::size_t total = first.size();
        boost::system::error_code ec;
        // The upstream never stops by itself, so this loop ends only if dropping the gateway
        // really cuts the relay. Data already on its way is still counted.
        for (;;) {
            char chunk[65536];
            auto [read_error, n] = co_await browser.async_read_some(asio::buffer(chunk), use_tuple);
            total += n;
            if (read_error) {
                ec = read_error;
                break;
            }
        }
        // The listener's close runs on the gateway's strand right after the relays are cut: a
        // connect just before it may still land in its backlog (and be reset with it), so the
        // port is tried again until it refuses.
        auto const executor = co_await asio::this_coro::executor;
        boost::system::error_code connect_error;
        // 500 tries 20 ms apart allow about ten seconds. Each uses a new socket, and if the port
        // is never refused, the last result is returned and fails the test.
        for (int attempt = 0; attempt < 500; ++attempt) {
            tcp::socket again(executor);
            std::tie(connect_error)
                = co_await again.async_connect({ asio::ip::address_v4::loopback(), port }, use_tuple);
            if (connect_error == asio::error::connection_refused)
                break;
            asio::steady_timer pause(executor, 20ms);
            co_await pause.async_wait(use_tuple);
        }
        co_return std::pair { total, connect_error };
    }());
    EXPECT_GE(outcome.first, 100000U);
    EXPECT_EQ(outcome.second, asio::error::connection_refused) << outcome.second.message();
}

// The cap is two, so a third browser can be served only if an existing connection is closed for
// it.
TEST_F(ProxyGatewayTest, AtTheCapTheLongestIdleConnectionMakesRoom)
{
    auto upstream
        = http_upstream(executor(), [](tcp::socket& socket, std::string, std::string) -> asio::awaitable<void> {
              co_await write(socket, "HTTP/1.1 200 Connection established\r\n\r\n");
              // Keeps the upstream side open for as long as the relay lasts, so no tunnel ends for
              // a reason other than the cap.
              auto echoed = co_await read_to_end(socket);
              (void)echoed;
          });
    auto capped = config();
    capped.max_connections = 2;
    auto started = run(start_local_proxy_gateway(capped, proxy_connection("http", upstream.port())));
    ASSERT_TRUE(started && started->has_value());
    auto const port = gateway_port(**started);

    auto first_closed = run([&]() -> asio::awaitable<bool> {
        std::string const connect = "CONNECT example.test:443 HTTP/1.1\r\n\r\n";
        std::size_t const reply_size = std::string_view("HTTP/1.1 200 Connection established\r\n\r\n").size();
        auto first = co_await connect_to(port);
        co_await write(first, connect);
        co_await read_exactly(first, reply_size);
        // Makes the first connection's last activity clearly older than the second's, so that
        // which one is idle longest is not left to chance.
        asio::steady_timer pause(first.get_executor(), 20ms);
        co_await pause.async_wait(use_tuple);
        auto second = co_await connect_to(port);
        co_await write(second, connect);
        co_await read_exactly(second, reply_size);
        auto third = co_await connect_to(port);
        co_await write(third, connect);
        auto third_reply = co_await read_exactly(third, reply_size);
        // Returns only when the gateway closes the first connection. Had the second been dropped
        // instead, this read would keep waiting.
        auto rest_of_first = co_await read_to_end(first);
        // The second is still served.
        co_await write(second, "x");
        // The newcomer got its complete reply, and the evicted connection received no bytes beyond
        // its own.
        co_return third_reply.size() == reply_size&& rest_of_first.empty();
    }());
    EXPECT_TRUE(first_closed);
}

// The program can end with tunnels open: their connections end with the runtime that ran them, as a
// burst of ends, and whatever they do then must not touch a part of the runtime already gone.
TEST_F(ProxyGatewayTest, TunnelsStillOpenWhenTheRuntimeEndsEndWithIt)
{
    // Holds each tunnel open until the relay goes away, so all of them are still running when the
    // runtime stops.
    auto upstream
        = http_upstream(executor(), [](tcp::socket& socket, std::string, std::string) -> asio::awaitable<void> {
              co_await write(socket, "HTTP/1.1 200 Connection established\r\n\r\n");
              (void)co_await read_to_end(socket);
          });
    auto started = start(proxy_connection("http", upstream.port()));
    ASSERT_TRUE(started && started->has_value());
    auto const port = gateway_port(**started);
    auto browsers = run([&]() -> asio::awaitable<std::vector<tcp::socket>> {
        std::size_t const reply_size = std::string_view("HTTP/1.1 200 Connection established\r\n\r\n").size();
        std::vector<tcp::socket> open;
        for (int i = 0; i < 100; ++i) {
            auto browser = co_await connect_to(port);
            co_await write(browser, "CONNECT example.test:443 HTTP/1.1\r\n\r\n");
            // Waiting for the reply means that each tunnel is past its set-up and relaying before
            // the next is opened.
            co_await read_exactly(browser, reply_size);
            open.push_back(std::move(browser));
        }
        co_return open;
    }());
    EXPECT_EQ(browsers.size(), 100U);
    // The gateway object is still in scope here, so it is destroyed only after the runtime has
    // stopped and been joined. Getting through that order without a crash or a hang is the result
    // being tested.
    runtime().stop();
    runtime().join();
}

// An HTTPS upstream that passes the check and then stalls in the TLS handshake of a browser's
// connection: the setup deadline ends that connection instead of leaving it waiting for ever.
TEST_F(ProxyGatewayTest, AStalledUpstreamHandshakeEndsAtTheSetupDeadline)
{
    auto const& certificates = vk::test::shared_test_certificates();
    // Shared with the handler so that the context outlives each TLS stream built on it.
    auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    tls->use_certificate_chain_file(certificates.cert_file.string());
    tls->use_private_key_file(certificates.key_file.string(), asio::ssl::context::pem);
    auto checked = std::make_shared<std::atomic<bool>>(false);
    ScriptedPeer upstream(executor(), [tls, checked](tcp::socket socket) -> asio::awaitable<void> {
        // exchange() returns the previous value in one step: false for the first connection, which
        // is the check, and true for each later one.
        if (checked->exchange(true)) {
            // Never answers the browser connection's ClientHello.
            asio::steady_timer wait(socket.get_executor(), 30s);
            co_await wait.async_wait(use_tuple);
            co_return;
        }
        // Takes over the socket, so the connection closes when the stream is destroyed at the end
        // of the handler.
        asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
        co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
        std::string head;
        char c;
        // Reads one byte at a time so that it stops exactly at the blank line and needs no buffer
        // for surplus bytes.
        while (!head.ends_with("\r\n\r\n")) {
            auto [ec, n] = co_await stream.async_read_some(asio::buffer(&c, 1), use_tuple);
            if (ec)
                co_return;
            head += c;
        }
        std::string_view const reply = "HTTP/1.1 200 Connection established\r\n\r\n";
        co_await asio::async_write(stream, asio::buffer(reply), use_tuple);
    });
    auto short_setup = config();
    short_setup.setup_timeout = 300ms;
    // The gateway has to trust the CA behind the test certificate, or the check itself would fail
    // in the TLS handshake. The file is read with a limit of 1 MiB.
    short_setup.extra_ca_pem = core::read_file(certificates.ca_file, 1 << 20).value();
    auto started = run(start_local_proxy_gateway(short_setup, proxy_connection("https", upstream.port())));
    // error() is read only when the start failed, since a successful result has none.
    ASSERT_TRUE(started && started->has_value()) << (started ? "" : started.error().message);
    auto const port = gateway_port(**started);

    auto const began = std::chrono::steady_clock::now();
    auto reply = run([&]() -> asio::awaitable<std::string> {
        auto browser = co_await connect_to(port);
        co_await write(browser, "CONNECT example.test:443 HTTP/1.1\r\n\r\n");
        co_return co_await read_to_end(browser);
    }());
    // The deadline closes the connection without a 502, unlike a tunnel that the upstream refuses.
    EXPECT_EQ(reply, "");
    // Far above the 300 ms deadline but below the upstream's 30 s wait, so the end can only have
    // come from the gateway.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
}

} // namespace
