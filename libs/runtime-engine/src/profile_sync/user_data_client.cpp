/*
 * Talks to the user-data service over HTTP and moves archive bytes to or from storage.
 * user_data_client checks the token and base address, loads an optional extra CA and keeps
 * separate HTTP settings for the service and for storage. The service calls follow one path:
 * user_data_url builds the address, send_user_data_request sends it with the bearer token, and a
 * read_ function decodes the body; the first error text goes straight back to the caller.
 * send_storage_transfer stands apart: address, method and headers come from a Transfer, and the
 * token is not added.
 */
#include <vk/engine/profile_sync/user_data_client.hpp>

#include <vk/core/files.hpp>
#include <vk/core/url.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace vk::engine {

namespace {

namespace limits {
inline constexpr std::size_t ca_file_bytes = 1024 * 1024;
// Used twice: it caps the body taken from the service and bounds the JSON parse of a refusal.
inline constexpr std::size_t reply_bytes = 1024 * 1024;
} // namespace limits

namespace text {
inline constexpr std::string_view empty_token = "请先登录，再同步浏览器数据";
inline constexpr std::string_view invalid_base = "浏览器数据服务地址无效";
inline constexpr std::string_view unreadable_ca = "cannot read control-plane CA file";
inline constexpr std::string_view invalid_ca = "invalid control-plane CA certificate";
inline constexpr std::string_view invalid_account = "账号 ID 无效";
inline constexpr std::string_view request_failed = "浏览器数据网络请求失败：";
inline constexpr std::string_view refused = "浏览器数据服务拒绝请求";
inline constexpr std::string_view invalid_transfer_url = "存储传输地址无效";
inline constexpr std::string_view invalid_transfer_header = "存储传输头无效";
inline constexpr std::string_view storage_request_failed = "存储直传请求失败：";
} // namespace text

bool is_success(int status)
{
    // Both ends count, so 204 is a success while 304 is handled as a refusal.
    return status >= 200 && status <= 299;
}

// Folds only ASCII letters and ignores the locale, which suits header names: "Cookie" equals
// "cookie". Texts of different length are unequal.
bool equal_ignoring_case(std::string_view a, std::string_view b)
{
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// Leaves the value type open, so the same helper can end functions that return different
// MessageResult types.
std::unexpected<std::string> fail_text(std::string_view message)
{
    return std::unexpected(std::string(message));
}

// The text of a refused user-data request: the server's own "message" when it sent one as a JSON
// string, the generic refusal otherwise.
std::string refusal_text(int status, std::optional<std::string_view> body)
{
    std::string message(text::refused);
    if (body) {
        // A body that is not JSON, is not an object or has a "message" of another type leaves the
        // generic text in place. The status is appended in either case.
        if (auto parsed = core::parse_json(*body, limits::reply_bytes); parsed && parsed->is_object()) {
            auto found = parsed->find("message");
            if (found != parsed->end() && found->is_string())
                message = found->get_ref<std::string const&>();
        }
    }
    return message + "（" + status_text(status) + "）";
}

core::http::Request base_request(HttpClientSettings const& settings, std::string method, std::string url)
{
    core::http::Request request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.max_redirects = settings.max_redirects;
    // Without a timeout in the settings, the request keeps its own default.
    if (settings.timeout)
        request.timeout = *settings.timeout;
    request.extra_ca_pem = settings.extra_ca_pem;
    return request;
}

} // namespace

std::string status_text(int status)
{
    char code[16];
    // Pads to three digits, so 7 becomes "007". Sixteen bytes hold even the longest 32-bit value,
    // "-2147483648" with its terminator.
    std::snprintf(code, sizeof code, "%03d", status);
    auto reason = core::http::reason_phrase(status);
    return std::string(code) + " " + (reason.empty() ? std::string("<unknown status code>") : std::string(reason));
}

// An unset variable means default settings. Once it is set, an unreadable file or a bad
// certificate is an error and not a reason to go on without the CA.
MessageResult<HttpClientSettings> control_plane_client_builder()
{
    HttpClientSettings settings;
    char const* ca_file = std::getenv(api_ca_file_variable);
    if (!ca_file)
        return settings;
    auto pem = core::read_file(ca_file, limits::ca_file_bytes);
    if (!pem)
        return fail_text(text::unreadable_ca);
    // Checked here so that a bad file is reported when the client is created, before any request
    // is made.
    if (!core::http::check_pem_certificates(*pem))
        return fail_text(text::invalid_ca);
    settings.extra_ca_pem = std::move(*pem);
    return settings;
}

MessageResult<UserDataClient> user_data_client(std::string_view api_base_url, core::Secret auth_token)
{
    if (auth_token.empty())
        return fail_text(text::empty_token);
    // The URL a browser would make of the text is the one checked and the one used: libcurl's own
    // reading differs for texts like "http:/example.com".
    auto parsed = core::parse_url(api_base_url);
    if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https") || parsed->query() || parsed->fragment())
        return fail_text(text::invalid_base);

    auto platform = control_plane_client_builder();
    if (!platform)
        return std::unexpected(platform.error());
    // The builder leaves the timeout alone; it is set here for the service and below for storage.
    platform->timeout = defaults::user_data_request_timeout;

    UserDataClient client;
    // The extra CA goes with the service settings only. The storage settings get the timeout but
    // not the certificate.
    client.m_platform = std::move(*platform);
    client.m_storage.timeout = defaults::user_data_request_timeout;
    std::string_view base = parsed->href();
    while (base.ends_with('/'))
        base.remove_suffix(1);
    client.m_base = std::string(base);
    client.m_token = std::move(auth_token);
    return client;
}

MessageResult<std::string> user_data_url(
    UserDataClient const& client, std::string_view account_id, std::string_view operation)
{
    // The ID goes into the path unescaped. Allowing only hex digits and hyphens keeps out '/', '?'
    // and '%', which could change the address. The empty test is needed because all_of is true for
    // an empty text. The operation is not checked; the callers here pass literals.
    bool const valid = !account_id.empty() && std::ranges::all_of(account_id, [](char c) {
        return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
    if (!valid)
        return fail_text(text::invalid_account);
    return client.base() + "/accounts/" + std::string(account_id) + "/user-data/" + std::string(operation);
}

// Adds the bearer token to whatever URL it is given and does not check that URL, so callers must
// build it with user_data_url. Returns the body of a 2xx reply and an error text for everything
// else.
MessageResult<std::string> send_user_data_request(
    UserDataClient const& client, std::string method, std::string url, std::optional<std::string> json_body)
{
    auto request = base_request(client.m_platform, std::move(method), std::move(url));
    request.headers.push_back({ "Authorization", "Bearer " + client.m_token.expose() });
    if (json_body) {
        request.headers.push_back({ "Content-Type", "application/json" });
        request.body = std::move(json_body);
    }
    request.max_response_bytes = limits::reply_bytes;
    // Filled as soon as the reply head arrives, so that a failed send can still be told apart: no
    // head means the request failed, a 2xx head means the body failed, and another status is a
    // refusal. A 503 whose body breaks off is thus still reported as a 503.
    std::optional<int> status;
    request.on_head = [&status](core::http::ResponseHead const& head) -> core::Result<void> {
        status = head.status;
        return {};
    };

    auto reply = core::http::send(request);
    if (!reply) {
        if (!status)
            return std::unexpected(std::string(text::request_failed) + reply.error().message);
        if (is_success(*status))
            return std::unexpected(std::move(reply.error().message)); // the body could not be read
        return std::unexpected(refusal_text(*status, std::nullopt));
    }
    if (!is_success(reply->status))
        return std::unexpected(refusal_text(reply->status, reply->body));
    return std::move(reply->body);
}

MessageResult<CurrentData> fetch_current_data(UserDataClient const& client, std::string_view account_id)
{
    auto url = user_data_url(client, account_id, "current");
    if (!url)
        return std::unexpected(url.error());
    auto body = send_user_data_request(client, "GET", std::move(*url), std::nullopt);
    if (!body)
        return std::unexpected(body.error());
    return read_current_data(*body);
}

MessageResult<Transfer> fetch_download_transfer(
    UserDataClient const& client, std::string_view account_id, std::uint64_t revision)
{
    auto url = user_data_url(client, account_id, "download-url");
    if (!url)
        return std::unexpected(url.error());
    // The base has no query of its own, so '?' starts it here: revision 7 ends the address in
    // "/download-url?revision=7".
    auto body = send_user_data_request(client, "GET", *url + "?revision=" + std::to_string(revision), std::nullopt);
    if (!body)
        return std::unexpected(body.error());
    return read_transfer(*body);
}

// A successful result may hold no transfer, since that member is optional in the reply; callers
// must test for it.
MessageResult<UploadGrant> request_upload_grant(
    UserDataClient const& client, std::string_view account_id, UploadRequest const& upload)
{
    auto url = user_data_url(client, account_id, "uploads");
    if (!url)
        return std::unexpected(url.error());
    auto body = send_user_data_request(client, "POST", std::move(*url), core::to_text(to_json(upload)));
    if (!body)
        return std::unexpected(body.error());
    return read_upload_grant(*body);
}

MessageResult<CommitResult> commit_upload(UserDataClient const& client, std::string_view account_id,
    SyncCredentials const& credentials, std::string_view upload_id)
{
    auto url = user_data_url(client, account_id, "commit");
    if (!url)
        return std::unexpected(url.error());
    auto body
        = send_user_data_request(client, "POST", std::move(*url), core::to_text(commit_body(credentials, upload_id)));
    if (!body)
        return std::unexpected(body.error());
    return read_commit_result(*body);
}

// Sends the body, if there is one, and passes reply bytes to the sink as they arrive. The result
// carries only the status, so a caller that wants the content must supply a sink.
MessageResult<StorageReply> send_storage_transfer(UserDataClient const& client, Transfer const& transfer,
    std::string_view expected_method, std::optional<std::string> body, core::http::BodySink sink)
{
    auto parsed = core::parse_url(transfer.url);
    // The method must match exactly, including case. A user name or password inside the URL would
    // be credentials too, so such a URL is refused.
    if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https") || !parsed->username().empty()
        || !parsed->password().empty() || transfer.method != expected_method)
        return fail_text(text::invalid_transfer_url);

    // Storage is authorised by the pre-signed URL alone: a transfer that asks for credentials of
    // ours is not one to trust. The body's framing is ours: a Content-Length that differs from the
    // body, or any Transfer-Encoding, would make storage read a different request than we send.
    auto request = base_request(client.storage_settings(), std::string(expected_method), parsed->href());
    // Taken before the body is moved into the request below. A missing body counts as 0.
    std::size_t const body_size = body ? body->size() : 0;
    for (auto const& [name, value] : transfer.headers) {
        if (equal_ignoring_case(name, "cookie") || equal_ignoring_case(name, "authorization")
            || equal_ignoring_case(name, "transfer-encoding"))
            return fail_text(text::invalid_transfer_header);
        if (equal_ignoring_case(name, "content-length")) {
            // Compared as text: for a body of 5 bytes "5" passes and "05" does not. A matching
            // header is then left out, not copied to the request.
            if (value != std::to_string(body_size))
                return fail_text(text::invalid_transfer_header);
            continue;
        }
        request.headers.push_back({ name, value });
    }
    request.body = std::move(body);

    std::optional<int> status;
    request.on_head = [&status](core::http::ResponseHead const& head) -> core::Result<void> {
        // The status is stored before failing because the final message needs it. response_sink
        // does not look at the status, so this failure is the only thing here that can keep an
        // error page out of the sink.
        status = head.status;
        if (!is_success(head.status))
            return core::fail(core::ErrorKind::InvalidInput, "storage refused the transfer");
        return {};
    };
    // Keeps the sink's own message, so that a local failure, such as a write that did not work, is
    // reported in its own words.
    std::optional<std::string> sink_error;
    request.response_sink = [&sink, &sink_error](std::string_view bytes) -> core::Result<void> {
        // Without a sink the bytes are read and dropped.
        if (!sink)
            return {};
        auto accepted = sink(bytes);
        if (!accepted)
            sink_error = accepted.error().message;
        return accepted;
    };

    auto reply = core::http::send(request);
    if (reply)
        return StorageReply { reply->status };
    // Tested first: the sink normally fails after a 2xx head, and the last return below would
    // otherwise report it as a broken body.
    if (sink_error)
        return std::unexpected(std::move(*sink_error));
    if (!status)
        return std::unexpected(std::string(text::storage_request_failed) + reply.error().message);
    if (!is_success(*status))
        return std::unexpected("存储直传失败（" + status_text(*status) + "），请重试同步");
    return std::unexpected(std::move(reply.error().message)); // the body broke off
}

} // namespace vk::engine
