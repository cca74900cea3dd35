// The platform half of the fake: the user-data API and the object storage it hands out.

#include <vk/test/fake_platform.hpp>

#include <vk/core/crypto.hpp>
#include <vk/core/encoding.hpp>

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace vk::test {

namespace {

using nlohmann::json;

// Plays the platform and its object storage in memory, with two HTTP servers over one set of maps
// guarded by m_mutex. A client reads an account's current revision, then asks the API for a signed
// storage URL and moves the bytes there with a GET or PUT. An upload takes effect in three steps:
// "uploads" records what is promised, PUT stores the bytes under an upload key, and "commit"
// checks them and raises the revision. Tests set up leases and revisions through the setters and
// inspect the outcome through the getters, which share that same state.
constexpr std::string_view user_data_prefix = "/api/v1/accounts/*/user-data/";

// Digest in the form archives carry it: "sha256:" followed by the hex digits. Commit compares
// these strings as text, so a client has to send the same prefix and letter case.
std::string sha256_text(std::string_view bytes)
{
    auto digest = core::sha256(bytes);
    if (!digest)
        throw std::runtime_error(digest.error().message);
    return "sha256:" + core::hex_encode(*digest);
}

// Base64 of the raw digest, not of its hex text, because that is the form a Content-MD5 header
// carries.
std::string md5_base64(std::string_view bytes)
{
    auto digest = core::md5(bytes);
    if (!digest)
        throw std::runtime_error(digest.error().message);
    return core::base64_encode(*digest);
}

FakeResponse refuse(unsigned status, std::string message)
{
    return FakeResponse::json(status, json { { "message", std::move(message) } }.dump());
}

// What the API tells a client about an archive: its format, digest and size, without the bytes. No
// archive becomes a JSON null, so the "archive" member is present either way.
json descriptor(std::optional<FakeArchive> const& archive)
{
    if (!archive)
        return nullptr;
    return { { "format", archive->format }, { "digest", archive->digest }, { "size", archive->size } };
}

} // namespace

FakeArchive FakePlatform::make_archive(std::string bytes)
{
    FakeArchive archive;
    // Digest and size are taken while `bytes` still holds the content; the move below has to stay
    // last. The format keeps FakeArchive's own default.
    archive.digest = sha256_text(bytes);
    archive.size = bytes.size();
    archive.bytes = std::move(bytes);
    return archive;
}

FakePlatform::FakePlatform(
    Transport api_transport, Transport storage_transport, TestCertificates const* certificates, std::string token)
    : m_token(std::move(token))
    , m_api(std::make_unique<FakeHttpServer>(api_transport, certificates))
    , m_storage(std::make_unique<FakeHttpServer>(storage_transport, certificates))
{
    // Routes come after both servers exist, since they are registered on each, and the API's
    // handlers read the storage server's base URL to build transfer links.
    install_routes();
}

FakePlatform::~FakePlatform()
{
    // The servers' threads call into this object; stop them before its state goes.
    m_api.reset();
    m_storage.reset();
}

std::string FakePlatform::api_base() const
{
    return m_api->base_url() + "/api/v1";
}

void FakePlatform::set_lease(std::string const& account_id, FakeLease lease)
{
    std::scoped_lock lock(m_mutex);
    // Creates the account if it is new and replaces any earlier lease, so requests still carrying
    // the old lease's values are refused from then on.
    m_accounts[account_id].lease = std::move(lease);
}

void FakePlatform::set_revision(
    std::string const& account_id, std::uint64_t revision, std::optional<FakeArchive> archive)
{
    std::scoped_lock lock(m_mutex);
    auto& account = m_accounts[account_id];
    account.revision = revision;
    // The bytes go where download-url will look for them: account "a" at revision 3 is stored as
    // "a/r3". This copy must precede the move of `archive` below. Without an archive the account's
    // descriptor is cleared, while objects stored earlier stay.
    if (archive)
        m_objects[account_id + "/r" + std::to_string(revision)] = archive->bytes;
    account.archive = std::move(archive);
}

std::uint64_t FakePlatform::revision(std::string const& account_id) const
{
    std::scoped_lock lock(m_mutex);
    auto found = m_accounts.find(account_id);
    // Looks up without inserting, so asking about an unknown account gives 0 and does not create
    // it.
    return found == m_accounts.end() ? 0 : found->second.revision;
}

std::optional<FakeArchive> FakePlatform::archive(std::string const& account_id) const
{
    std::scoped_lock lock(m_mutex);
    auto found = m_accounts.find(account_id);
    return found == m_accounts.end() ? std::nullopt : found->second.archive;
}

std::optional<std::string> FakePlatform::object(std::string const& key) const
{
    std::scoped_lock lock(m_mutex);
    auto found = m_objects.find(key);
    return found == m_objects.end() ? std::nullopt : std::optional<std::string>(found->second);
}

void FakePlatform::set_upload_headers(std::map<std::string, std::string> headers)
{
    std::scoped_lock lock(m_mutex);
    m_upload_headers = std::move(headers);
}

std::optional<FakeResponse> FakePlatform::check_token(FakeRequest const& request) const
{
    // A missing header compares unequal and is refused like a wrong token. This runs before the
    // handlers take the mutex, as it touches none of the maps.
    if (request.header("Authorization") != "Bearer " + m_token)
        return refuse(401, "未授权");
    return std::nullopt;
}

// Caller holds m_mutex. The body's credentials must name the account of the path and its lease.
std::optional<FakeResponse> FakePlatform::check_credentials(
    std::string const& account_id, FakeRequest const& request, std::string const& body_member) const
{
    // Parsing with exceptions off turns malformed JSON into a discarded value, which is not an
    // object and so gets the 400. Handlers that pass this check can parse the same body again
    // without a syntax error.
    auto body = json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains(body_member) || !body[body_member].is_object())
        return refuse(400, "请求体无效");
    auto const& credentials = body[body_member];
    auto found = m_accounts.find(account_id);
    if (found == m_accounts.end() || !found->second.lease)
        return refuse(409, "租约不存在");
    auto const& lease = *found->second.lease;
    // The whole lease has to match, including the fencing token, so a holder whose lease was
    // replaced gets 409 even if the account is right. Members left out read as "" or 0 and are
    // compared like sent ones.
    if (credentials.value("accountId", "") != account_id || credentials.value("leaseId", "") != lease.lease_id
        || credentials.value("sessionId", "") != lease.session_id
        || credentials.value("deviceId", "") != lease.device_id
        || credentials.value("fencingToken", std::uint64_t { 0 }) != lease.fencing_token)
        return refuse(409, "租约已失效");
    return std::nullopt;
}

void FakePlatform::install_routes()
{
    // The "*" in the prefix is the account id, which the handlers read back as captures.at(0).
    auto path = [](std::string_view operation) { return std::string(user_data_prefix) + std::string(operation); };

    m_api->route("GET", path("current"), [this](FakeRequest const& request) {
        if (auto refused = check_token(request))
            return *refused;
        std::scoped_lock lock(m_mutex);
        // Indexing creates an unknown account on the spot, so a client asking about a fresh one
        // gets a 200 with a null archive rather than an error.
        auto const& account = m_accounts[request.captures.at(0)];
        return FakeResponse::json(
            200, json { { "revision", account.revision }, { "archive", descriptor(account.archive) } }.dump());
    });

    m_api->route("GET", path("download-url"), [this](FakeRequest const& request) {
        if (auto refused = check_token(request))
            return *refused;
        std::scoped_lock lock(m_mutex);
        auto const& account_id = request.captures.at(0);
        auto const& account = m_accounts[account_id];
        auto asked = request.query.find("revision");
        // Just the current revision can be downloaded, compared as text: with the account at 5,
        // "revision=4" and "revision=05" both give 404, as does a current revision without an
        // archive.
        if (asked == request.query.end() || asked->second != std::to_string(account.revision) || !account.archive)
            return refuse(404, "浏览器数据版本不存在");
        auto key = account_id + "/r" + std::to_string(account.revision);
        auto signature = "sig" + std::to_string(m_next_id++) + "secret";
        // One signature is kept per key, so asking again for the same revision replaces it and the
        // URL handed out before stops working.
        m_signatures[key] = signature;
        json transfer { { "url", m_storage->base_url() + "/objects/" + key + "?X-Signature=" + signature },
            { "method", "GET" }, { "headers", json::object() } };
        return FakeResponse::json(200, transfer.dump());
    });

    m_api->route("POST", path("uploads"), [this](FakeRequest const& request) {
        if (auto refused = check_token(request))
            return *refused;
        std::scoped_lock lock(m_mutex);
        auto const& account_id = request.captures.at(0);
        if (auto refused = check_credentials(account_id, request, "credentials"))
            return *refused;
        auto body = json::parse(request.body);
        auto& account = m_accounts[account_id];
        // The client must build on the current revision; a missing baseRevision counts as 0, which
        // suits an account that has none yet.
        if (body.value("baseRevision", std::uint64_t { 0 }) != account.revision)
            return refuse(409, "浏览器数据版本冲突");
        // Upload ids and signatures draw on one counter: if it stands at 5, this upload is
        // "upload-5" and its signature "sig6secret".
        auto upload_id = "upload-" + std::to_string(m_next_id++);
        auto digest = body.value("digest", "");
        auto size = body.value("size", std::uint64_t { 0 });
        // Content equal to the current archive needs no transfer. The reply carries the unchanged
        // revision in place of a transfer, and the upload is not recorded, so committing this id
        // would give 404.
        if (account.archive && account.archive->digest == digest && account.archive->size == size) {
            return FakeResponse::json(200, json { { "uploadId", upload_id }, { "revision", account.revision } }.dump());
        }
        // The bytes go under a key of their own, not a revision's, so an unfinished or wrong
        // upload leaves the current archive untouched until commit.
        auto key = account_id + "/" + upload_id;
        auto signature = "sig" + std::to_string(m_next_id++) + "secret";
        m_signatures[key] = signature;
        m_uploads[upload_id] = Upload { account_id, account.revision, digest, size, key };
        json headers = json::object();
        for (auto const& [name, value] : m_upload_headers)
            headers[name] = value;
        // Set after the configured extra headers so that it wins over one of the same name. The
        // client sends it back with the PUT, where storage checks the body against it.
        headers["Content-MD5"] = body.value("contentMd5", "");
        json transfer { { "url", m_storage->base_url() + "/objects/" + key + "?X-Signature=" + signature },
            { "method", "PUT" }, { "headers", headers } };
        return FakeResponse::json(200, json { { "uploadId", upload_id }, { "transfer", transfer } }.dump());
    });

    m_api->route("POST", path("commit"), [this](FakeRequest const& request) {
        if (auto refused = check_token(request))
            return *refused;
        std::scoped_lock lock(m_mutex);
        auto const& account_id = request.captures.at(0);
        if (auto refused = check_credentials(account_id, request, "credentials"))
            return *refused;
        auto body = json::parse(request.body);
        auto upload = m_uploads.find(body.value("uploadId", ""));
        // An upload id belonging to another account is answered just like an unknown one.
        if (upload == m_uploads.end() || upload->second.account_id != account_id)
            return refuse(404, "上传不存在");
        auto& account = m_accounts[account_id];
        // Checked again because another upload may have been committed meanwhile: of two started
        // at revision 4, the first commit makes it 5 and the second gets 409.
        if (upload->second.base_revision != account.revision)
            return refuse(409, "浏览器数据版本冲突");
        auto object = m_objects.find(upload->second.key);
        // Storage accepts a body of any size, so the promise made in "uploads" is verified here.
        // On failure the upload stays recorded, and the client can PUT again and retry the commit.
        if (object == m_objects.end() || object->second.size() != upload->second.size
            || sha256_text(object->second) != upload->second.digest)
            return refuse(409, "上传内容不完整");
        account.revision += 1;
        FakeArchive archive { "tar.gz", upload->second.digest, upload->second.size, object->second };
        // A second copy under the revision's key, where download-url points; the one under the
        // upload key stays in storage.
        m_objects[account_id + "/r" + std::to_string(account.revision)] = object->second;
        account.archive = std::move(archive);
        // Erased last, since the lines above still read its digest and size. Repeating the same
        // commit then finds no upload and gets 404.
        m_uploads.erase(upload);
        return FakeResponse::json(200, json { { "revision", account.revision } }.dump());
    });

    // Storage: the signature in the query stands for the pre-signing; the bearer token has no
    // meaning here.
    auto signed_key = [this](FakeRequest const& request) -> std::optional<std::string> {
        // Reads m_signatures, so callers hold m_mutex. The captured key contains a slash, as in
        // "a/r3", which is why the storage routes end in "**". The signature is bound to the key
        // but not to the method.
        auto const& key = request.captures.at(0);
        auto signature = request.query.find("X-Signature");
        auto expected = m_signatures.find(key);
        if (signature == request.query.end() || expected == m_signatures.end() || signature->second != expected->second)
            return std::nullopt;
        return key;
    };
    m_storage->route("GET", "/objects/**", [this, signed_key](FakeRequest const& request) {
        std::scoped_lock lock(m_mutex);
        auto key = signed_key(request);
        // The signature is checked before the lookup, so an unsigned request gets 403 whether or
        // not the object exists.
        if (!key)
            return FakeResponse { .status = 403, .body = "SignatureDoesNotMatch" };
        auto object = m_objects.find(*key);
        if (object == m_objects.end())
            return FakeResponse { .status = 404, .body = "NoSuchKey" };
        return FakeResponse {
            .status = 200, .headers = { { "Content-Type", "application/octet-stream" } }, .body = object->second
        };
    });
    m_storage->route("PUT", "/objects/**", [this, signed_key](FakeRequest const& request) {
        std::scoped_lock lock(m_mutex);
        auto key = signed_key(request);
        if (!key)
            return FakeResponse { .status = 403, .body = "SignatureDoesNotMatch" };
        // The header is optional, but when present it must match the body; on a mismatch nothing
        // is stored and any earlier object under the key remains.
        if (auto md5 = request.header("Content-MD5"); md5 && *md5 != md5_base64(request.body))
            return FakeResponse { .status = 400, .body = "BadDigest" };
        m_objects[*key] = request.body;
        return FakeResponse { .status = 200 };
    });
}

} // namespace vk::test
