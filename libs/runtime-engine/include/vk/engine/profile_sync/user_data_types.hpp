#pragma once

// The wire types of the platform's user-data API: the replies read from the platform server and the
// request bodies sent to it.
//
// Replies are read strictly: members may come in any order and unknown members are ignored, but a
// missing required member, a member of the wrong JSON type or a member this code reads that occurs
// twice in one object makes the reply undecodable. (A JSON parser keeps one of two equal keys
// silently; a reply that names its revision twice is not one to guess about.) Unsigned members
// take only non-negative integral JSON numbers within 64 bits.

#include <vk/core/json.hpp>
#include <vk/engine/error.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vk::engine {

// The descriptor of one stored profile archive.
struct ArchiveMetadata {
    std::string format; // the only format restore accepts is "tar.gz"
    std::string digest; // "sha256:" and 64 lowercase hexadecimal digits
    std::uint64_t size = 0;

    friend bool operator==(ArchiveMetadata const&, ArchiveMetadata const&) = default;
};

// The reply of "current": the revision the server holds (0: nothing stored yet) and its archive.
struct CurrentData {
    std::uint64_t revision = 0;
    std::optional<ArchiveMetadata> archive;
};

// A pre-signed storage request. The header map's order carries no meaning; a repeated header name
// in the reply keeps its last value.
struct Transfer {
    std::string url;
    std::string method;
    std::map<std::string, std::string> headers;
};

// The reply of "uploads". `revision` is present when the server already holds these exact contents
// as a committed revision.
struct UploadGrant {
    std::string upload_id;
    std::optional<Transfer> transfer;
    std::optional<std::uint64_t> revision;
};

// The reply of "commit".
struct CommitResult {
    std::uint64_t revision = 0;
};

// The lease under which a commit is made: the account's lease binding with the account id added.
struct SyncCredentials {
    std::string account_id;
    std::string device_id;
    std::uint64_t fencing_token = 0;
    std::string lease_id;
    std::string session_id;
};

// The body of "uploads".
struct UploadRequest {
    std::uint64_t base_revision = 0;
    std::string browser_version;
    std::string content_md5; // base64 of the archive's MD5 (24 characters)
    SyncCredentials credentials;
    std::string digest;
    std::uint64_t size = 0;
};

// Readers of the reply bodies. The error text begins "error decoding response body: " and names
// the member at fault, never its value.
[[nodiscard]] MessageResult<CurrentData> read_current_data(std::string_view body);
[[nodiscard]] MessageResult<Transfer> read_transfer(std::string_view body);
[[nodiscard]] MessageResult<UploadGrant> read_upload_grant(std::string_view body);
[[nodiscard]] MessageResult<CommitResult> read_commit_result(std::string_view body);

// The request bodies; core::json writes them with sorted keys, and core::to_text compactly.
[[nodiscard]] core::json to_json(SyncCredentials const& credentials);
[[nodiscard]] core::json to_json(UploadRequest const& request);
[[nodiscard]] core::json commit_body(SyncCredentials const& credentials, std::string_view upload_id);

} // namespace vk::engine
