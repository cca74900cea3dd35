/*
 * Tests the user-data sync client end to end against an in-process fake platform, plus the strict
 * JSON readers on their own. The usual path is to build a client from a base URL and a token, ask
 * the API for a grant or a download transfer, hand that transfer to the storage call, and then
 * read the fake servers' request logs to see what really went over the wire. The API CA file comes
 * from a process-wide environment variable, so it has to be set before a client is built. Failures
 * are checked by their user-facing text, whose opening words tell a refused input, a network
 * failure and an undecodable reply apart.
 */
#include <vk/core/crypto.hpp>
#include <vk/core/encoding.hpp>
#include <vk/engine/profile_sync/user_data_client.hpp>
#include <vk/test/fake_platform.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace {

using namespace vk;
using engine::UserDataClient;
using test::FakeResponse;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A distinctive value, so that a substring search through storage headers or error texts cannot
// match by accident.
constexpr char const* token = "tok-3f9a-secret";
// Mixes upper and lower case on purpose: the request log is later compared with this exact
// spelling, so a client that normalised the case would fail.
constexpr char const* account = "0a1B2c3D-4e5f-6789-abcd-ef0123456789";

// Must agree with the lease given to the platform in SetUp, because the fake API compares uploads
// and commits with the lease it holds.
engine::SyncCredentials credentials()
{
    return { account, "device-1", 7, "lease-1", "session-1" };
}

// Gives each test its own platform with a lease in place for the account; the certificates are
// shared by the whole program.
class UserDataClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv(engine::api_ca_file_variable, test::shared_test_certificates().ca_file.c_str(), 1);
        // No revision is set here, so an account starts at revision 0 without an archive.
        platform.set_lease(account, test::FakeLease { "lease-1", "session-1", "device-1", 7 });
    }
    void TearDown() override { ::unsetenv(engine::api_ca_file_variable); }

    // An empty base means the fake API's own address. A failed build throws because ASSERT macros
    // need a function returning void and this one returns the client; gtest reports the exception
    // as a failure of the running test.
    UserDataClient client(std::string base = {})
    {
        auto built = engine::user_data_client(base.empty() ? platform.api_base() : base, core::Secret(token));
        if (!built)
            throw std::runtime_error(built.error());
        return std::move(*built);
    }

    // Digest and size are derived from the same bytes that the test later sends. The MD5 stays
    // empty here, and a test that wants storage to check it fills it in afterwards.
    engine::UploadRequest upload_of(std::string const& bytes, std::uint64_t base_revision)
    {
        auto archive = test::FakePlatform::make_archive(bytes);
        return { base_revision, "120.0", "", credentials(), archive.digest, archive.size };
    }

    // Every storage request must come without our bearer token.
    void expect_storage_never_saw_the_token()
    {
        // Looks for the header by name and also searches the value of every header, so a token
        // passed on under another name is caught too.
        for (auto const& request : platform.storage().requests()) {
            EXPECT_EQ(request.header("Authorization"), std::nullopt) << request.target;
            for (auto const& [name, value] : request.headers)
                EXPECT_THAT(value, Not(HasSubstr(token)));
        }
    }

    // The API over TLS with the test CA; storage over plain HTTP (see StorageNeverTrustsTheApiCa).
    test::FakePlatform platform { test::Transport::Tls, test::Transport::Plain, &test::shared_test_certificates(),
        token };
};

// Walks one revision through its whole life: empty account, grant, PUT to storage, commit, and
// download of the same bytes. The order matters, since the commit needs the grant's upload id and
// the request logs are checked by index at the end.
TEST_F(UserDataClientTest, CommitsAndRestoresARevision)
{
    auto const c = client();
    auto current = engine::fetch_current_data(c, account);
    ASSERT_TRUE(current) << current.error();
    EXPECT_EQ(current->revision, 0u);
    EXPECT_FALSE(current->archive);

    std::string const bytes = "profile archive bytes";
    auto upload = upload_of(bytes, 0);
    upload.content_md5 = core::base64_encode(core::md5(bytes).value()); // storage checks it
    // Must be set before the grant is requested, because the grant's transfer is what carries
    // these headers to the client.
    platform.set_upload_headers({ { "x-amz-meta-kind", "profile" } });
    auto grant = engine::request_upload_grant(c, account, upload);
    ASSERT_TRUE(grant) << grant.error();
    // A grant for new contents holds a transfer and no revision; the revision appears with the
    // commit.
    ASSERT_TRUE(grant->transfer);
    EXPECT_FALSE(grant->revision);
    auto put = engine::send_storage_transfer(c, *grant->transfer, "PUT", bytes);
    ASSERT_TRUE(put) << put.error();
    EXPECT_EQ(put->status, 200);
    auto committed = engine::commit_upload(c, account, credentials(), grant->upload_id);
    ASSERT_TRUE(committed) << committed.error();
    EXPECT_EQ(committed->revision, 1u);

    current = engine::fetch_current_data(c, account);
    ASSERT_TRUE(current) << current.error();
    EXPECT_EQ(current->revision, 1u);
    ASSERT_TRUE(current->archive);
    EXPECT_EQ(current->archive->digest, upload.digest);
    EXPECT_EQ(current->archive->format, "tar.gz");

    auto transfer = engine::fetch_download_transfer(c, account, 1);
    ASSERT_TRUE(transfer) << transfer.error();
    std::string received;
    // The body arrives in pieces of unspecified size, so they are appended; returning an empty
    // success result lets the download go on.
    auto get = engine::send_storage_transfer(c, *transfer, "GET", std::nullopt, [&](std::string_view piece) {
        received += piece;
        return core::Result<void> {};
    });
    ASSERT_TRUE(get) << get.error();
    EXPECT_EQ(received, bytes);

    // The platform saw the token on every request, storage never; bodies are compact, keys sorted.
    auto const api_log = platform.api().requests();
    // The five are, in order: current data, upload grant, commit, current data again, download
    // URL. The indexes below rely on this order.
    ASSERT_EQ(api_log.size(), 5u);
    for (auto const& request : api_log)
        EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + token);
    EXPECT_EQ(api_log[1].header("Content-Type"), "application/json");
    // The body is compared as a whole string, so key order and the absence of spaces count as well
    // as the values. The size is the byte length of "profile archive bytes": 7 + 1 + 7 + 1 + 5 =
    // 21.
    EXPECT_EQ(api_log[1].body,
        R"({"baseRevision":0,"browserVersion":"120.0","contentMd5":")" + upload.content_md5
            + R"(",)"
              R"("credentials":{"accountId":")"
            + std::string(account)
            + R"(","deviceId":"device-1","fencingToken":7,"leaseId":"lease-1","sessionId":"session-1"},)"
              R"("digest":")"
            + upload.digest + R"(","size":21})");
    EXPECT_EQ(api_log[2].body,
        R"({"credentials":{"accountId":")" + std::string(account)
            + R"(","deviceId":"device-1","fencingToken":7,"leaseId":"lease-1",)"
              R"("sessionId":"session-1"},"uploadId":")"
            + grant->upload_id + R"("})");
    EXPECT_EQ(api_log[4].target, "/api/v1/accounts/" + std::string(account) + "/user-data/download-url?revision=1");
    auto const storage_log = platform.storage().requests();
    // One PUT and one GET; the grant and the commit themselves never touch storage.
    ASSERT_EQ(storage_log.size(), 2u);
    EXPECT_EQ(storage_log[0].header("x-amz-meta-kind"), "profile");
    // The MD5 went to the API in the grant request and comes back as a transfer header, which the
    // client must pass on unchanged.
    EXPECT_EQ(storage_log[0].header("Content-MD5"), upload.content_md5);
    expect_storage_never_saw_the_token();
}

// When the account's current archive has the same digest, there is nothing to upload: the grant
// names the existing revision 6 and leaves out the transfer, so a caller must look at which of the
// two is present.
TEST_F(UserDataClientTest, GrantForContentsAlreadyHeldCarriesTheRevision)
{
    platform.set_revision(account, 6, test::FakePlatform::make_archive("same"));
    auto grant = engine::request_upload_grant(client(), account, upload_of("same", 6));
    ASSERT_TRUE(grant) << grant.error();
    EXPECT_EQ(grant->revision, 6u);
    EXPECT_FALSE(grant->transfer);
}

TEST_F(UserDataClientTest, BuildRefusesBadPlatformAccess)
{
    struct Case {
        char const* name;
        std::string base;
        std::string token;
        char const* text;
    };
    // The first case has a good address and an empty token, the others a good token and a bad
    // address, so the expected text shows which check refused.
    Case const cases[] = {
        { "empty token", "https://example.com/api/v1", "", "请先登录，再同步浏览器数据" },
        { "ftp scheme", "ftp://example.com/api/v1", "t", "浏览器数据服务地址无效" },
        { "relative", "example.com/api/v1", "t", "浏览器数据服务地址无效" },
        { "empty", "", "t", "浏览器数据服务地址无效" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto built = engine::user_data_client(c.base, core::Secret(c.token));
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error(), c.text);
    }
    // The scheme is matched without regard to case, and a token of one space does not count as
    // empty.
    auto capitals = engine::user_data_client("HTTPS://example.com/api/v1", core::Secret(" "));
    ASSERT_TRUE(capitals) << capitals.error();
}

// The base is normalised once, when the client is built, so URLs made from either spelling are
// identical and contain no doubled slash before "accounts".
TEST_F(UserDataClientTest, TrailingSlashesOfTheBaseAreAllRemoved)
{
    auto const plain = client("https://example.com/api/v1");
    auto const slashed = client("https://example.com/api/v1///");
    EXPECT_EQ(slashed.base(), "https://example.com/api/v1");
    EXPECT_EQ(engine::user_data_url(slashed, "ab-12", "current"), engine::user_data_url(plain, "ab-12", "current"));
    EXPECT_EQ(engine::user_data_url(plain, "ab-12", "commit").value(),
        "https://example.com/api/v1/accounts/ab-12/user-data/commit");
}

TEST_F(UserDataClientTest, AccountIdsAreHexDigitsAndHyphens)
{
    auto const c = client();
    EXPECT_TRUE(engine::user_data_url(c, "aBcD-0129-EF", "current"));
    // Besides the empty id, these cover characters that would change the URL's structure ("/",
    // "?", ".."), a non-ASCII letter, and "g", the first letter past the hex range.
    for (std::string id : { "", "ab_cd", "ab/cd", "abcé", "abcg", "ab cd", "..", "ab?cd" }) {
        SCOPED_TRACE(id);
        auto url = engine::user_data_url(c, id, "current");
        ASSERT_FALSE(url);
        EXPECT_EQ(url.error(), "账号 ID 无效");
    }
    // The request function applies the same check and gives up before connecting, which the empty
    // API log confirms.
    EXPECT_EQ(engine::fetch_current_data(c, "not/hex").error(), "账号 ID 无效");
    EXPECT_TRUE(platform.api().requests().empty());
}

TEST_F(UserDataClientTest, CaFileMustBeReadableAndACertificate)
{
    auto const folder = test::shared_test_certificates().folder;
    // The temporary stream is closed at the end of this statement, so the contents are on disk
    // before the client reads the file.
    std::ofstream(folder / "junk.pem") << "not a certificate\n";
    struct Case {
        char const* name;
        std::string file;
        char const* text;
    };
    // A folder counts as unreadable, with the same text as a missing file; a file that can be read
    // but holds no certificate gets its own text.
    Case const cases[] = {
        { "missing", (folder / "missing.pem").string(), "cannot read control-plane CA file" },
        { "a folder", folder.string(), "cannot read control-plane CA file" },
        { "junk", (folder / "junk.pem").string(), "invalid control-plane CA certificate" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ::setenv(engine::api_ca_file_variable, c.file.c_str(), 1);
        // The CA file is read while the client is built, so a bad one shows up here and not at the
        // first request.
        auto built = engine::user_data_client(platform.api_base(), core::Secret(token));
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error(), c.text);
    }
    EXPECT_TRUE(platform.api().requests().empty());

    // Without the variable, the test CA is not trusted and the API cannot be reached.
    ::unsetenv(engine::api_ca_file_variable);
    // Building works without the variable; it is the request that fails, during the TLS handshake,
    // and so it carries the network-failure text.
    auto current = engine::fetch_current_data(client(), account);
    ASSERT_FALSE(current);
    EXPECT_THAT(current.error(), StartsWith("浏览器数据网络请求失败："));
}

TEST_F(UserDataClientTest, RefusalsCarryTheServerMessageAndTheStatus)
{
    struct Case {
        char const* name;
        FakeResponse reply;
        std::string text;
    };
    // Points at the same fake API, so a client that followed the redirect would leave a second
    // entry in its request log.
    std::string const elsewhere = platform.api_base() + "/elsewhere";
    // The text is the server's "message" when that is a string in a JSON object, else a general
    // refusal, followed by status code and reason. So 409 with a message gives "租约已失效（409
    // Conflict）", while the numeric message 7 falls back to the general text. In the last case the
    // connection closes after 3 of the body's 15 bytes: the message is lost, but the status is
    // still reported.
    Case const cases[] = {
        { "redirect not followed", FakeResponse { .status = 302, .headers = { { "Location", elsewhere } } },
            "浏览器数据服务拒绝请求（302 Found）" },
        { "message string", FakeResponse::json(409, R"({"message":"租约已失效"})"), "租约已失效（409 Conflict）" },
        { "numeric message", FakeResponse::json(500, R"({"message":7})"),
            "浏览器数据服务拒绝请求（500 Internal Server Error）" },
        { "no body, unknown code", FakeResponse { .status = 599 },
            "浏览器数据服务拒绝请求（599 <unknown status code>）" },
        { "not JSON", FakeResponse { .status = 404, .body = "<html>" }, "浏览器数据服务拒绝请求（404 Not Found）" },
        { "array body", FakeResponse::json(400, R"(["message"])"), "浏览器数据服务拒绝请求（400 Bad Request）" },
        { "body broken off", FakeResponse { .status = 503, .body = R"({"message":"x"})", .close_after_body_bytes = 3 },
            "浏览器数据服务拒绝请求（503 Service Unavailable）" },
    };
    auto const c = client();
    for (auto const& each : cases) {
        SCOPED_TRACE(each.name);
        // Each pass routes the same pattern again, and the latest route wins. The handler holds a
        // reference to the loop's case, which is valid because it is called during this pass.
        platform.api().route("GET", "/api/v1/accounts/*/user-data/current", [&](auto const&) { return each.reply; });
        // Empties the log so that the count below covers this case alone.
        platform.api().clear_requests();
        auto current = engine::fetch_current_data(c, account);
        ASSERT_FALSE(current);
        EXPECT_EQ(current.error(), each.text);
        EXPECT_EQ(platform.api().requests().size(), 1u); // the redirect target was never asked
    }
}

// These replies all have status 200, so the fault lies in the body, and the error has to say what
// was wrong with it instead of reporting a refusal.
TEST_F(UserDataClientTest, UndecodableRepliesGiveTheDecodingText)
{
    struct Case {
        char const* name;
        FakeResponse reply;
        char const* fault;
    };
    // The last case closes after 4 of the 14 body bytes. That counts as a fault in reading the
    // body, although the connection broke.
    Case const cases[] = {
        { "negative revision", FakeResponse::json(200, R"({"revision":-1})"), "\"revision\"" },
        { "missing revision", FakeResponse::json(200, R"({"archive":null})"), "\"revision\"" },
        { "repeated revision", FakeResponse::json(200, R"({"revision":1,"revision":2})"), "more than once" },
        { "not JSON", FakeResponse::json(200, "{"), "current data" },
        { "body broken off", FakeResponse { .status = 200, .body = R"({"revision":1})", .close_after_body_bytes = 4 },
            "error reading response body" },
    };
    auto const c = client();
    for (auto const& each : cases) {
        SCOPED_TRACE(each.name);
        platform.api().route("GET", "/api/v1/accounts/*/user-data/current", [&](auto const&) { return each.reply; });
        auto current = engine::fetch_current_data(c, account);
        ASSERT_FALSE(current);
        EXPECT_THAT(current.error(), HasSubstr(each.fault));
        // The network-failure text is kept for requests that got no response head; here the head
        // had arrived.
        EXPECT_THAT(current.error(), Not(StartsWith("浏览器数据网络请求失败")));
    }
}

TEST_F(UserDataClientTest, TokenWithALineBreakIsNeverSent)
{
    // The explicit length 7 keeps the NUL and what follows it; built from the bare literal, the
    // string would end at "abc" and test nothing.
    for (std::string bad : { std::string("abc\r\nX-Evil: 1"), std::string("abc\0def", 7), std::string("abc\n") }) {
        auto built = engine::user_data_client(platform.api_base(), core::Secret(bad));
        // The build accepts such a token; the refusal comes when a request is made with it.
        ASSERT_TRUE(built);
        auto current = engine::fetch_current_data(*built, account);
        ASSERT_FALSE(current);
        EXPECT_THAT(current.error(), StartsWith("浏览器数据网络请求失败："));
        // The error must not quote the header value it rejected, as that would put the token into
        // a message shown to the user.
        EXPECT_THAT(current.error(), Not(HasSubstr("abc")));
    }
    EXPECT_TRUE(platform.api().requests().empty());
}

TEST_F(UserDataClientTest, StorageTransfersAreCheckedBeforeSending)
{
    // A well-formed address of a running server, so the cases that use it can fail only through
    // their header or method.
    std::string const url = platform.storage().base_url() + "/objects/x?X-Signature=presigned-secret";
    struct Case {
        char const* name;
        engine::Transfer transfer;
        char const* text;
    };
    // Header names are matched without regard to case, but the method must equal the expected
    // "PUT" exactly, so "put" is refused. The Content-Length case claims 3 while the body "bytes"
    // has 5.
    Case const cases[] = {
        { "authorization header", { url, "PUT", { { "Authorization", "x" } } }, "存储传输头无效" },
        { "cookie in capitals", { url, "PUT", { { "COOKIE", "a=b" } } }, "存储传输头无效" },
        { "lower-case method", { url, "put", {} }, "存储传输地址无效" },
        { "user in URL", { "http://user@127.0.0.1:1/o", "PUT", {} }, "存储传输地址无效" },
        { "password in URL", { "http://:pw@127.0.0.1:1/o", "PUT", {} }, "存储传输地址无效" },
        { "ftp", { "ftp://127.0.0.1/o", "PUT", {} }, "存储传输地址无效" },
        { "relative", { "/objects/x", "PUT", {} }, "存储传输地址无效" },
        { "content length of another body", { url, "PUT", { { "Content-Length", "3" } } }, "存储传输头无效" },
        { "transfer encoding", { url, "PUT", { { "Transfer-Encoding", "chunked" } } }, "存储传输头无效" },
    };
    auto const c = client();
    for (auto const& each : cases) {
        SCOPED_TRACE(each.name);
        auto sent = engine::send_storage_transfer(c, each.transfer, "PUT", std::string("bytes"));
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error(), each.text);
    }
    // A header value that would smuggle in another header is refused by the HTTP client.
    auto smuggled = engine::send_storage_transfer(
        c, { url, "PUT", { { "x-amz-acl", "private\r\nAuthorization: x" } } }, "PUT", std::string("bytes"));
    ASSERT_FALSE(smuggled);
    // The other opening words show that this value passed the transfer checks and failed when the
    // request itself was made.
    EXPECT_THAT(smuggled.error(), StartsWith("存储直传请求失败："));
    EXPECT_THAT(smuggled.error(), Not(HasSubstr("private")));
    // Covers every transfer in this test: a refusal after sending would have left an entry here.
    EXPECT_TRUE(platform.storage().requests().empty());
}

TEST_F(UserDataClientTest, TheClientFramesTheBodyItself)
{
    auto const c = client();
    std::string const url = platform.storage().base_url() + "/objects/x?X-Signature=s";
    // Shadows the platform's own object route, so this made-up URL is accepted without having been
    // handed out by a grant.
    platform.storage().route("PUT", "/objects/**", [](auto const&) { return FakeResponse { .status = 200 }; });
    // A Content-Length that agrees with the body is left to the client, never sent twice.
    auto sent
        = engine::send_storage_transfer(c, { url, "PUT", { { "content-length", "5" } } }, "PUT", std::string("bytes"));
    ASSERT_TRUE(sent) << sent.error();
    auto const log = platform.storage().requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].body, "bytes");
    // The log keeps headers as a list with repeats, so a length sent once by the client and once
    // from the transfer would count as 2.
    int lengths = 0;
    for (auto const& [name, value] : log[0].headers)
        lengths += (name == "Content-Length" || name == "content-length") ? 1 : 0;
    EXPECT_EQ(lengths, 1);
}

TEST_F(UserDataClientTest, UrlsAreCheckedAndUsedAsABrowserReadsThem)
{
    // "http:/host" is "http://host/" to a browser; the client uses that reading, not its own.
    auto const c = client("https:/example.com/api/v1/");
    // Both repairs show in one value: the missing slash after the scheme is added and the trailing
    // one is dropped.
    EXPECT_EQ(c.base(), "https://example.com/api/v1");
    // Refused for a query in the base, a space in the host, and an IPv6 bracket that is never
    // closed.
    for (auto const* base : { "https://example.com/api?x=1", "https://exa mple.com/api", "http://[::1/api" }) {
        SCOPED_TRACE(base);
        auto built = engine::user_data_client(base, core::Secret(token));
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error(), "浏览器数据服务地址无效");
    }
    std::string const loose = "http:" + platform.storage().base_url().substr(6) + "/objects/x?X-Signature=s";
    platform.storage().route("PUT", "/objects/**", [](auto const&) { return FakeResponse { .status = 200 }; });
    auto sent = engine::send_storage_transfer(client(), { loose, "PUT", {} }, "PUT", std::string("b"));
    EXPECT_TRUE(sent) << sent.error();
}

TEST_F(UserDataClientTest, StorageFailuresNeverShowThePresignedQuery)
{
    auto const c = client();
    // The reply body repeats the signature, so an error text that quoted the storage's answer
    // would reveal it.
    platform.storage().route("PUT", "/objects/**",
        [](auto const&) { return FakeResponse { .status = 403, .body = "presigned-secret denied" }; });
    engine::Transfer transfer { platform.storage().base_url() + "/objects/x?X-Signature=presigned-secret", "PUT", {} };
    auto refused = engine::send_storage_transfer(c, transfer, "PUT", std::string("bytes"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "存储直传失败（403 Forbidden），请重试同步");

    // The inner scope starts a server just to learn a port and stops it again, which leaves an
    // address where a connection should be refused.
    std::uint16_t closed_port = 0;
    {
        test::FakeHttpServer gone;
        closed_port = gone.port();
    }
    transfer.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/o?X-Signature=presigned-secret";
    auto unreachable = engine::send_storage_transfer(c, transfer, "PUT", std::string("bytes"));
    ASSERT_FALSE(unreachable);
    // A storage server that cannot be reached gets different words from one that answered with an
    // error status, as above.
    EXPECT_THAT(unreachable.error(), StartsWith("存储直传请求失败："));
    EXPECT_THAT(unreachable.error(), Not(HasSubstr("presigned-secret")));
    expect_storage_never_saw_the_token();
}

TEST_F(UserDataClientTest, SinkFailureEndsTheDownloadWithItsOwnText)
{
    // 100,000 bytes give the download a real body to deliver, so the sink is called.
    platform.set_revision(account, 2, test::FakePlatform::make_archive(std::string(100000, 'z')));
    auto const c = client();
    auto transfer = engine::fetch_download_transfer(c, account, 2);
    ASSERT_TRUE(transfer) << transfer.error();
    auto got = engine::send_storage_transfer(c, *transfer, "GET", std::nullopt, [](std::string_view) {
        return core::Result<void>(core::fail(core::ErrorKind::TooLarge, "浏览器数据压缩包大小不一致"));
    });
    ASSERT_FALSE(got);
    // Compared for equality: the sink's text comes through with no prefix, so it is not mistaken
    // for a storage or network failure.
    EXPECT_EQ(got.error(), "浏览器数据压缩包大小不一致");
    // The transfer was handed out for GET, so asking to send it as PUT is refused.
    EXPECT_FALSE(engine::send_storage_transfer(c, *transfer, "PUT", std::nullopt));
}

// Stands outside the fixture because it needs storage on TLS, whereas the fixture's storage uses
// plain HTTP.
TEST(UserDataClientStorage, StorageNeverTrustsTheApiCa)
{
    auto const& certificates = test::shared_test_certificates();
    ::setenv(engine::api_ca_file_variable, certificates.ca_file.c_str(), 1);
    // Both listeners present the same certificate, so the difference in outcome comes from how the
    // client treats the two connections.
    test::FakePlatform platform(test::Transport::Tls, test::Transport::Tls, &certificates, token);
    platform.set_revision(account, 1, test::FakePlatform::make_archive("bytes"));
    auto c = engine::user_data_client(platform.api_base(), core::Secret(token));
    ASSERT_TRUE(c) << c.error();
    auto transfer = engine::fetch_download_transfer(*c, account, 1); // the API trusts the test CA
    ::unsetenv(engine::api_ca_file_variable);
    ASSERT_TRUE(transfer) << transfer.error();
    auto got = engine::send_storage_transfer(*c, *transfer, "GET", std::nullopt);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error(), StartsWith("存储直传请求失败："));
    // The handshake fails before any HTTP request is sent, so the presigned URL never reaches the
    // server.
    EXPECT_TRUE(platform.storage().requests().empty());
}

TEST(UserDataWireTypes, ReadsRepliesStrictly)
{
    // Unknown members are skipped even when repeated ("x"), and the "revision" nested inside
    // "other" does not count as a repeat of the outer one. A null archive reads as no archive.
    auto current = engine::read_current_data(R"({"other":[1,{"revision":1}],"archive":null,"revision":3,"x":1,"x":2})");
    ASSERT_TRUE(current) << current.error();
    EXPECT_EQ(current->revision, 3u);
    EXPECT_FALSE(current->archive);

    struct Case {
        char const* name;
        char const* body;
    };
    // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer can hold. The rule
    // against repeated members also applies inside the archive object.
    Case const refused[] = {
        { "revision as text", R"({"revision":"3"})" },
        { "fractional revision", R"({"revision":3.5})" },
        { "revision beyond 64 bits", R"({"revision":18446744073709551616})" },
        { "archive not an object", R"({"revision":3,"archive":"a"})" },
        { "archive without size", R"({"revision":3,"archive":{"format":"tar.gz","digest":"d"}})" },
        { "repeated archive member",
            R"({"revision":3,"archive":{"format":"tar.gz","digest":"d","digest":"e","size":1}})" },
    };
    for (auto const& c : refused) {
        SCOPED_TRACE(c.name);
        auto read = engine::read_current_data(c.body);
        ASSERT_FALSE(read);
        // The shared prefix marks these as decoding errors.
        EXPECT_THAT(read.error(), StartsWith("error decoding response body: "));
    }

    auto grant = engine::read_upload_grant(
        R"({"uploadId":"u","transfer":{"url":"http://s/o","method":"PUT","headers":{"A":"1","A":"2"}},"revision":null})");
    ASSERT_TRUE(grant) << grant.error();
    // Header names are map keys and not fixed members, so a repeat is allowed and the last value
    // wins.
    EXPECT_EQ(grant->transfer->headers.at("A"), "2");
    EXPECT_FALSE(grant->revision);
    EXPECT_FALSE(
        engine::read_upload_grant(R"({"uploadId":"u","transfer":{"url":"u","method":"PUT","headers":{"A":1}}})"));
    // By contrast, "url" is a fixed member of the transfer, and giving it twice is an error.
    EXPECT_FALSE(
        engine::read_upload_grant(R"({"uploadId":"u","transfer":{"url":"u","url":"v","method":"PUT","headers":{}}})"));
    EXPECT_FALSE(engine::read_upload_grant(R"({"transfer":null})"));
    // "headers" is required, even for a transfer that needs none.
    EXPECT_FALSE(engine::read_transfer(R"({"url":"u","method":"GET"})"));
    // 2^64 - 1, the largest revision that fits, must be read exactly; passing through a double
    // would round it.
    EXPECT_EQ(engine::read_commit_result(R"({"revision":18446744073709551615})")->revision, 18446744073709551615u);
    // 1e2 equals 100, but a revision has to be written as a plain integer.
    EXPECT_FALSE(engine::read_commit_result(R"({"revision":1e2})"));
}

} // namespace
