#pragma once

// The fake platform server: an in-process HTTP(S) server on 127.0.0.1 that plays the platform's
// REST API and the object storage it hands out pre-signed requests for.
//
// Pieces:
// - TestCertificates: a throw-away CA and a server certificate for 127.0.0.1 and localhost, made
//   with the openssl program in a temporary folder when a test needs TLS (no key is committed).
// - FakeHttpServer: one listener with its own thread. Routes are pluggable (method + path pattern
//   → handler, "*" matching one path segment, a trailing "**" the rest); a later route shadows an
//   earlier one with the same pattern, so a test scripts a fault by routing over a default.
//   Every request is logged (method, target, headers, body). A FakeResponse can also delay its
//   head or close the connection part-way through its body.
// - FakePlatform: two FakeHttpServers, the API and the storage, on separate listeners, so a test
//   can see exactly what reached each. It serves the user-data API under "/api/v1" with
//   per-account revision, archive descriptor and lease, and stores uploaded objects.
//
// Later features add their own routes to FakePlatform::api() (or to a FakeHttpServer of their
// own), e.g. the desktop-update manifest under "/api/v1/desktop-updates/manifest".

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vk::test {

// A CA and a server certificate for 127.0.0.1 and localhost, valid for two days.
struct TestCertificates {
    std::filesystem::path folder;
    std::filesystem::path ca_file; // PEM, the CA certificate a client must trust
    std::filesystem::path cert_file; // PEM, the server certificate signed by that CA
    std::filesystem::path key_file; // PEM, the server's private key
};

// Creates a fresh set in a new temporary folder (removed by remove_certificates). Throws
// std::runtime_error when openssl fails: a test cannot go on without it.
TestCertificates create_test_certificates();
void remove_certificates(TestCertificates const& certificates);

// One set per test program, made on first use and kept until the program ends.
TestCertificates const& shared_test_certificates();

struct FakeRequest {
    std::string method;
    std::string target; // as sent: path and query
    std::string path; // target without the query
    std::map<std::string, std::string> query; // raw (not percent-decoded) query pairs
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::vector<std::string> captures; // the path segments that matched "*" (and "**")

    // The first header of that name, ignoring ASCII case.
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

struct FakeResponse {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Faults: wait this long before sending the head; send the full Content-Length but close the
    // connection after this many body bytes, or keep it open and silent after them until the
    // server ends.
    std::chrono::milliseconds delay { 0 };
    std::optional<std::size_t> close_after_body_bytes;
    std::optional<std::size_t> stall_after_body_bytes;

    static FakeResponse json(unsigned status, std::string body);
};

using FakeHandler = std::function<FakeResponse(FakeRequest const& request)>;

enum class Transport : std::uint8_t { Plain, Tls };

class FakeHttpServer {
public:
    // Starts listening on 127.0.0.1 at a port the system picks. With Tls the certificates must be
    // given; their files are read once here.
    explicit FakeHttpServer(Transport transport = Transport::Plain, TestCertificates const* certificates = nullptr);
    ~FakeHttpServer();
    FakeHttpServer(FakeHttpServer const&) = delete;
    FakeHttpServer& operator=(FakeHttpServer const&) = delete;

    [[nodiscard]] std::uint16_t port() const;
    // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
    [[nodiscard]] std::string base_url() const;

    // Routes a method ("*" for any) and a path pattern to a handler. Unrouted requests get 404.
    // Handlers run on the server thread, one request at a time.
    void route(std::string method, std::string pattern, FakeHandler handler);

    // Every request received so far, in order of arrival.
    [[nodiscard]] std::vector<FakeRequest> requests() const;
    void clear_requests();

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

// The lease that the fake API expects in the credentials of uploads and commits.
struct FakeLease {
    std::string lease_id;
    std::string session_id;
    std::string device_id;
    std::uint64_t fencing_token = 0;
};

struct FakeArchive {
    std::string format = "tar.gz";
    std::string digest; // "sha256:<hex>"
    std::uint64_t size = 0;
    std::string bytes; // what storage holds for it
};

class FakePlatform {
public:
    // The API listener uses `api_transport`, the storage listener `storage_transport`; both share
    // the same certificates when they use TLS.
    FakePlatform(
        Transport api_transport, Transport storage_transport, TestCertificates const* certificates, std::string token);
    ~FakePlatform();
    FakePlatform(FakePlatform const&) = delete;
    FakePlatform& operator=(FakePlatform const&) = delete;

    [[nodiscard]] FakeHttpServer& api() { return *m_api; }
    [[nodiscard]] FakeHttpServer& storage() { return *m_storage; }
    // "<api base URL>/api/v1".
    [[nodiscard]] std::string api_base() const;

    // Per-account state. An account without a lease refuses uploads and commits with 409.
    void set_lease(std::string const& account_id, FakeLease lease);
    // Stores `bytes` as the account's committed revision with its descriptor.
    void set_revision(std::string const& account_id, std::uint64_t revision, std::optional<FakeArchive> archive);
    [[nodiscard]] std::uint64_t revision(std::string const& account_id) const;
    [[nodiscard]] std::optional<FakeArchive> archive(std::string const& account_id) const;

    // The storage's objects by key (the path below "/objects/").
    [[nodiscard]] std::optional<std::string> object(std::string const& key) const;

    // Extra headers every upload transfer names (beside Content-MD5), e.g. a storage-specific one.
    void set_upload_headers(std::map<std::string, std::string> headers);

    static FakeArchive make_archive(std::string bytes);

private:
    struct Account {
        std::uint64_t revision = 0;
        std::optional<FakeArchive> archive;
        std::optional<FakeLease> lease;
    };
    struct Upload {
        std::string account_id;
        std::uint64_t base_revision = 0;
        std::string digest;
        std::uint64_t size = 0;
        std::string key;
    };

    void install_routes();
    std::optional<FakeResponse> check_token(FakeRequest const& request) const;
    std::optional<FakeResponse> check_credentials(
        std::string const& account_id, FakeRequest const& request, std::string const& body_member) const;

    std::string m_token;
    std::unique_ptr<FakeHttpServer> m_api;
    std::unique_ptr<FakeHttpServer> m_storage;
    mutable std::mutex m_mutex;
    std::map<std::string, Account> m_accounts;
    std::map<std::string, Upload> m_uploads;
    std::map<std::string, std::string> m_objects;
    std::map<std::string, std::string> m_signatures; // object key → the query signature it was handed out with
    std::map<std::string, std::string> m_upload_headers;
    std::uint64_t m_next_id = 1;
};

} // namespace vk::test
