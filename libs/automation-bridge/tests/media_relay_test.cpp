/*
 * Checks how the bridge relays an extension's media requests to the platform over HTTP. The first
 * test covers which base URLs and tokens a media session accepts. The fixture then stores such a
 * session, pairs a plain socket as the extension, sends request lines and compares both the answer
 * line and the request that reached the fake platform. The last test fills the bridge with
 * requests that get no reply, to reach the limit on requests in flight.
 */
#include "bridge_commands_support.hpp"

#include <vk/test/fake_platform.hpp>
#include <vk/test/silent_server.hpp>

#include <gmock/gmock.h>

namespace vk::bridge::test {
namespace {

using vk::test::FakeHttpServer;
using vk::test::FakeRequest;
using vk::test::FakeResponse;

TEST(ConfigureMediaSession, BaseUrlAndTokenRules)
{
    RunningBridge bridge;
    struct Case {
        char const* name;
        // Base and token are the input; the rest is what the call must store or how it must
        // refuse.
        std::string base;
        std::string token;
        std::optional<std::string> stored; // nothing: refused with `refusal`
        char const* refusal = nullptr;
    };
    // The first case shows the normal form: scheme and host in lower case, the default port 443
    // dropped and trailing slashes reduced to one. The two refusal texts differ: "invalid platform
    // address" for text that is not a URL at all, "invalid platform connection" for a URL or token
    // that is not accepted. The NUL case passes its length, as the literal would otherwise end at
    // the NUL.
    Case const cases[] = {
        { "several slashes", "HTTPS://Api.Example:443/v1///", "t", "https://api.example/v1/" },
        { "no path", "http://api.example", "t", "http://api.example/" },
        { "a space is a token", "http://api.example", " ", "http://api.example/" },
        { "query", "http://api.example/v1?x=1", "t", {}, "无效的平台连接" },
        { "fragment", "http://api.example/v1#f", "t", {}, "无效的平台连接" },
        { "user name", "http://me@api.example/", "t", {}, "无效的平台连接" },
        { "ftp", "ftp://api.example/", "t", {}, "无效的平台连接" },
        { "empty token", "http://api.example/", "", {}, "无效的平台连接" },
        { "token with a line feed", "http://api.example/", "t\r\nX-Evil: 1", {}, "无效的平台连接" },
        { "token with NUL", "http://api.example/", std::string("t\0u", 3), {}, "无效的平台连接" },
        { "empty", "", "t", {}, "无效的平台地址" },
        { "plain word", "word", "t", {}, "无效的平台地址" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes what the previous case stored; otherwise the check that a refused call leaves no
        // session could find the old one.
        bridge.run(clear_media_session(*bridge, "s1"));
        auto configured = configure_media_session(*bridge, "s1", c.base, c.token);
        auto session = bridge->media_session("s1");
        if (c.stored) {
            ASSERT_TRUE(configured);
            ASSERT_TRUE(session);
            EXPECT_EQ(session->api_base_url, *c.stored);
            EXPECT_EQ(session->bearer_token.expose(), c.token);
            continue;
        }
        ASSERT_FALSE(configured);
        EXPECT_EQ(configured.error().code, codes::media_connection_failed);
        EXPECT_EQ(configured.error().message, c.refusal);
        EXPECT_FALSE(session);
    }
}

// The extension's media requests over the real connection against a fake platform route.
class MediaRelay : public ::testing::Test {
protected:
    // The one-second timeout keeps the stall case short. The doubled slash in the base and the
    // space in the token are deliberate: the tests below expect a single slash in the path and the
    // token unchanged in the header.
    MediaRelay()
        : bridge(BridgeOptions { .media_timeout = 1'000ms })
    {
        EXPECT_TRUE(configure_media_session(*bridge, "s1", platform.base_url() + "/api/v1//", "tok en"));
        peer.emplace(bridge.pair("s1"));
    }

    // Sends one request and reads one line, so requests made through it never overlap. With no
    // line before the deadline it returns a JSON string, which equals no expected response.
    json ask(json request)
    {
        request["kind"] = "mediaRequest";
        request["sessionId"] = "s1";
        // Only a missing id is filled in, so a test can pass an explicit null and see it come
        // back.
        if (!request.contains("requestId"))
            request["requestId"] = 7;
        peer->send(core::to_text(request) + "\n");
        auto line = peer->read_line();
        if (!line)
            return json("no answer");
        return json::parse(*line);
    }

    json error_of(json request)
    {
        auto response = ask(std::move(request));
        EXPECT_EQ(response["kind"], "mediaResponse");
        EXPECT_EQ(response["ok"], false);
        return response["error"];
    }

    // Members are destroyed in reverse order: the peer disconnects first, then the bridge stops
    // its threads, and the platform they talk to goes last.
    FakeHttpServer platform;
    RunningBridge bridge;
    std::optional<Peer> peer;
};

TEST_F(MediaRelay, ListSendsTheExactQueryAndPassesTheReplyOn)
{
    platform.route("GET", "/api/v1/content-media",
        [](FakeRequest const&) { return FakeResponse::json(200, R"({"items":[{"id":"m1"}],"total":1})"); });
    struct Case {
        char const* name;
        json request;
        std::string target;
    };
    // The search text is cut to 200 characters, not bytes: each of these takes three bytes in
    // UTF-8 and so nine characters when percent-encoded, 1,800 in all.
    std::string chinese;
    for (int i = 0; i < 300; ++i)
        chinese += "图";
    std::string encoded_200;
    for (int i = 0; i < 200; ++i)
        encoded_200 += "%E5%9B%BE";
    // Unusable values are replaced, not refused: a negative, fractional or text offset becomes 0,
    // one above a million becomes 1,000,000, and a kind that is not text becomes empty.
    Case const cases[] = {
        { "all members", { { "search", "a b&c=d/é" }, { "mediaKind", "image" }, { "offset", 5 } },
            "/api/v1/content-media?search=a+b%26c%3Dd%2F%C3%A9&kind=image&offset=5&limit=24" },
        { "nothing given", json::object(), "/api/v1/content-media?search=&kind=&offset=0&limit=24" },
        { "negative offset", { { "offset", -5 } }, "/api/v1/content-media?search=&kind=&offset=0&limit=24" },
        { "fractional offset", { { "offset", 2.5 } }, "/api/v1/content-media?search=&kind=&offset=0&limit=24" },
        { "text offset", { { "offset", "10" } }, "/api/v1/content-media?search=&kind=&offset=0&limit=24" },
        { "huge offset", { { "offset", 5'000'000 } }, "/api/v1/content-media?search=&kind=&offset=1000000&limit=24" },
        { "numeric kind", { { "mediaKind", 3 } }, "/api/v1/content-media?search=&kind=&offset=0&limit=24" },
        { "300 characters", { { "search", chinese } },
            "/api/v1/content-media?search=" + encoded_200 + "&kind=&offset=0&limit=24" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Lets the count of one below speak for this case alone.
        platform.clear_requests();
        json request = c.request;
        request["operation"] = "list";
        auto response = ask(request);
        EXPECT_EQ(response,
            json::parse(
                R"({"data":{"items":[{"id":"m1"}],"total":1},"kind":"mediaResponse","ok":true,"requestId":7})"));
        auto requests = platform.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].target, c.target);
        EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok en");
    }
}

TEST_F(MediaRelay, RefusalsAndPlatformFailuresBecomeTheirTexts)
{
    // A UUID in braces and capitals is accepted and passed on as given, with only the braces
    // percent-encoded; the route below therefore matches the encoded text.
    std::string const id = "{0F0E0D0C-0B0A-4908-8706-050403020100}";
    platform.route("GET", "/api/v1/content-media/*", [](FakeRequest const& request) {
        auto const& which = request.captures.at(0);
        if (which == "%7B0F0E0D0C-0B0A-4908-8706-050403020100%7D")
            return FakeResponse::json(200, R"({"url":"x"})");
        // The body is far over the size limit, yet the expected error is the one for an expired
        // sign-in: the status decides before the size does.
        if (which == "11111111-1111-4111-8111-111111111111")
            return FakeResponse::json(401, std::string(2'000'000, 'e'));
        if (which == "22222222-2222-4222-8222-222222222222") {
            // The target of the redirect has a route of its own, so a client that followed it
            // would succeed and leave a recorded request, which the check after the cases looks
            // for.
            FakeResponse moved { .status = 302, .headers = { { "Location", "/elsewhere" } } };
            return moved;
        }
        if (which == "33333333-3333-4333-8333-333333333333")
            return FakeResponse { .status = 204 };
        // With its two quotes this body is exactly 800,000 bytes and is still accepted; the next
        // one has one more and is refused.
        if (which == "44444444-4444-4444-8444-444444444444")
            return FakeResponse::json(200, "\"" + std::string(799'998, 'x') + "\"");
        if (which == "55555555-5555-4555-8555-555555555555")
            return FakeResponse::json(200, "\"" + std::string(799'999, 'x') + "\"");
        if (which == "66666666-6666-4666-8666-666666666666")
            return FakeResponse::json(200, "<html>");
        // Answers after three seconds, well beyond the fixture's timeout of one.
        if (which == "77777777-7777-4777-8777-777777777777")
            return FakeResponse { .status = 200, .body = "{}", .delay = 3'000ms };
        // Reached by ids not listed above, such as the one made of eights.
        return FakeResponse::json(500, "{}");
    });
    platform.route("GET", "/elsewhere", [](FakeRequest const&) { return FakeResponse::json(200, "{}"); });

    auto access = [&](std::string media_id) {
        return json { { "operation", "access" }, { "mediaId", std::move(media_id) } };
    };
    auto accepted = ask(access(id));
    EXPECT_EQ(accepted["ok"], true);
    EXPECT_EQ(accepted["data"], json({ { "url", "x" } }));
    auto exact = ask(access("44444444-4444-4444-8444-444444444444"));
    EXPECT_EQ(exact["ok"], true) << exact["error"];

    struct Case {
        char const* name;
        json request;
        std::string error;
    };
    Case const cases[] = {
        { "unknown operation", { { "operation", "delete" } }, "不支持的素材操作" },
        { "no operation", json::object(), "不支持的素材操作" },
        { "kind in capitals", { { "operation", "list" }, { "mediaKind", "IMAGE" } }, "无效的素材类型" },
        { "no media id", { { "operation", "access" } }, "缺少素材 ID" },
        { "media id not a UUID", access("../../admin"), "无效的素材 ID" },
        { "URN prefix in capitals", access("URN:UUID:0f0e0d0c-0b0a-4908-8706-050403020100"), "无效的素材 ID" },
        { "401 with a large body", access("11111111-1111-4111-8111-111111111111"),
            "平台登录已过期，请回到 VellumKite 登录并重新打开浏览器" },
        { "302 never followed", access("22222222-2222-4222-8222-222222222222"), "无法访问当前团队素材（302）" },
        { "204 without a body", access("33333333-3333-4333-8333-333333333333"), "素材响应无效" },
        { "800,001 bytes", access("55555555-5555-4555-8555-555555555555"), "素材响应过大" },
        { "not JSON", access("66666666-6666-4666-8666-666666666666"), "素材响应无效" },
        { "500", access("88888888-8888-4888-8888-888888888888"), "无法访问当前团队素材（500）" },
        // Last: the fake server answers one request at a time.
        { "a stall", access("77777777-7777-4777-8777-777777777777"), "素材服务连接失败，请重试" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(c.request), c.error);
    }
    for (auto const& request : platform.requests())
        EXPECT_NE(request.target, "/elsewhere");

    // Without a "requestId" the answer carries null; after clearing, the sign-in text.
    bridge.run(clear_media_session(*bridge, "s1"));
    auto cleared = ask(json { { "operation", "list" }, { "requestId", nullptr } });
    EXPECT_EQ(cleared,
        json::parse(
            R"({"error":"请从已登录的 VellumKite 客户端重新打开浏览器","kind":"mediaResponse","ok":false,"requestId":null})"));
}

TEST(MediaRelayLimits, TheThirtyThirdRequestInFlightIsBusy)
{
    // Takes the place of a platform that gives no reply, so requests stay in flight until the
    // bridge's 200 ms timeout ends them.
    vk::test::SilentServer platform;
    RunningBridge bridge(BridgeOptions { .media_timeout = 200ms });
    ASSERT_TRUE(configure_media_session(*bridge, "s1", platform.base_url(), "t"));
    auto peer = bridge.pair("s1");
    std::string lines;
    for (int id = 1; id <= 33; ++id)
        lines += core::to_text(json {
                     { "kind", "mediaRequest" }, { "sessionId", "s1" }, { "requestId", id }, { "operation", "list" } })
            + "\n";
    // All 33 go out together, so the last arrives while the first 32 are still waiting.
    peer.send(lines);
    auto first = peer.read_line();
    ASSERT_TRUE(first);
    // The refusal needs no platform and so overtakes the others, which are answered only when they
    // time out.
    EXPECT_EQ(*first, R"({"error":"素材请求繁忙，请重试","kind":"mediaResponse","ok":false,"requestId":33})");
    // The timeouts may be answered in any order. Thirty-two lines giving thirty-two different ids
    // prove that each request was answered once.
    std::set<int> answered;
    for (int i = 0; i < 32; ++i) {
        auto line = peer.read_line();
        ASSERT_TRUE(line);
        auto answer = json::parse(*line);
        EXPECT_EQ(answer["error"], "素材服务连接失败，请重试");
        answered.insert(answer["requestId"].get<int>());
    }
    EXPECT_EQ(answered.size(), 32u);
    EXPECT_FALSE(answered.contains(33));
}

} // namespace
} // namespace vk::bridge::test
