/*
 * Checks the steps that decide whether a release is offered: building the manifest address,
 * reading the manifest, ranking versions and describing the running system. No server is involved;
 * manifests and addresses are given in the code, and only the runtime identity is read from a
 * temporary folder. Refusals travel as text inside the result, and the tests pin those texts or a
 * telling part of them. The reading tests lean on the version order, because a manifest is turned
 * into a release only if it ranks above the current version.
 */
#include "updater/updates.hpp"

#include "startup/app_config.hpp"

#include <vk/test/temp_home.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

using namespace vk::desktop;
namespace core = vk::core;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

// A fixed value keeps the expected addresses independent of the kernel the tests run on.
TextResult<std::string> const os_ok { "6.1.0" };

SemVer version(char const* text)
{
    // value() throws when the text is not a semantic version, so a mistyped version in a test
    // fails that test.
    return parse_semver(text).value();
}

// The manifest that the tests patch, parsed anew on each call so that no change carries over. The
// two platform entries differ in address and signature, which shows which one was picked, and the
// extra field must be tolerated.
core::json valid_manifest()
{
    return core::json::parse(R"({
        "version": "v1.3.0", "notes": "Fixes", "pub_date": "2024-05-01T12:00:00.5+08:00",
        "platforms": {
            "linux-x86_64-tgz": { "url": "https://cdn.example/vk-1.3.0.tar.gz", "signature": "c2ln" },
            "linux-x86_64": { "url": "https://cdn.example/vk-1.3.0-plain", "signature": "b3RoZXI=" }
        },
        "extra": [1, 2]
    })");
}

} // namespace

TEST(ReleaseManifestUrl, AcceptsTheFourIdFormsAndSendsThemAsGiven)
{
    struct Case {
        char const* id;
        char const* sent;
    };
    // The id is checked for its form but not rewritten: letter case and missing hyphens stay as
    // given. Only characters that a query cannot carry are escaped, so braces become %7B and %7D
    // and a colon becomes %3A.
    Case const cases[] = {
        { "0123abcd-89AB-cdef-0123-456789abcdef", "0123abcd-89AB-cdef-0123-456789abcdef" },
        { "0123abcd89abcdef0123456789ABCDEF", "0123abcd89abcdef0123456789ABCDEF" },
        { "{0123abcd-89ab-cdef-0123-456789abcdef}", "%7B0123abcd-89ab-cdef-0123-456789abcdef%7D" },
        { "urn:uuid:0123abcd-89ab-cdef-0123-456789abcdef", "urn%3Auuid%3A0123abcd-89ab-cdef-0123-456789abcdef" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.id);
        // The host is given with capitals and expected in lower case, while the letter case of the
        // id must survive.
        auto url = release_manifest_url("https://Platform.Example/api/v1", manifest_path, c.id, "0.1.24", os_ok);
        ASSERT_TRUE(url) << url.error();
        EXPECT_EQ(*url,
            std::string("https://platform.example/api/v1/desktop-updates/manifest?platform=linux-x64"
                        "&version=0.1.24&osVersion=6.1.0&releaseId=")
                + c.sent);
    }
}

TEST(ReleaseManifestUrl, EncodesTheFormAndRefusesInOrder)
{
    auto const id = "0123abcd-89ab-cdef-0123-456789abcdef";
    // This is form encoding: a space becomes a plus sign, so a real plus must become %2B. The
    // characters * _ . - stay, ~ becomes %7E, and é gives two escapes because it is two bytes in
    // UTF-8.
    auto url = release_manifest_url("https://p.example/api/v1", "m", id, "1.0.0-beta+b 1/é*_.-~", os_ok);
    ASSERT_TRUE(url);
    EXPECT_THAT(*url, HasSubstr("&version=1.0.0-beta%2Bb+1%2F%C3%A9*_.-%7E&"));

    struct Case {
        char const* name;
        char const* base;
        char const* id;
        TextResult<std::string> os;
        std::string error;
    };
    // Converts to the failed state of the result type, so a failed system lookup can be passed in
    // where a version is expected.
    std::unexpected<std::string> const no_os { std::string(update_texts::os_version_unreadable) };
    // The second case is wrong twice, in its id and in its base. Its error names the id, so the id
    // is checked first. The first case shows that a trailing space is not trimmed. A user name, a
    // query or a fragment gets the same text as plain http.
    Case const cases[] = {
        { "trailing space", "https://p.example/api/v1", "0123abcd-89ab-cdef-0123-456789abcdef ", os_ok,
            std::string(update_texts::bad_release_id) },
        { "not a uuid before a bad base", "http://p.example/api/v1", "x", os_ok,
            std::string(update_texts::bad_release_id) },
        { "http", "http://p.example/api/v1", id, os_ok, std::string(update_texts::https_required) },
        { "user name", "https://u@p.example/api/v1", id, os_ok, std::string(update_texts::https_required) },
        { "query", "https://p.example/api/v1?x", id, os_ok, std::string(update_texts::https_required) },
        { "fragment", "https://p.example/api/v1#x", id, os_ok, std::string(update_texts::https_required) },
        { "no os version", "https://p.example/api/v1", id, no_os, std::string(update_texts::os_version_unreadable) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = release_manifest_url(c.base, "m", c.id, "1.0.0", c.os);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
    }
}

TEST(ReadReleaseManifest, ReadsFieldsAliasesAndPlatformFallbacks)
{
    // The result has two layers: the outer one fails when the manifest cannot be read, the inner
    // one is empty when the manifest is fine but offers nothing newer. Check both before using the
    // release.
    auto release = read_release_manifest(valid_manifest(), version("1.2.3"));
    ASSERT_TRUE(release) << release.error();
    ASSERT_TRUE(*release);
    // The leading v of v1.3.0 is dropped here, while raw_json keeps the manifest as it came.
    EXPECT_EQ((*release)->version, "1.3.0");
    EXPECT_EQ((*release)->current_version, "1.2.3");
    EXPECT_EQ((*release)->date, "2024-05-01T12:00:00.5+08:00");
    EXPECT_EQ((*release)->body, "Fixes");
    EXPECT_EQ((*release)->download_url, "https://cdn.example/vk-1.3.0.tar.gz");
    EXPECT_EQ((*release)->signature, "c2ln");
    EXPECT_EQ((*release)->raw_json, valid_manifest());

    auto manifest = valid_manifest();
    // Without the tgz entry the plain linux-x86_64 entry is taken. The same manifest also carries
    // its version under name, which is accepted in place of version.
    manifest["platforms"].erase("linux-x86_64-tgz");
    manifest["name"] = manifest["version"];
    manifest.erase("version");
    release = read_release_manifest(manifest, version("1.2.3"));
    ASSERT_TRUE(release && *release);
    EXPECT_EQ((*release)->download_url, "https://cdn.example/vk-1.3.0-plain");

    manifest = valid_manifest();
    // With no platforms object, the address and signature come from the top level.
    manifest.erase("platforms");
    manifest["url"] = "https://cdn.example/top";
    manifest["signature"] = "dG9w";
    release = read_release_manifest(manifest, version("1.2.3"));
    ASSERT_TRUE(release && *release);
    EXPECT_EQ((*release)->download_url, "https://cdn.example/top");
    EXPECT_EQ((*release)->signature, "dG9w");

    // Not newer: no release.
    for (char const* current : { "1.3.0", "1.3.1", "1.3.0+build" }) {
        SCOPED_TRACE(current);
        // A build suffix ranks above none, so 1.3.0 is not newer than 1.3.0+build.
        release = read_release_manifest(valid_manifest(), version(current));
        ASSERT_TRUE(release);
        EXPECT_FALSE(*release);
    }
    // A pre-release ranks below its release, so someone running 1.3.0-beta is offered 1.3.0.
    release = read_release_manifest(valid_manifest(), version("1.3.0-beta"));
    ASSERT_TRUE(release);
    EXPECT_TRUE(*release);
}

TEST(ReadReleaseManifest, RefusesWithItsTexts)
{
    struct Case {
        char const* name;
        void (*patch)(core::json&);
        char const* complaint;
    };
    // Each patch breaks one rule of a good manifest. The bad date has the right shape but names 30
    // February, so the calendar is checked as well as the form; v1.3 lacks the third number.
    Case const cases[] = {
        { "no version", [](core::json& m) { m.erase("version"); }, "\"version\"" },
        { "version a number", [](core::json& m) { m["version"] = 1; }, "\"version\"" },
        { "version not semver", [](core::json& m) { m["version"] = "v1.3"; }, "" },
        { "notes a number", [](core::json& m) { m["notes"] = 5; }, "\"notes\"" },
        { "bad date", [](core::json& m) { m["pub_date"] = "2024-02-30T00:00:00Z"; }, "invalid value for `pub_date`: " },
        { "date without offset", [](core::json& m) { m["pub_date"] = "2024-02-03T00:00:00"; },
            "invalid value for `pub_date`: " },
        { "other entry lacks signature",
            [](core::json& m) {
                // Entries for other systems are checked too: this one refuses the whole manifest
                // although our own entry is in order.
                m["platforms"]["darwin-aarch64"] = { { "url", "https://x/" } };
            },
            "\"signature\"" },
        { "other entry url relative",
            [](core::json& m) {
                m["platforms"]["darwin-aarch64"] = { { "url", "x/y" }, { "signature", "s" } };
            },
            "absolute URL" },
        { "no entry of ours",
            [](core::json& m) {
                m["platforms"] = { { "windows-x86_64", { { "url", "https://x/" }, { "signature", "s" } } } };
            },
            "None of the fallback platforms `[\"linux-x86_64-tgz\", \"linux-x86_64\"]` were found in the response "
            "`platforms` object" },
        { "no entry of ours, older release",
            [](core::json& m) {
                // Version 0.0.1 is older than the current 1.2.3 and alone would mean no release.
                // The error shows that our platform entry is looked up before the versions are
                // compared.
                m["version"] = "0.0.1";
                m["platforms"] = core::json::object();
            },
            "None of the fallback platforms" },
        { "no url",
            [](core::json& m) {
                // Removing platforms switches to the top-level fields, of which this case gives
                // only the signature and the next one only the address.
                m.erase("platforms");
                m["signature"] = "s";
            },
            "the `url` field was not set on the updater response" },
        { "no signature",
            [](core::json& m) {
                m.erase("platforms");
                m["url"] = "https://x/";
            },
            "the `signature` field was not set on the updater response" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto manifest = valid_manifest();
        c.patch(manifest);
        auto release = read_release_manifest(manifest, version("1.2.3"));
        ASSERT_FALSE(release);
        EXPECT_THAT(release.error(), HasSubstr(c.complaint));
    }
}

TEST(CompareReleaseVersions, OrdersPreReleaseThenBuild)
{
    // Numeric parts rank as numbers, so beta.2 comes before beta.11 and +2 before +10, the reverse
    // of text order. Numbers rank below words, as in alpha.1 before alpha.beta and +10 before +a.
    // Semantic versioning itself gives build suffixes no rank; this order does.
    char const* const ascending[]
        = { "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0",
              "1.0.0+1", "1.0.0+2", "1.0.0+10", "1.0.0+a", "1.0.1", "1.10.0", "2.0.0" };
    // Compares neighbours only, so the 14 versions give 13 pairs, each checked in both directions.
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        SCOPED_TRACE(ascending[i]);
        EXPECT_EQ(
            compare_release_versions(version(ascending[i]), version(ascending[i + 1])), std::strong_ordering::less);
        EXPECT_EQ(
            compare_release_versions(version(ascending[i + 1]), version(ascending[i])), std::strong_ordering::greater);
    }
}

TEST(UpdateInfo, OsVersionAndRuntimeIdentity)
{
    struct Case {
        char const* release;
        char const* version; // "" when unreadable
    };
    Case const cases[] = { { "6.1.0-18-amd64", "6.1.0" }, { "5.15.90.1-microsoft-standard-WSL2", "5.15.90" },
        { "6.8", "6.8.0" }, { "6.8-rc1", "6.8.0" }, { "0.1.2", "" }, { "linux", "" } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.release);
        EXPECT_EQ(os_version_from_release(c.release).value_or(""), c.version);
    }
    EXPECT_TRUE(linux_version());

    vk::test::TempHome home;
    auto const resources = home.root();
    // A missing file, an id that is not a string and a document that is not an object all give an
    // empty version and no error.
    EXPECT_EQ(read_browser_runtime_version(resources), "");
    fs::create_directories(resources / "browser-runtime");
    // The stream is a temporary, so the file is closed before the next statement reads it. Opening
    // it again replaces the earlier text.
    auto const write
        = [&](char const* text) { std::ofstream(resources / "browser-runtime/vellumkite-runtime.json") << text; };
    write(R"({"id": 7})");
    EXPECT_EQ(read_browser_runtime_version(resources), "");
    write(R"(["id"])");
    EXPECT_EQ(read_browser_runtime_version(resources), "");
    write(R"({"id": "chromium-156.0.1", "other": true})");
    EXPECT_EQ(read_browser_runtime_version(resources), "chromium-156.0.1");

    auto const info = collect_update_info(AppHandle { {}, {}, resources });
    // The text is compared whole, so the order of the keys and the lack of spaces are part of what
    // is checked. Values that depend on the machine or the build are taken from the same functions
    // the program uses.
    EXPECT_EQ(core::to_text(to_json(info)),
        R"({"version":")" + std::string(config::version) + R"(","platform":"linux-x64","osVersion":")"
            + linux_version().value() + R"(","browserRuntimeVersion":"chromium-156.0.1","autoUpdateSupported":)"
            + (auto_update_supported(updater_public_key()) ? "true" : "false") + "}");
    // A key made only of white space counts as no key; blanks around other text do no harm.
    EXPECT_FALSE(auto_update_supported(" \t\n"));
    EXPECT_TRUE(auto_update_supported(" key "));
}
