/*
 * Runs the HTTP client against a fake server living in the same process. A typical test registers
 * routes, fills a Request, calls send and inspects the reply or the error, sometimes together with
 * the server's log of what arrived. Failures come back as values with a kind and a message, and
 * the message prefixes checked here tell apart a failed request, an aborted transfer and a body
 * that broke off. The timeout and cancellation tests rely on real delays, so their limits must
 * stay well below the delay of the route they call.
 */
#include <vk/core/async_runtime.hpp>
#include <vk/core/files.hpp>
#include <vk/core/http_client.hpp>
#include <vk/test/fake_platform.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <stop_token>
#include <thread>

namespace {

using namespace vk;
using namespace std::chrono_literals;
using test::FakeResponse;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(HttpClient, ReadsAReplyAndSendsExactlyTheGivenHeadersAndBody)
{
    test::FakeHttpServer server;
    // The star captures "42" without the query, and the handler returns it in X-Echo so the client
    // side can check it.
    server.route("PUT", "/things/*", [](test::FakeRequest const& request) {
        return FakeResponse { .status = 201, .headers = { { "X-Echo", request.captures.at(0) } }, .body = "made" };
    });
    core::http::Request request;
    request.method = "PUT";
    request.url = server.base_url() + "/things/42?x=1";
    // libcurl reads a header line with nothing after the colon as a request to drop that header,
    // so an empty value needs separate handling to reach the peer.
    request.headers = { { "X-Empty", "" }, { "X-Token", "t" } };
    // The explicit length counts 5 bytes, the NUL and 8 more, 14 in all. Without it the string
    // would stop at the NUL.
    request.body = std::string("bytes\0with nul", 14);
    auto reply = core::http::send(request);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, 201);
    EXPECT_EQ(reply->body, "made");
    // Looked up in lower case although the server sent "X-Echo": header names match regardless of
    // case.
    EXPECT_EQ(reply->header("x-echo"), "42");

    auto log = server.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].target, "/things/42?x=1");
    EXPECT_EQ(log[0].body, std::string("bytes\0with nul", 14));
    // An empty string means the header arrived without a value; a missing header would give
    // nullopt, as in the checks that follow.
    EXPECT_EQ(log[0].header("X-Empty"), "");
    // libcurl's own defaults for a memory body would change what a pre-signed upload is checked against.
    EXPECT_EQ(log[0].header("Content-Type"), std::nullopt);
    EXPECT_EQ(log[0].header("Expect"), std::nullopt);
}

TEST(HttpClient, RefusesHeaderInjectionBeforeSending)
{
    test::FakeHttpServer server;
    struct Case {
        char const* name;
        core::http::Header header;
    };
    // CR, LF or NUL in a value, or a colon in a name, could end the header early or turn it into
    // another one. The NUL row gives its length, 12, so that the byte survives into the string.
    Case const cases[] = {
        { "LF in value", { "Authorization", "Bearer abc\nX-Evil: 1" } },
        { "CR in value", { "Authorization", "Bearer abc\rX" } },
        { "NUL in value", { "Authorization", std::string("Bearer abc\0x", 12) } },
        { "colon in name", { "X-A: b", "c" } },
        { "empty name", { "", "c" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        core::http::Request request;
        request.url = server.base_url() + "/";
        request.headers = { c.header };
        auto reply = core::http::send(request);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().kind, core::ErrorKind::InvalidInput);
        // The first three rows carry "abc" as part of a credential, and the error must not repeat
        // it.
        EXPECT_THAT(reply.error().message, Not(HasSubstr("abc")));
    }
    // One server serves all the rows, so an empty log proves that none of them got as far as
    // sending a request.
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, StopsAtTheBodyCap)
{
    test::FakeHttpServer server;
    server.route("GET", "/big", [](auto const&) { return FakeResponse { .body = std::string(5000, 'x') }; });
    core::http::Request request;
    request.url = server.base_url() + "/big";
    // The cap is inclusive: a body of 5000 bytes fails at 4999 and passes at 5000.
    request.max_response_bytes = 4999;
    auto reply = core::http::send(request);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, core::ErrorKind::TooLarge);

    request.max_response_bytes = 5000;
    reply = core::http::send(request);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->body.size(), 5000u);
}

TEST(HttpClient, ACallbackThatThrowsEndsTheTransferWithAnError)
{
    // Before, the exception unwound through libcurl's C frames and ended the process.
    test::FakeHttpServer server;
    server.route("GET", "/body", [](auto const&) { return FakeResponse { .body = "bytes" }; });
    struct Case {
        char const* name;
        // A plain function pointer suffices because the lambdas in the table capture nothing.
        void (*arm)(core::http::Request&);
    };
    Case const cases[] = {
        { "head",
            [](core::http::Request& r) {
                // One row throws from the head callback and the other from the body sink. They use
                // different exception types, so catching just std::runtime_error would not be
                // enough.
                r.on_head = [](core::http::ResponseHead const&) -> core::Result<void> {
                    throw std::runtime_error("head broke");
                };
            } },
        { "sink",
            [](core::http::Request& r) {
                r.response_sink = [](std::string_view) -> core::Result<void> { throw std::bad_alloc(); };
            } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        core::http::Request request;
        request.url = server.base_url() + "/body";
        c.arm(request);
        auto reply = core::http::send(request);
        ASSERT_FALSE(reply);
        // The shared prefix shows that the exception was turned into an ordinary error result,
        // whichever callback threw it.
        EXPECT_THAT(reply.error().message, HasSubstr("HTTP transfer aborted: "));
    }
}

TEST(HttpClient, TimesOutOnASlowPeer)
{
    test::FakeHttpServer server;
    server.route("GET", "/slow", [](auto const&) { return FakeResponse { .body = "late", .delay = 5s }; });
    core::http::Request request;
    request.url = server.base_url() + "/slow";
    // Far below the route's 5 s delay, so the client gives up long before an answer could arrive.
    request.timeout = 300ms;
    auto reply = core::http::send(request);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, core::ErrorKind::Timeout);
    EXPECT_THAT(reply.error().message, HasSubstr("HTTP request failed: "));
}

TEST(HttpClient, ReportsABodyThatBreaksOffAfterTheHead)
{
    test::FakeHttpServer server;
    // The body is 1000 bytes long, but the connection closes after 10 of them.
    server.route("GET", "/cut",
        [](auto const&) { return FakeResponse { .body = std::string(1000, 'x'), .close_after_body_bytes = 10 }; });
    // Starts at 0, so the 200 checked later can only come from the callback.
    int status = 0;
    core::http::Request request;
    request.url = server.base_url() + "/cut";
    request.on_head = [&](core::http::ResponseHead const& head) -> core::Result<void> {
        status = head.status;
        return {};
    };
    auto reply = core::http::send(request);
    ASSERT_FALSE(reply);
    // The head reached the callback although send as a whole failed, so a caller may already have
    // acted on a good status when the error comes.
    EXPECT_EQ(status, 200);
    EXPECT_THAT(reply.error().message, HasSubstr("error reading response body: "));
}

TEST(HttpClient, FollowsRedirectsOnlyWhenAsked)
{
    test::FakeHttpServer server;
    // Captures the server because the Location value needs its base URL.
    server.route("GET", "/from", [&](auto const&) {
        return FakeResponse { .status = 302, .headers = { { "Location", server.base_url() + "/to" } } };
    });
    server.route("GET", "/to", [](auto const&) { return FakeResponse { .body = "arrived" }; });
    core::http::Request request;
    request.url = server.base_url() + "/from";
    auto reply = core::http::send(request);
    ASSERT_TRUE(reply) << reply.error().message;
    // By default a redirect is a normal reply handed to the caller, and the log shows that no
    // second request went out.
    EXPECT_EQ(reply->status, 302);
    EXPECT_EQ(server.requests().size(), 1u);

    // One hop is all this chain needs, from "/from" to "/to".
    request.max_redirects = 1;
    reply = core::http::send(request);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "arrived");
}

TEST(HttpClient, TrustsATestCaOnlyWhenGiven)
{
    auto const& certificates = test::shared_test_certificates();
    test::FakeHttpServer server(test::Transport::Tls, &certificates);
    server.route("GET", "/", [](auto const&) { return FakeResponse { .body = "secure" }; });
    core::http::Request request;
    request.url = server.base_url() + "/";
    // Without the extra CA the certificate has no known issuer, so the request fails before any
    // reply is read.
    auto refused = core::http::send(request);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message, HasSubstr("HTTP request failed: "));

    auto pem = core::read_file(certificates.ca_file, 1 << 20);
    ASSERT_TRUE(pem);
    request.extra_ca_pem = *pem;
    auto reply = core::http::send(request);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->body, "secure");

    // The host name is checked too: the certificate names 127.0.0.1 and localhost, not this.
    request.url = "https://127.0.0.2:" + std::to_string(server.port()) + "/";
    // The request still carries the CA from above, so an unknown issuer cannot be the reason for
    // this failure.
    EXPECT_FALSE(core::http::send(request));
}

TEST(HttpClient, ErrorTextsHideTheQueryAndHeaderValues)
{
    std::uint16_t closed_port = 0;
    {
        // Lives just long enough to yield a port number. Once the block ends the server is gone,
        // and the request below has no peer to answer it.
        test::FakeHttpServer gone;
        closed_port = gone.port();
    }
    core::http::Request request;
    request.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/o?X-Signature=presignedsecret";
    request.headers = { { "Authorization", "Bearer tokensecret" } };
    auto reply = core::http::send(request);
    ASSERT_FALSE(reply);
    EXPECT_THAT(reply.error().message, HasSubstr("HTTP request failed: "));
    // Queries of pre-signed URLs and Authorization values grant access by themselves, so they must
    // not reach a message that may end up in a log.
    EXPECT_THAT(reply.error().message, Not(HasSubstr("presignedsecret")));
    EXPECT_THAT(reply.error().message, Not(HasSubstr("tokensecret")));
}

// A source that offers more bytes than declared (a file that grows) or fewer (one that shrinks).
core::http::BodySource counting_source(std::size_t available, std::size_t& largest_ask)
{
    // The count of bytes given is kept inside the closure, so a source can be read through once.
    // largest_ask is held by reference and must outlive the source.
    return [available, &largest_ask, given = std::size_t { 0 }](
               std::span<char> buffer) mutable -> core::Result<std::size_t> {
        largest_ask = std::max(largest_ask, buffer.size());
        // With 3000 available and a buffer of 4096, the first call gives 3000 and the next gives
        // 0, which marks the end.
        std::size_t const n = std::min(buffer.size(), available - given);
        std::fill_n(buffer.data(), n, 'a');
        given += n;
        return n;
    };
}

TEST(HttpClient, SendsAFormFileOfExactlyItsDeclaredSize)
{
    test::FakeHttpServer server;
    server.route("POST", "/media", [](auto const&) { return FakeResponse { .status = 201, .body = "{}" }; });
    std::size_t largest_ask = 0;
    core::http::Request request;
    request.method = "POST";
    request.url = server.base_url() + "/media";
    // The source could deliver 20,000 bytes while the part declares 10,000, like a file that grows
    // during the upload.
    request.form_file = core::http::FormFilePart { .name = "file",
        .file_name = "clip.mp4",
        .content_type = "video/mp4",
        .source = counting_source(20'000, largest_ask),
        .size = 10'000 };
    auto reply = core::http::send(request);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, 201);
    // The client must read in pieces of at most 4096 bytes, so a large file is not pulled into
    // memory at once.
    EXPECT_LE(largest_ask, 4096u);
    auto const log = server.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_THAT(log[0].header("Content-Type").value_or(""), HasSubstr("multipart/form-data; boundary="));
    // The boundary has to follow directly after 10,000 bytes, which proves that the surplus was
    // left out.
    EXPECT_THAT(log[0].body,
        HasSubstr("name=\"file\"; filename=\"clip.mp4\"\r\nContent-Type: video/mp4\r\n\r\n" + std::string(10'000, 'a')
            + "\r\n--"));

    // A source that ends early fails the transfer instead of leaving the peer waiting.
    request.form_file->source = counting_source(3'000, largest_ask);
    // The declared size is still 10,000, but the new source ends at 3000. It replaces the first
    // one, which is already partly used up.
    reply = core::http::send(request);
    ASSERT_FALSE(reply);
    EXPECT_THAT(reply.error().message, HasSubstr("ended before its declared size"));
}

TEST(HttpClient, AStopRequestEndsATransferThatWaitsOnThePeer)
{
    test::FakeHttpServer server;
    server.route("GET", "/slow", [](auto const&) { return FakeResponse { .body = "late", .delay = 10s }; });
    std::stop_source stop;
    core::http::Request request;
    request.url = server.base_url() + "/slow";
    request.stop = stop.get_token();
    // send blocks this thread, so the stop has to come from another one. The pause lets the
    // transfer reach the point where it waits on the server.
    std::thread stopper([&] {
        std::this_thread::sleep_for(200ms);
        stop.request_stop();
    });
    auto const started = std::chrono::steady_clock::now();
    auto reply = core::http::send(request);
    auto const took = std::chrono::steady_clock::now() - started;
    // Joined before the first ASSERT: a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the process.
    stopper.join();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, core::ErrorKind::Cancelled);
    // The server would answer after 10 s, so finishing under 5 s shows that the stop, not the
    // reply, ended the wait.
    EXPECT_LT(took, 5s);

    // Without a stop the same stoppable path delivers the reply.
    server.route("GET", "/quick", [](auto const&) { return FakeResponse { .body = "here" }; });
    // Its token can be stopped but never is, which is different from the default token of a
    // request that sets none.
    std::stop_source idle;
    request.url = server.base_url() + "/quick";
    request.stop = idle.get_token();
    reply = core::http::send(request);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->body, "here");
}

// Leaving the program stops the Runtime; a transfer on its blocking pool must not hold the join
// for as long as the server keeps quiet.
TEST(HttpClient, StoppingTheRuntimeEndsATransferOnItsBlockingPool)
{
    test::FakeHttpServer server;
    server.route("GET", "/slow", [](auto const&) { return FakeResponse { .body = "late", .delay = 30s }; });
    core::http::Request request;
    request.url = server.base_url() + "/slow";
    // Declared, like the request, before the runtime and so destroyed after it; the task on the
    // pool refers to both.
    std::promise<core::Result<core::http::Response>> answered;
    core::Runtime runtime { 1, 1 };
    // No stop token is set on the request, so the cancellation has to come from the runtime whose
    // pool runs the task.
    asio::post(runtime.blocking_pool(), [&] { answered.set_value(core::http::send(request)); });
    auto outcome = answered.get_future();
    EXPECT_EQ(outcome.wait_for(500ms), std::future_status::timeout); // the transfer waits on the peer
    runtime.stop();
    // The join gets 5 s against a reply delayed by 30 s, so it succeeds only if stopping the
    // runtime interrupts the transfer.
    EXPECT_TRUE(runtime.join_for(5s));
    // Checked before get, which would otherwise block until the promise is fulfilled.
    ASSERT_EQ(outcome.wait_for(0s), std::future_status::ready);
    auto reply = outcome.get();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, core::ErrorKind::Cancelled);
    EXPECT_FALSE(core::blocking_stop().stop_possible()); // this thread belongs to no Runtime
}

TEST(HttpClient, ChecksPemCertificates)
{
    auto pem = core::read_file(test::shared_test_certificates().ca_file, 1 << 20);
    ASSERT_TRUE(pem);
    EXPECT_TRUE(core::http::check_pem_certificates(*pem));
    EXPECT_FALSE(core::http::check_pem_certificates(""));
    EXPECT_FALSE(core::http::check_pem_certificates("not a certificate"));
    // Correct BEGIN and END markers are not enough; the content between them must parse as a
    // certificate too.
    EXPECT_FALSE(core::http::check_pem_certificates("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"));
}

TEST(HttpClient, ParsesTheUrlPartsCallersCheck)
{
    auto parts = core::http::parse_url("HTTPS://user:pw@Example.com:8443/a?b=c");
    ASSERT_TRUE(parts) << parts.error().message;
    // The scheme comes back in lower case, so callers can compare it with "https" directly.
    EXPECT_EQ(parts->scheme, "https");
    EXPECT_EQ(parts->user, "user");
    EXPECT_EQ(parts->password, "pw");
    // Text without a scheme is refused, not completed with a guessed one.
    EXPECT_FALSE(core::http::parse_url("example.com/api"));
    EXPECT_FALSE(core::http::parse_url(""));
    EXPECT_EQ(core::http::reason_phrase(404), "Not Found");
    // A code without a known phrase gives an empty string, so callers need no separate error path.
    EXPECT_EQ(core::http::reason_phrase(599), "");
}

} // namespace
