/*
 * Runs check_release against the fixture's loopback TLS server and compares the resulting release
 * or error text, and in some tests the requests the server recorded. A test first sets the
 * manifest answer with offer or answer_manifest, then drives the check through run. The order
 * matters, because the route handler returns whatever answer is stored when the request arrives.
 */
#include "update_fixture.hpp"

#include <gmock/gmock.h>

using namespace vk::desktop;
using namespace vk::desktop::test_support;
using ::testing::HasSubstr;
using vk::test::FakeResponse;

class ReleaseCheckTest : public UpdateTest { };

TEST_F(ReleaseCheckTest, SendsOneGetWithTheUpdaterHeadersAndReadsTheRelease)
{
    offer("package bytes");
    auto release = run(check_release(runtime(), settings(), release_id));
    ASSERT_TRUE(release) << release.error();
    EXPECT_EQ(release->version, "0.2.0");
    EXPECT_EQ(release->current_version, "0.1.24");
    EXPECT_EQ(release->download_url, package_url());
    EXPECT_EQ(release->body, "Fixes");

    auto const requests = server.requests();
    // Fatal on purpose, since requests[0] is read next. A count of one also shows that checking
    // does not fetch the package itself.
    ASSERT_EQ(requests.size(), 1u);
    auto const& request = requests[0];
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/api/v1/desktop-updates/manifest?platform=linux-x64&version=0.1.24&osVersion=6.1.0"
                              "&releaseId="
        + std::string(release_id));
    EXPECT_EQ(request.header("Accept"), "application/json");
    EXPECT_EQ(request.header("User-Agent"), updater_user_agent());
    EXPECT_FALSE(request.header("Authorization"));
}

TEST_F(ReleaseCheckTest, MapsAnswersToTheirTexts)
{
    struct Case {
        char const* name;
        FakeResponse response;
        std::string text;
    };
    auto const json = [](char const* body) { return FakeResponse::json(200, body); };
    // Two different answers end as "no release": a bare 204, and a manifest whose version 0.1.24
    // equals the program_version in settings().
    Case const cases[] = {
        { "no release", FakeResponse { 204, {}, {} }, std::string(update_texts::no_release) },
        { "not found", FakeResponse::json(404, "{}"), std::string(update_texts::fetch_failed) },
        { "server error", FakeResponse::json(500, "{}"), std::string(update_texts::fetch_failed) },
        { "same version",
            json(R"({"version":"0.1.24","url":"https://cdn.example/p.tar.gz","signature":"c2ln"})"),
            std::string(update_texts::no_release) },
        { "no signature", json(R"({"version":"0.2.0","url":"https://cdn.example/p.tar.gz"})"),
            "the `signature` field was not set on the updater response" },
        { "no url", json(R"({"version":"0.2.0","signature":"c2ln"})"),
            "the `url` field was not set on the updater response" },
        { "bad date", json(R"({"version":"0.2.0","pub_date":"yesterday","url":"https://a.example/p","signature":"s"})"),
            "invalid value for `pub_date`: " },
        // Reported even though the release is older than the program.
        { "other platforms only",
            json(R"({"version":"0.0.1","platforms":{"windows-x86_64":{"url":"https://a.example/p","signature":"s"}}})"),
            "None of the fallback platforms `[\"linux-x86_64-tgz\", \"linux-x86_64\"]` were found in the response "
            "`platforms` object" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        answer_manifest(c.response);
        auto release = run(check_release(runtime(), settings(), release_id));
        ASSERT_FALSE(release);
        // A substring match, because the `pub_date` entry gives just the start of its message;
        // what follows the colon is left open.
        EXPECT_THAT(release.error(), HasSubstr(c.text));
    }
    // A body that is not JSON fails with the reader's text, not as "no release".
    answer_manifest(FakeResponse { 200, { { "Content-Type", "application/json" } }, "<html>" });
    auto release = run(check_release(runtime(), settings(), release_id));
    ASSERT_FALSE(release);
    EXPECT_NE(release.error(), update_texts::no_release);
    EXPECT_FALSE(release.error().empty());
}

TEST_F(ReleaseCheckTest, RefusesBeforeSendingAnything)
{
    // A valid release is on offer, so the refusals below come from the arguments and not from the
    // fixture's default 204 answer.
    offer("package bytes");
    auto no_key = settings();
    // A key made of whitespace alone counts as no key at all, although the string is not empty.
    no_key.public_key = " \n";
    auto release = run(check_release(runtime(), no_key, release_id));
    ASSERT_FALSE(release);
    EXPECT_EQ(release.error(), update_texts::no_auto_update);

    // The trailing space makes an otherwise accepted id invalid: it is refused, not trimmed.
    release = run(check_release(runtime(), settings(), std::string(release_id) + " "));
    ASSERT_FALSE(release);
    EXPECT_EQ(release.error(), update_texts::bad_release_id);
    // Covers both calls above: neither the missing key nor the bad id led to a request.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(ReleaseCheckTest, DoesNotTrustAServerOutsideTheCaBundle)
{
    offer("package bytes");
    auto untrusted = settings();
    // Without this PEM the client has no reason to accept the test server's certificate, so the
    // failure arises in the TLS connection, before any manifest is read.
    untrusted.extra_ca_pem.reset();
    auto release = run(check_release(runtime(), untrusted, release_id));
    ASSERT_FALSE(release);
    EXPECT_THAT(release.error(), HasSubstr("HTTP request failed"));
}
