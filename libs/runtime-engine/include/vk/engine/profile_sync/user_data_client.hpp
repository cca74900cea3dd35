#pragma once

// The client of the platform's user-data API and of the object storage it names. A profile restore
// or commit builds one with the platform access the UI passed, uses it for its run and drops it.
//
// Every failure is the text the user reads (Chinese, except the two English texts about the CA
// file); the command layer passes it on unchanged. The calls block: run them on the blocking pool.
//
// What this client guarantees beyond the wire format:
// - The bearer token goes only to the platform API, never to storage; a storage transfer that names
//   an Authorization or Cookie header is refused.
// - A token or storage header value holding CR, LF or NUL is refused before anything is sent.
// - No error text carries a URL's query (pre-signed storage URLs are credentials) or a header value.
// - Redirects are never followed; a redirect reply is a refusal like any other status.
// - The extra root certificate of VELLUMKITE_API_CA_FILE is trusted for the platform API only, in
//   addition to the system's roots, and never for storage.

#include <vk/core/http_client.hpp>
#include <vk/core/secret.hpp>
#include <vk/engine/error.hpp>
#include <vk/engine/profile_sync/user_data_types.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vk::engine {

namespace defaults {
// Each request, from sending it to the last byte of its reply body.
inline constexpr std::chrono::milliseconds user_data_request_timeout { std::chrono::seconds(120) };
} // namespace defaults

// The environment variable naming a PEM file with an extra root certificate for the platform API.
inline constexpr char const* api_ca_file_variable = "VELLUMKITE_API_CA_FILE";

// The settings shared by every request of one HTTP "client".
struct HttpClientSettings {
    unsigned max_redirects = 0;
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<std::string> extra_ca_pem;
};

class UserDataClient {
public:
    // The API base URL with every trailing "/" removed.
    [[nodiscard]] std::string const& base() const { return m_base; }
    [[nodiscard]] HttpClientSettings const& platform_settings() const { return m_platform; }
    [[nodiscard]] HttpClientSettings const& storage_settings() const { return m_storage; }

private:
    friend MessageResult<UserDataClient> user_data_client(std::string_view api_base_url, core::Secret auth_token);
    friend MessageResult<std::string> send_user_data_request(
        UserDataClient const& client, std::string method, std::string url, std::optional<std::string> json_body);

    std::string m_base;
    core::Secret m_token;
    HttpClientSettings m_platform;
    HttpClientSettings m_storage;
};

// Checks the platform access and builds the client: an empty token, an unparseable base URL or one
// whose scheme is not http/https, and an unreadable or invalid CA file are refused.
[[nodiscard]] MessageResult<UserDataClient> user_data_client(std::string_view api_base_url, core::Secret auth_token);

// The platform client's settings without its time limit: redirects off, and the extra root of
// VELLUMKITE_API_CA_FILE when that variable is set.
[[nodiscard]] MessageResult<HttpClientSettings> control_plane_client_builder();

// "<base>/accounts/<account id>/user-data/<operation>". The account id must be non-empty and hold
// only ASCII hexadecimal digits and "-".
[[nodiscard]] MessageResult<std::string> user_data_url(
    UserDataClient const& client, std::string_view account_id, std::string_view operation);

// The four operations of the user-data API.
[[nodiscard]] MessageResult<CurrentData> fetch_current_data(UserDataClient const& client, std::string_view account_id);
[[nodiscard]] MessageResult<Transfer> fetch_download_transfer(
    UserDataClient const& client, std::string_view account_id, std::uint64_t revision);
[[nodiscard]] MessageResult<UploadGrant> request_upload_grant(
    UserDataClient const& client, std::string_view account_id, UploadRequest const& request);
[[nodiscard]] MessageResult<CommitResult> commit_upload(UserDataClient const& client, std::string_view account_id,
    SyncCredentials const& credentials, std::string_view upload_id);

// Sends one user-data request with the bearer token (and a JSON body, when given) and returns the
// reply body of a 2xx reply. Every other outcome becomes the user's text: a send failure, a
// refusal with the server's "message" and the status, or an unreadable body.
[[nodiscard]] MessageResult<std::string> send_user_data_request(
    UserDataClient const& client, std::string method, std::string url, std::optional<std::string> json_body);

// "404 Not Found"; a code without a standard reason phrase gets "<unknown status code>".
[[nodiscard]] std::string status_text(int status);

struct StorageReply {
    int status = 0;
};

// Sends a storage transfer with `expected_method` ("GET" or "PUT", compared exactly) and an optional
// body. The reply body of a 2xx reply goes to `sink` piece by piece as it arrives (discarded without
// one); an error of the sink ends the transfer and is returned as its text, unchanged. The body of
// any other status is not read.
[[nodiscard]] MessageResult<StorageReply> send_storage_transfer(UserDataClient const& client, Transfer const& transfer,
    std::string_view expected_method, std::optional<std::string> body, core::http::BodySink sink = {});

} // namespace vk::engine
