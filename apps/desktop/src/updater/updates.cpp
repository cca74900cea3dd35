/*
 * Asks the platform server whether a release newer than the running program exists, and describes
 * this program and system for display. A check runs from the settings through the version and
 * kernel texts into a query URL, then through the HTTP request into the manifest reader, which
 * validates everything before it compares versions. Nothing is kept between calls: each check
 * starts from the settings it is given and returns a release or a text saying why there is none.
 * install_update runs the same check again and compares the result with the kept package, so the
 * release fields filled here must be reproducible from the same manifest.
 */
#include "updater/updates.hpp"

#include "startup/app_config.hpp"
#include "dispatch/text_result.hpp"

#include <vk/core/files.hpp>
#include <vk/core/folders.hpp>
#include <vk/core/http_client.hpp>
#include <vk/core/json.hpp>
#include <vk/core/url.hpp>
#include <vk/core/uuid.hpp>

#include <sys/utsname.h>

#include <charconv>
#include <cstdlib>
#include <cstdint>

// g++ 12 mistakes the sized operator delete of Asio's coroutine frames for a mismatch when a
// coroutine has many co_return paths (a false positive; the frame's new and delete are a pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vk::desktop {

namespace {

constexpr std::size_t max_runtime_identity_bytes = 64 * 1024;
// Bounds both the response body and the JSON parser, so the two limits agree.
constexpr std::size_t max_manifest_bytes = 1024 * 1024;
constexpr unsigned max_redirects = 10;

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}
bool is_numeric(std::string_view s)
{
    // An empty part is not a number and is therefore ordered as a word.
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Identifier order of build metadata and pre-release parts: numbers numerically and below words,
// words by bytes, and a shorter list below a longer one that it starts.
std::strong_ordering compare_identifiers(std::vector<std::string> const& a, std::vector<std::string> const& b)
{
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        bool const an = is_numeric(a[i]);
        bool const bn = is_numeric(b[i]);
        if (an && bn) {
            // Leading zeros are dropped but one digit is always left: "007" becomes "7" and "000"
            // becomes "0". The digits are then compared by length and only after that by bytes, so
            // "10" ranks above "9" and a number of any length works without overflowing an
            // integer. "07" and "7" tie here, and the next part decides.
            auto const as = a[i].substr(
                a[i].find_first_not_of('0') == std::string::npos ? a[i].size() - 1 : a[i].find_first_not_of('0'));
            auto const bs = b[i].substr(
                b[i].find_first_not_of('0') == std::string::npos ? b[i].size() - 1 : b[i].find_first_not_of('0'));
            if (auto c = as.size() <=> bs.size(); c != 0)
                return c;
            if (auto c = as <=> bs; c != 0)
                return c;
        } else if (an != bn) {
            // When just one side is a number, that side is the lower: "5" ranks below "alpha".
            return an ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = a[i] <=> b[i]; c != 0) {
            return c;
        }
    }
    // All shared parts are equal here, so the list with parts left over is the greater one, and an
    // empty list is below every other.
    return a.size() <=> b.size();
}

int days_in_month(int year, int month)
{
    // month indexes this table, so it must be 1 to 12; check_rfc3339 tests that before it calls.
    // Centuries are leap years only when divisible by 400: 1900 has 28 days in February, 2000 has
    // 29.
    static constexpr int days[] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
    bool const leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

} // namespace

core::ordered_json to_json(DesktopUpdateInfo const& info)
{
    return { { "version", info.version }, { "platform", info.platform }, { "osVersion", info.os_version },
        { "browserRuntimeVersion", info.browser_runtime_version },
        { "autoUpdateSupported", info.auto_update_supported } };
}

TextResult<std::string> os_version_from_release(std::string_view release)
{
    // Parts that are not found stay 0, so the result has three numbers whatever the input:
    // "6.8.0-45-generic" gives "6.8.0" and "6.1-rc2" gives "6.1.0".
    std::uint64_t parts[3] = { 0, 0, 0 };
    std::size_t p = 0;
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            // A dot counts only when a digit follows it. Anything else ends the version without an
            // error, as in "6.x", which gives "6.0.0".
            if (p + 1 >= release.size() || release[p] != '.' || !is_digit(release[p + 1]))
                break;
            ++p;
        }
        // For the first part this fails when the text does not start with a digit; for any part it
        // fails when the number does not fit 64 bits.
        auto const [end, ec] = std::from_chars(release.data() + p, release.data() + release.size(), parts[i]);
        if (ec != std::errc {})
            return refuse(update_texts::os_version_unreadable);
        p = static_cast<std::size_t>(end - release.data());
    }
    // A leading 0 is taken as no usable version, even when the later parts are not zero.
    if (parts[0] == 0)
        return refuse(update_texts::os_version_unreadable);
    return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]);
}

TextResult<std::string> linux_version()
{
    utsname name {};
    if (::uname(&name) != 0)
        return refuse(update_texts::os_version_unreadable);
    // uname reports the release of the running kernel, not the version of the distribution.
    return os_version_from_release(name.release);
}

std::string read_browser_runtime_version(std::filesystem::path const& resource_dir)
{
    auto text
        = core::read_file(resource_dir / "browser-runtime" / "vellumkite-runtime.json", max_runtime_identity_bytes);
    // A file that is missing, too large or malformed gives an empty text rather than an error, so
    // the rest of the update information can still be shown.
    if (!text)
        return {};
    auto document = core::parse_json(*text, max_runtime_identity_bytes);
    if (!document || !document->is_object())
        return {};
    auto const id = document->find("id");
    if (id == document->end() || !id->is_string())
        return {};
    return id->get_ref<std::string const&>();
}

bool auto_update_supported(std::string_view public_key)
{
    // The key is base64 text: ASCII white space is all a blank value can hold in practice.
    return public_key.find_first_not_of(" \t\n\v\f\r") != std::string_view::npos;
}

DesktopUpdateInfo collect_update_info(AppHandle const& app)
{
    DesktopUpdateInfo info;
    info.browser_runtime_version = read_browser_runtime_version(app.resource_dir);
    info.version = std::string(config::version);
    info.platform = std::string(platform_name);
    // An unreadable version is shown as empty here, whereas release_manifest_url makes the same
    // failure end the check.
    info.os_version = linux_version().value_or(std::string {});
    info.auto_update_supported = auto_update_supported(updater_public_key());
    return info;
}

std::string platform_api_base()
{
    return "https://" + std::string(platform_host()) + "/api/v1";
}

TextResult<std::string> release_manifest_url(std::string_view api_base, std::string_view path,
    std::string_view release_id, std::string_view program_version,
    TextResult<std::string> const& os_version)
{
    // The id comes from the caller, so its form is checked before it becomes part of a request.
    if (!core::is_uuid(release_id))
        return refuse(update_texts::bad_release_id);
    auto url = core::parse_url(std::string(api_base) + "/" + std::string(path));
    if (!url)
        return std::unexpected(url.error().message);
    // The base must not bring its own query, because one is appended below with '?', and a
    // fragment would swallow that query. A user name or password in the address is refused as
    // well.
    if (url->scheme() != "https" || !url->username().empty() || !url->password().empty() || url->query()
        || url->fragment())
        return refuse(update_texts::https_required);
    // Reported only after the id and the address have passed, so their errors take precedence.
    if (!os_version)
        return std::unexpected(os_version.error());
    std::string out = url->href();
    std::pair<std::string_view, std::string_view> const pairs[] = {
        { "platform", platform_name },
        { "version", program_version },
        { "osVersion", *os_version },
        { "releaseId", release_id },
    };
    char separator = '?';
    // The first pair follows '?' and the others '&'. Values are encoded because a bare plus sign
    // in a query, as in version 1.2.3+4, would be read as a space.
    for (auto const& [key, value] : pairs) {
        out += separator;
        out += core::form_urlencode(key) + "=" + core::form_urlencode(value);
        separator = '&';
    }
    return out;
}

core::Result<void> check_rfc3339(std::string_view s)
{
    auto const invalid = [] { return core::fail(core::ErrorKind::InvalidInput, "not an RFC 3339 date-time"); };
    // Does no checking of its own: the range must lie inside the text and hold digits only, which
    // the tests before each use ensure.
    auto number = [&](std::size_t at, std::size_t length) -> int {
        int value = 0;
        for (std::size_t i = at; i < at + length; ++i)
            value = value * 10 + (s[i] - '0');
        return value;
    };
    // YYYY-MM-DDTHH:MM:SS is 19 characters; then an optional fraction and the offset.
    if (s.size() < 20)
        return invalid();
    // These are the digit positions of the fixed part; the separators between them are tested
    // next.
    for (std::size_t i : { 0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18 })
        if (!is_digit(s[i]))
            return invalid();
    if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':')
        return invalid();
    int const year = number(0, 4);
    int const month = number(5, 2);
    int const day = number(8, 2);
    // The order matters: the month is known to be valid before days_in_month uses it. A seconds
    // value of 60 is let through for leap seconds.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || number(11, 2) > 23
        || number(14, 2) > 59 || number(17, 2) > 60)
        return invalid();
    std::size_t p = 19;
    // At least 20 characters were required above, so position 19 exists.
    if (s[p] == '.') {
        std::size_t const start = ++p;
        while (p < s.size() && is_digit(s[p]))
            ++p;
        // A dot must be followed by at least one digit.
        if (p == start)
            return invalid();
    }
    // For a text ending in "00.5+01:00" p has moved from 19 to 21, and the offset is the six
    // characters "+01:00". Its hours are then read at p + 1 and its minutes at p + 4.
    auto const offset = s.substr(p);
    if (offset == "Z" || offset == "z")
        return {};
    if (offset.size() != 6 || (offset[0] != '+' && offset[0] != '-') || !is_digit(offset[1]) || !is_digit(offset[2])
        || offset[3] != ':' || !is_digit(offset[4]) || !is_digit(offset[5]))
        return invalid();
    if (number(p + 1, 2) > 23 || number(p + 4, 2) > 59)
        return invalid();
    return {};
}

std::strong_ordering compare_release_versions(SemVer const& a, SemVer const& b)
{
    if (auto c = compare_precedence(a, b); c != 0)
        return c;
    // Semantic versioning gives build metadata no rank; here it breaks the tie, so 1.2.3+2 is
    // newer than 1.2.3+1 and 1.2.3 is older than both.
    return compare_identifiers(a.build, b.build);
}

TextResult<std::optional<UpdateRelease>> read_release_manifest(
    core::json const& manifest, SemVer const& current)
{
    // There are three outcomes: an error for a malformed manifest, an empty optional when the
    // release is not newer, and otherwise the release.
    core::RecordReader reader { manifest, "release manifest" };
    std::string version_text;
    // The version may be given under either name but not both. In that case version_text stays
    // empty, and the recorded complaint has to end the function at finish, before the text is
    // used.
    if (reader.has("version") && reader.has("name"))
        reader.complain_text("release manifest: duplicate field `version`");
    else if (reader.has("name"))
        version_text = reader.string("name");
    else
        version_text = reader.string("version");
    auto const notes = reader.optional_string("notes");
    auto const pub_date = reader.optional_string("pub_date");
    auto const* platforms = reader.optional_object("platforms");
    std::optional<std::string> url;
    std::optional<std::string> signature;
    // With a platforms object the top-level url and signature are not read at all.
    if (!platforms) {
        url = reader.optional_string("url");
        signature = reader.optional_string("signature");
    }
    if (auto done = reader.finish(); !done)
        return std::unexpected(done.error().message);

    // Every leading v is dropped, so "v1.2.3" is parsed as "1.2.3". A text without any other
    // character needs the separate branch, because substr throws when given npos.
    auto const first_v = version_text.find_first_not_of('v');
    auto version = parse_semver(
        first_v == std::string::npos ? std::string_view {} : std::string_view(version_text).substr(first_v));
    if (!version)
        return std::unexpected(version.error().message);
    // The date is only checked; the release keeps it as the text that was received.
    if (pub_date)
        if (auto date = check_rfc3339(*pub_date); !date)
            return std::unexpected("invalid value for `pub_date`: " + date.error().message);

    // Every entry must be complete, not only ours: a half-written manifest is not trusted at all.
    struct Entry {
        std::string url;
        std::string signature;
    };
    std::optional<Entry> chosen;
    if (platforms) {
        std::vector<std::pair<std::string, Entry>> entries;
        for (auto const& [key, value] : platforms->items()) {
            core::RecordReader entry_reader { value, "release manifest: platform \"" + key + "\"" };
            Entry entry { entry_reader.string("url"), entry_reader.string("signature") };
            if (auto done = entry_reader.finish(); !done)
                return std::unexpected(done.error().message);
            if (!core::parse_url(entry.url))
                return std::unexpected("release manifest: platform \"" + key + "\": \"url\" must be an absolute URL");
            entries.emplace_back(key, std::move(entry));
        }
        // The outer loop runs over our own keys, so their order decides which entry wins and the
        // order in the manifest does not. Once chosen is set, later matches are ignored.
        for (auto const key : manifest_platform_keys) {
            for (auto const& [name, entry] : entries)
                if (name == key && !chosen)
                    chosen = entry;
        }
        if (!chosen) {
            std::string list;
            for (auto const key : manifest_platform_keys)
                list += (list.empty() ? "\"" : ", \"") + std::string(key) + "\"";
            return std::unexpected(
                "None of the fallback platforms `[" + list + "]` were found in the response `platforms` object");
        }
    } else {
        if (!url)
            return refuse("the `url` field was not set on the updater response");
        if (!signature)
            return refuse("the `signature` field was not set on the updater response");
        if (!core::parse_url(*url))
            return std::unexpected(std::string("release manifest: \"url\" must be an absolute URL"));
        chosen = Entry { *url, *signature };
    }

    // An equal version is not an update either. The comparison comes last, so a malformed manifest
    // is reported even when it describes an old release.
    if (compare_release_versions(*version, current) != std::strong_ordering::greater)
        return std::optional<UpdateRelease> {};
    UpdateRelease release;
    release.version = version->to_string();
    release.current_version = current.to_string();
    release.date = pub_date;
    release.body = notes;
    release.download_url = std::move(chosen->url);
    release.signature = std::move(chosen->signature);
    release.raw_json = manifest;
    return release;
}

UpdaterSettings UpdaterSettings::built_in()
{
    UpdaterSettings settings;
    settings.api_base = platform_api_base();
    settings.public_key = std::string(updater_public_key());
    settings.program_version = std::string(config::version);
    // Kept as a function, so the version is read when a check runs and not when the settings are
    // built.
    settings.os_version = [] { return linux_version(); };
#ifdef VK_E2E_UPDATER
    // Test builds only: the real-window tests point the updater at a server of their own with
    // "updater.json" ({"apiBase", "publicKey", "caFile"}) in VELLUMKITE_E2E_DIR.
    if (char const* folder = std::getenv("VELLUMKITE_E2E_DIR")) {
        auto text = core::read_file(std::filesystem::path(folder) / "updater.json", 64 * 1024);
        // If the file cannot be read, this is a null value and not an object, so the built-in
        // settings stay.
        auto chosen = text ? core::parse_json(*text, text->size()) : core::Result<core::json>(core::json());
        if (chosen && chosen->is_object()) {
            settings.api_base = chosen->value("apiBase", settings.api_base);
            settings.public_key = chosen->value("publicKey", settings.public_key);
            if (auto ca = core::read_file(chosen->value("caFile", std::string()), 1 << 20))
                settings.extra_ca_pem = std::move(*ca);
        }
    }
#endif
    return settings;
}

std::string updater_user_agent()
{
    return "vellumkite-updater/" + std::string(config::version);
}

asio::awaitable<TextResult<UpdateRelease>> check_release(
    core::Runtime& runtime, UpdaterSettings settings, std::string release_id)
{
    // The local conditions are tested first, so a failure among them costs no network request.
    if (!auto_update_supported(settings.public_key))
        co_return refuse(update_texts::no_auto_update);
    auto current = parse_semver(settings.program_version);
    if (!current)
        co_return std::unexpected(current.error().message);
    // A missing function counts as an unreadable version. The error is not returned here but
    // passed on, and release_manifest_url reports it in its turn.
    auto const os_version = settings.os_version
        ? settings.os_version()
        : TextResult<std::string>(refuse(update_texts::os_version_unreadable));
    auto url = release_manifest_url(settings.api_base, manifest_path, release_id, settings.program_version, os_version);
    if (!url)
        co_return std::unexpected(url.error());
    // The package is unpacked beside the program's folder; without one there is nowhere to go.
    if (auto program = core::executable_path(); !program || !program->has_parent_path())
        co_return refuse(update_texts::no_extract_path);

    core::http::Request request;
    request.url = std::move(*url);
    request.headers = { { "Accept", "application/json" }, { "User-Agent", updater_user_agent() } };
    request.timeout = settings.check_timeout;
    // Connecting may not be allowed more time than the whole check has.
    request.connect_timeout = std::min(request.connect_timeout, settings.check_timeout);
    request.max_redirects = max_redirects;
    request.max_response_bytes = max_manifest_bytes;
    request.extra_ca_pem = settings.extra_ca_pem;
    // The request is captured by reference, which works because the suspended coroutine keeps it
    // alive until the blocking call is done.
    auto response = co_await runtime.run_blocking([&request] { return core::http::send(request); });
    if (!response)
        co_return std::unexpected(response.error().message);
    // Tested before the range below, which includes 204: such a response has no body, and parsing
    // it would report a JSON error instead of the absence of a release.
    if (response->status == 204)
        co_return refuse(update_texts::no_release);
    if (response->status < 200 || response->status > 299)
        co_return refuse(update_texts::fetch_failed);
    auto manifest = core::parse_json(response->body, max_manifest_bytes);
    if (!manifest)
        co_return std::unexpected(manifest.error().message);
    auto release = read_release_manifest(*manifest, *current);
    // The outer level holds an error and the inner one says whether the release is newer, so both
    // are tested before the double dereference at the end.
    if (!release)
        co_return std::unexpected(release.error());
    if (!*release)
        co_return refuse(update_texts::no_release);
    co_return std::move(**release);
}

} // namespace vk::desktop
