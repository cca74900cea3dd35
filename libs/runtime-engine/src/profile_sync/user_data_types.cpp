/*
 * Converts between the service's JSON and the user-data types. A read_ function first runs
 * parse_reply, which refuses bad JSON and repeated members, then takes the fields through a
 * RecordReader and asks finish whether all of them were acceptable. Nested objects use a reader of
 * their own and hand its complaint to the outer one. Nothing read may be used until the outer
 * finish has succeeded. to_json and commit_body work the other way and build request bodies.
 */
#include <vk/engine/profile_sync/user_data_types.hpp>

#include <algorithm>
#include <set>
#include <vector>

namespace vk::engine {

namespace {

using Path = std::vector<std::string>;

namespace limits {
inline constexpr std::size_t reply_bytes = 1024 * 1024;
}

// Starts every error text that the read_ functions return, whether parsing, a repeated member or a
// field caused it.
constexpr std::string_view decode_prefix = "error decoding response body: ";

// Walks the reply once more to find members that occur twice in the same object; the parsed
// value alone cannot tell, since it keeps only one of them. Array elements appear as "[]".
class RepeatedMembers : public nlohmann::json_sax<core::json> {
public:
    // Plain values carry no names, so these handlers only return true to keep the walk going.
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, string_t const&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override
    {
        // One frame is pushed for each open object or array and popped at its end, so the back of
        // m_frames is the innermost one.
        m_frames.push_back(Frame { true, {}, {} });
        return true;
    }
    bool key(string_t& name) override
    {
        auto& frame = m_frames.back();
        // insert reports false when the name is already in the set, which means a second
        // occurrence in this same object. Equal names in different objects do not clash, as each
        // has its own frame.
        if (!frame.keys.insert(name).second) {
            Path path;
            // The outer frames give the way here, and the current frame is left out because its
            // part is the name itself. In {"transfer":{"url":1,"url":2}} the outer frame's
            // last_key is "transfer", so the path is "transfer", "url".
            for (std::size_t i = 0; i + 1 < m_frames.size(); ++i)
                path.push_back(m_frames[i].object ? m_frames[i].last_key : "[]");
            path.push_back(name);
            m_repeated.push_back(std::move(path));
        }
        // Must be kept up to date for every key: an object or array that follows as the value
        // takes this as its part of the path.
        frame.last_key = name;
        return true;
    }
    bool end_object() override
    {
        m_frames.pop_back();
        return true;
    }
    bool start_array(std::size_t) override
    {
        m_frames.push_back(Frame { false, {}, {} });
        return true;
    }
    bool end_array() override
    {
        m_frames.pop_back();
        return true;
    }
    bool parse_error(std::size_t, std::string const&, nlohmann::detail::exception const&) override { return false; }

    [[nodiscard]] bool contains(Path const& path) const
    {
        // Compares whole paths, so a repeated "url" inside "transfer" does not match a plain
        // "url".
        return std::ranges::find(m_repeated, path) != m_repeated.end();
    }

private:
    // For arrays only the object flag matters; keys and last_key stay empty.
    struct Frame {
        bool object;
        std::set<std::string> keys;
        std::string last_key;
    };
    std::vector<Frame> m_frames;
    std::vector<Path> m_repeated;
};

// Parses a reply and refuses it when one of the members this code reads (given by path) repeats.
MessageResult<core::json> parse_reply(
    std::string_view body, std::string_view what, std::initializer_list<Path> read_members)
{
    // Runs before the walk, so the walk only sees text that has already been accepted as JSON
    // within the size bound.
    auto parsed = core::parse_json(body, limits::reply_bytes);
    if (!parsed)
        return std::unexpected(std::string(decode_prefix) + std::string(what) + ": " + parsed.error().message);
    RepeatedMembers repeated;
    core::json::sax_parse(body, &repeated);
    // Only the listed paths count. A repeat elsewhere, such as inside "headers", is let through,
    // and the parsed value decides which one is kept.
    for (auto const& path : read_members) {
        if (repeated.contains(path)) {
            std::string name;
            // Joins the parts with dots for the message: "transfer" and "url" become
            // "transfer.url".
            for (auto const& part : path)
                name += (name.empty() ? "" : ".") + part;
            return std::unexpected(
                std::string(decode_prefix) + std::string(what) + ": \"" + name + "\" appears more than once");
        }
    }
    return std::move(*parsed);
}

std::unexpected<std::string> undecodable(core::Error const& error)
{
    return std::unexpected(std::string(decode_prefix) + error.message);
}

// Reads a nested object into `out`, recording the nested complaint on `outer`.
std::optional<ArchiveMetadata> read_archive(core::RecordReader& outer, core::json const& value)
{
    core::RecordReader reader(value, "archive");
    ArchiveMetadata archive;
    archive.format = reader.string("format");
    archive.digest = reader.string("digest");
    archive.size = reader.u64("size");
    if (auto done = reader.finish(); !done) {
        // Every nullopt goes with a complaint on the outer reader, so callers need only check the
        // outer finish.
        outer.complain_text(done.error().message);
        return std::nullopt;
    }
    return archive;
}

std::optional<Transfer> read_transfer_object(core::RecordReader& outer, core::json const& value)
{
    core::RecordReader reader(value, "transfer");
    Transfer transfer;
    transfer.url = reader.string("url");
    transfer.method = reader.string("method");
    if (auto const* headers = reader.object("headers")) {
        for (auto const& [name, header_value] : headers->items()) {
            if (!header_value.is_string()) {
                reader.complain("headers", "an object of strings");
                // One bad value is enough to refuse the object, and the headers gathered so far
                // are dropped with it.
                break;
            }
            transfer.headers[name] = header_value.get_ref<std::string const&>();
        }
    }
    if (auto done = reader.finish(); !done) {
        outer.complain_text(done.error().message);
        return std::nullopt;
    }
    return transfer;
}

} // namespace

MessageResult<CurrentData> read_current_data(std::string_view body)
{
    // Keep this list in step with the fields read below and in read_archive. A field that is read
    // but not listed would lose its check for repeats.
    auto value = parse_reply(body, "current data",
        { { "revision" }, { "archive" }, { "archive", "format" }, { "archive", "digest" }, { "archive", "size" } });
    if (!value)
        return std::unexpected(value.error());
    core::RecordReader reader(*value, "current data");
    CurrentData data;
    data.revision = reader.u64("revision");
    // A null pointer leaves data.archive empty, which is a valid result and not an error.
    if (auto const* archive = reader.optional_object("archive"))
        data.archive = read_archive(reader, *archive);
    if (auto done = reader.finish(); !done)
        return undecodable(done.error());
    return data;
}

MessageResult<Transfer> read_transfer(std::string_view body)
{
    auto value = parse_reply(body, "transfer", { { "url" }, { "method" }, { "headers" } });
    if (!value)
        return std::unexpected(value.error());
    core::RecordReader reader(*value, "transfer");
    // Here the transfer is the whole reply, so two readers look at the same value; the outer one
    // only carries the complaint.
    auto transfer = read_transfer_object(reader, *value);
    if (auto done = reader.finish(); !done)
        return undecodable(done.error());
    // Dereferenced without a test: an empty transfer has always left a complaint, and finish has
    // just reported none.
    return std::move(*transfer);
}

MessageResult<UploadGrant> read_upload_grant(std::string_view body)
{
    // The nested members are listed as well as "transfer" itself, because a repeat at either level
    // is a separate path.
    auto value = parse_reply(body, "upload grant",
        { { "uploadId" }, { "transfer" }, { "revision" }, { "transfer", "url" }, { "transfer", "method" },
            { "transfer", "headers" } });
    if (!value)
        return std::unexpected(value.error());
    core::RecordReader reader(*value, "upload grant");
    UploadGrant grant;
    grant.upload_id = reader.string("uploadId");
    if (auto const* transfer = reader.optional_object("transfer"))
        grant.transfer = read_transfer_object(reader, *transfer);
    // Optional like the transfer, so callers must handle a grant without a revision.
    grant.revision = reader.optional_u64("revision");
    if (auto done = reader.finish(); !done)
        return undecodable(done.error());
    return grant;
}

MessageResult<CommitResult> read_commit_result(std::string_view body)
{
    auto value = parse_reply(body, "commit result", { { "revision" } });
    if (!value)
        return std::unexpected(value.error());
    core::RecordReader reader(*value, "commit result");
    CommitResult result;
    result.revision = reader.u64("revision");
    if (auto done = reader.finish(); !done)
        return undecodable(done.error());
    return result;
}

core::json to_json(SyncCredentials const& credentials)
{
    // Each inner pair starts with a string, which makes nlohmann build an object and not an array
    // of arrays.
    return { { "accountId", credentials.account_id }, { "deviceId", credentials.device_id },
        { "fencingToken", credentials.fencing_token }, { "leaseId", credentials.lease_id },
        { "sessionId", credentials.session_id } };
}

core::json to_json(UploadRequest const& request)
{
    return { { "baseRevision", request.base_revision }, { "browserVersion", request.browser_version },
        { "contentMd5", request.content_md5 }, { "credentials", to_json(request.credentials) },
        { "digest", request.digest }, { "size", request.size } };
}

core::json commit_body(SyncCredentials const& credentials, std::string_view upload_id)
{
    // Nests the credentials under the same "credentials" member as the upload request does.
    return { { "credentials", to_json(credentials) }, { "uploadId", std::string(upload_id) } };
}

} // namespace vk::engine
