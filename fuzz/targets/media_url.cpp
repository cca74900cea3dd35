// The platform URL a "mediaRequest" from the extension turns into. Whatever the request holds, the
// URL keeps the session's scheme, host and port and stays under its "content-media" path: a "list"
// asks for that path with exactly the four form-encoded pairs search, kind, offset and limit (the
// first 200 characters of the given search, the given kind, the given offset when it is a whole
// number of at least zero, capped at 1,000,000, else 0, and the limit 24); an "access" asks for one
// path segment below it that decodes to the given media id. A URL is built exactly for a "list"
// with no kind or a known one and an "access" whose id is a UUID (its URN form in lower case only).
// The URL parses back to itself.
// Input layout: the first line is the session's base URL (as the UI would configure it), the rest
// the request's JSON.

#include "../fuzz_target.hpp"

#include "media/media_relay.hpp"

#include <vk/core/url.hpp>
#include <vk/core/utf8.hpp>
#include <vk/core/uuid.hpp>

#include <charconv>
#include <string>
#include <vector>

using namespace vk;

namespace {

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Decodes a form-encoded value, refusing anything form encoding would not have written.
std::optional<std::string> form_decode(std::string_view text)
{
    std::string out;
    for (std::size_t at = 0; at < text.size(); ++at) {
        char const c = text[at];
        bool const plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*'
            || c == '-' || c == '.' || c == '_';
        if (plain) {
            out += c;
        } else if (c == '+') {
            out += ' ';
        } else if (c == '%' && at + 2 < text.size() && hex_value(text[at + 1]) >= 0 && hex_value(text[at + 2]) >= 0) {
            auto const byte = static_cast<char>(hex_value(text[at + 1]) * 16 + hex_value(text[at + 2]));
            bool const needed = !(byte >= 'a' && byte <= 'z') && !(byte >= 'A' && byte <= 'Z')
                && !(byte >= '0' && byte <= '9') && byte != '*' && byte != '-' && byte != '.' && byte != '_'
                && byte != ' ';
            if (!needed)
                return std::nullopt;
            out += byte;
            at += 2;
        } else {
            return std::nullopt;
        }
    }
    return out;
}

std::optional<std::string> percent_decode(std::string_view text)
{
    std::string out;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] != '%') {
            out += text[at];
            continue;
        }
        if (at + 2 >= text.size() || hex_value(text[at + 1]) < 0 || hex_value(text[at + 2]) < 0)
            return std::nullopt;
        out += static_cast<char>(hex_value(text[at + 1]) * 16 + hex_value(text[at + 2]));
        at += 2;
    }
    return out;
}

std::size_t characters(std::string_view utf8)
{
    std::size_t n = 0;
    for (char const c : utf8)
        n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    return n;
}

std::string text_member(core::json const& request, char const* key)
{
    auto it = request.find(key);
    return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void check_list(core::Url const& url, core::json const& request)
{
    VK_FUZZ_CHECK(url.query());
    std::vector<std::pair<std::string_view, std::string>> pairs;
    std::string_view query = *url.query();
    for (;;) {
        auto const amp = query.find('&');
        auto const pair = query.substr(0, amp);
        auto const equals = pair.find('=');
        VK_FUZZ_CHECK(equals != std::string_view::npos);
        auto value = form_decode(pair.substr(equals + 1));
        VK_FUZZ_CHECK(value);
        pairs.emplace_back(pair.substr(0, equals), std::move(*value));
        if (amp == std::string_view::npos)
            break;
        query.remove_prefix(amp + 1);
    }
    VK_FUZZ_CHECK(pairs.size() == 4);
    VK_FUZZ_CHECK(pairs[0].first == "search" && pairs[1].first == "kind" && pairs[2].first == "offset"
        && pairs[3].first == "limit");
    auto const given = text_member(request, "search");
    auto const& search = pairs[0].second;
    VK_FUZZ_CHECK(given.starts_with(search) && core::is_valid_utf8(search));
    VK_FUZZ_CHECK(characters(search) == std::min<std::size_t>(characters(given), 200));
    auto const& kind = pairs[1].second;
    VK_FUZZ_CHECK(kind.empty() || kind == "image" || kind == "video" || kind == "document");
    VK_FUZZ_CHECK(kind == text_member(request, "mediaKind"));
    std::uint64_t offset = 0;
    auto const& digits = pairs[2].second;
    auto const [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), offset);
    VK_FUZZ_CHECK(ec == std::errc() && end == digits.data() + digits.size() && offset <= 1'000'000);
    VK_FUZZ_CHECK(std::to_string(offset) == digits);
    // The offset asked for, when it is a whole number of at least zero, capped; otherwise 0.
    std::uint64_t asked = 0;
    if (auto it = request.find("offset"); it != request.end() && it->is_number_unsigned())
        asked = it->get<std::uint64_t>();
    else if (it != request.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0)
        asked = static_cast<std::uint64_t>(it->get<std::int64_t>());
    VK_FUZZ_CHECK(offset == std::min<std::uint64_t>(asked, 1'000'000));
    VK_FUZZ_CHECK(pairs[3].second == "24");
}

} // namespace

VK_FUZZ_TARGET(media_url)
{
    auto const text = fuzz::as_text(data, size);
    auto const split = text.find('\n');
    if (split == std::string_view::npos)
        return 0;
    // What configure_media_session keeps.
    std::string base_text(text.substr(0, split));
    while (base_text.ends_with('/'))
        base_text.pop_back();
    base_text += '/';
    auto base = core::parse_url(base_text);
    if (!base || (base->scheme() != "http" && base->scheme() != "https") || !base->username().empty()
        || !base->password().empty() || base->query() || base->fragment())
        return 0;
    auto request = core::parse_json(text.substr(split + 1), 1 << 20);
    if (!request || !request->is_object())
        return 0;

    bridge::MediaSession const session { base->href(), core::Secret(std::string("token")) };
    auto built = bridge::detail::media_url(session, *request);
    VK_FUZZ_CHECK(!bridge::detail::media_url(std::nullopt, *request));
    // Refused exactly when the request is not one the platform can be asked.
    auto const kind = text_member(*request, "mediaKind");
    auto const media_id = request->find("mediaId");
    auto const operation = text_member(*request, "operation");
    bool askable = operation == "list" && (kind.empty() || kind == "image" || kind == "video" || kind == "document");
    if (operation == "access" && media_id != request->end() && media_id->is_string()) {
        // A UUID, whose "urn:uuid:" form counts only in lower case.
        auto const& given = media_id->get_ref<std::string const&>();
        std::string head = given.substr(0, 4);
        for (auto& c : head)
            c = static_cast<char>(c | 0x20);
        askable = core::is_uuid(given) && (head != "urn:" || given.starts_with("urn:uuid:"));
    }
    VK_FUZZ_CHECK(built.has_value() == askable);
    if (!built)
        return 0;
    auto url = core::parse_url(*built);
    VK_FUZZ_CHECK(url);
    VK_FUZZ_CHECK(url->href() == *built);
    VK_FUZZ_CHECK(url->scheme() == base->scheme() && url->host() == base->host() && url->port() == base->port());
    VK_FUZZ_CHECK(!url->fragment() && url->username().empty() && url->password().empty());
    auto const collection = base->path() + "content-media";
    auto const path = url->path();
    if (operation == "list") {
        VK_FUZZ_CHECK(path == collection);
        check_list(*url, *request);
        return 0;
    }
    VK_FUZZ_CHECK(operation == "access");
    VK_FUZZ_CHECK(!url->query());
    VK_FUZZ_CHECK(path.starts_with(collection + "/"));
    auto const segment = std::string_view(path).substr(collection.size() + 1);
    VK_FUZZ_CHECK(segment.find('/') == std::string_view::npos);
    auto const id = percent_decode(segment);
    VK_FUZZ_CHECK(id && *id == text_member(*request, "mediaId") && core::is_uuid(*id));
    return 0;
}
