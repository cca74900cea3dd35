/*
 * Reads and writes the file that holds the port and the linked clients with their tokens and
 * identities. Reading goes from text to JSON, then through a check for repeated members, then
 * through record readers into a Config, with stored tokens unprotected on the way. Writing runs
 * the other way and replaces the file only once the whole text has been built. Both directions
 * build the token protection from the file's parent folder, so the path passed in matters for the
 * tokens as well as for the file.
 */
#include <vk/mcp/connection_file.hpp>

#include "token_protection.hpp"

#include <vk/core/files.hpp>

#include <set>
#include <vector>

namespace vk::mcp {

namespace {

// The file holds a handful of links; anything near this size is not ours.
constexpr std::size_t max_connection_file_bytes = 1 << 20;
// Prefix of the error messages, which name the file without its folder.
constexpr std::string_view what = "mcp-connections.json";

// nlohmann keeps the last of two equal keys without a word, but a member of the file's records
// given twice makes the file invalid. This walks the parser's events and watches the keys of the
// Config, Link and Identity objects; client names inside "links" and unknown members may repeat.
bool has_duplicate_member(std::string_view text)
{
    enum class Role : std::uint8_t { Config, Links, Link, IdentityRecord, Other };
    // One open object or array. last_key remembers which member's value is being parsed, so that a
    // nested object can work out its own role.
    struct Frame {
        Role role;
        std::set<std::string> seen;
        std::string last_key;
    };
    std::vector<Frame> frames;
    bool duplicate = false;
    // Only these keys count as duplicates. Links and Other fall to the default, which lets client
    // names and unknown members repeat.
    auto const known = [](Role role, std::string const& key) {
        switch (role) {
        case Role::Config:
            return key == "port" || key == "links";
        case Role::Link:
            return key == "token" || key == "identity";
        case Role::IdentityRecord:
            return key == "userId" || key == "organizationId";
        default:
            return false;
        }
    };
    auto callback = [&](int, core::json::parse_event_t event, core::json& parsed) {
        using Event = core::json::parse_event_t;
        switch (event) {
        // The role follows from the parent frame and its last key. For
        // {"links":{"a":{"identity":{}}}} the objects opened are Config, Links, Link and
        // IdentityRecord, in that order.
        case Event::object_start: {
            Role role = Role::Other;
            if (frames.empty())
                role = Role::Config;
            else if (frames.back().role == Role::Config && frames.back().last_key == "links")
                role = Role::Links;
            else if (frames.back().role == Role::Links)
                role = Role::Link;
            else if (frames.back().role == Role::Link && frames.back().last_key == "identity")
                role = Role::IdentityRecord;
            frames.push_back({ role, {}, {} });
            break;
        }
        // An array gets a frame of its own so that objects inside it see Other as their parent and
        // are not taken for a Link or an identity.
        case Event::array_start:
            frames.push_back({ Role::Other, {}, {} });
            break;
        case Event::key: {
            if (frames.empty() || !parsed.is_string())
                break;
            auto& frame = frames.back();
            frame.last_key = parsed.get_ref<std::string const&>();
            // insert() reports false in second when the key was already seen in this same object.
            // The same key in another link has its own frame and does not clash.
            if (known(frame.role, frame.last_key) && !frame.seen.insert(frame.last_key).second)
                duplicate = true;
            break;
        }
        // Popping brings back the parent frame, with its seen keys intact for the members that
        // follow.
        case Event::object_end:
        case Event::array_end:
            if (!frames.empty())
                frames.pop_back();
            break;
        case Event::value:
            break;
        }
        // True keeps the parsed value; the callback only observes and filters nothing out.
        return true;
    };
    // With exceptions turned off, a syntax error yields a discarded value, which is reported like
    // a duplicate so that broken text does not pass.
    auto const value = core::json::parse(text.begin(), text.end(), callback, false);
    return duplicate || value.is_discarded();
}

core::Result<Identity> read_identity(core::json const& value, std::string context)
{
    core::RecordReader reader { value, std::move(context) };
    Identity identity;
    identity.userId = reader.string("userId");
    identity.organizationId = reader.string("organizationId");
    if (auto done = reader.finish(); !done)
        return std::unexpected(done.error());
    return identity;
}

} // namespace

core::Result<std::optional<Identity>> read_identity_argument(core::json const& value)
{
    // JSON null is a valid argument meaning that there is no identity, and it gives an empty
    // optional rather than an error.
    if (value.is_null())
        return std::optional<Identity>();
    auto identity = read_identity(value, "identity");
    if (!identity)
        return std::unexpected(identity.error());
    return std::optional<Identity>(std::move(*identity));
}

core::Result<Config> read_connection_file(std::filesystem::path const& path)
{
    auto text = core::read_file(path, max_connection_file_bytes, core::FinalLink::Refuse);
    // A missing file counts as an empty configuration; other read errors are passed on, so an
    // unreadable file is not mistaken for a first start.
    if (!text && text.error().kind == core::ErrorKind::NotFound)
        return Config {};
    if (!text)
        return std::unexpected(text.error());
    auto document = core::parse_json(*text, max_connection_file_bytes);
    if (!document)
        return core::fail(core::ErrorKind::InvalidInput, std::string(what) + ": " + document.error().message);
    // This needs the raw text, because the parsed document no longer shows that a key came twice.
    // Parsing first lets a syntax error be reported with the parser's own message.
    if (has_duplicate_member(*text))
        return core::fail(core::ErrorKind::InvalidInput, std::string(what) + ": a member is given twice");

    core::RecordReader reader { *document, std::string(what) };
    Config config;
    config.port = reader.integer<std::uint16_t>("port", 0, 65535);
    auto const* links = reader.object("links");
    // The links pointer is dereferenced only after finish() has succeeded; the same order holds
    // for identity_value in the loop.
    if (auto done = reader.finish(); !done)
        return std::unexpected(done.error());

    detail::TokenProtection protection { path.parent_path() };
    for (auto const& [name, value] : links->items()) {
        core::RecordReader link_reader { value, std::string(what) + " link" };
        std::string stored = link_reader.string("token");
        auto const* identity_value = link_reader.object("identity");
        if (auto done = link_reader.finish(); !done)
            return std::unexpected(done.error());
        auto identity = read_identity(*identity_value, std::string(what) + " identity");
        if (!identity)
            return std::unexpected(identity.error());
        Link link;
        link.identity = std::move(*identity);
        auto token = protection.unprotect(stored);
        // A token that cannot be opened does not fail the whole file. Its stored text is kept so
        // that connection_file_text can write it back unchanged, while link.token is left unset.
        if (token.form == detail::TokenProtection::Form::Unopened)
            link.unopened_token = std::move(stored);
        else
            link.token = std::move(token.token);
        config.links.insert_or_assign(name, std::move(link));
    }
    return config;
}

core::Result<std::string> connection_file_text(Config const& config, std::filesystem::path const& path)
{
    detail::TokenProtection protection { path.parent_path() };
    core::ordered_json links = core::ordered_json::object();
    for (auto const& [name, link] : config.links) {
        std::string stored;
        // Writing the kept text as it was means that reading and saving the file does not lose a
        // token that could not be opened this time.
        if (link.unopened_token) {
            stored = *link.unopened_token;
        } else {
            auto protected_token = protection.protect(link.token);
            // One token that cannot be protected fails the whole text, so no file with a missing
            // link is produced.
            if (!protected_token)
                return std::unexpected(protected_token.error());
            stored = std::move(*protected_token);
        }
        links[name] = core::ordered_json {
            { "token", std::move(stored) },
            { "identity", { { "userId", link.identity.userId }, { "organizationId", link.identity.organizationId } } },
        };
    }
    // ordered_json keeps insertion order, so port comes before links in the file.
    core::ordered_json document = core::ordered_json::object();
    document["port"] = config.port;
    document["links"] = std::move(links);
    return core::to_pretty_text(document, 2);
}

core::Result<void> write_connection_file(Config const& config, std::filesystem::path const& path)
{
    auto const folder = path.parent_path();
    // A bare "x.json" has an empty parent and "dir/" has no file name; both are refused before
    // anything is built.
    if (folder.empty() || !path.has_filename())
        return core::fail(core::ErrorKind::Io, "missing config directory");
    // The text is built before the folder is created or the file replaced, so a token failure
    // leaves the existing file as it was.
    auto const text = connection_file_text(config, path);
    if (!text)
        return std::unexpected(text.error());
    if (auto created = core::create_private_dir(folder); !created)
        return created;
    return core::replace_file_atomically(path, *text);
}

} // namespace vk::mcp
