/*
 * Checks how the automation extension is copied for one nonce and how its native messaging host is
 * registered in a profile. The nonce decides the worker's file name, the first line of that worker
 * and the manifest entry that points to it, so the tests compare all three. Registration takes the
 * host from an environment variable first and from the process-wide setting otherwise. Files are
 * made in temporary folders, and exact texts are compared where the browser depends on them.
 */
#include "launch_fixture.hpp"

#include <vk/engine/browser_resources.hpp>
#include <vk/engine/launch/automation_extension.hpp>

#include <vk/core/json.hpp>
#include <vk/test/paths.hpp>
#include <vk/test/scoped_env.hpp>
#include <vk/test/temp_dir.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>

namespace fs = std::filesystem;
using namespace vk;
using namespace vk::engine;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using vk::engine::test::read_text;
using vk::engine::test::write_extension_source;
using vk::engine::test::write_text;

namespace {

// Written out and not computed by the tested function, so a change in how names are derived fails
// the tests.
std::string const worker_of_nonce_1
    = "service-worker-9e3f156324d42f0ea4b6f4fce81d56fbd64a2143a3fdd60a130d9c90e5b4d688.js";

// Uses lstat, so a symbolic link would report its own mode. The mask drops the file type but keeps
// the set-id and sticky bits, so 0700 means exactly that.
unsigned mode_of(fs::path const& path)
{
    struct stat info { };
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// The order is whatever the folder yields; compare the result without regard to order.
std::vector<std::string> worker_files(fs::path const& folder)
{
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().starts_with("service-worker"))
            names.push_back(entry.path().filename().string());
    return names;
}

} // namespace

TEST(ExtensionManifest, RewritesWorkerAndVersionCompactAndSorted)
{
    // A fixed time makes the version predictable: 1700000000 = 25939 * 65536 + 61696, which gives
    // its second and third parts.
    auto const at = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
    // Keys are out of order at the top, in "background" and inside the array, so sorting has to
    // reach nested objects while the array keeps its own order.
    auto manifest = rewrite_extension_manifest(
        R"({"version":"9","name":"A","background":{"type":"module","service_worker":"service-worker.js"},"b":[1,{"z":1,"a":2}]})",
        "nonce-1", at);
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(*manifest,
        R"({"b":[1,{"a":2,"z":1}],"background":{"service_worker":")" + worker_of_nonce_1
            + R"(","type":"module"},"name":"A","version":"1.25939.61696.40511"})");

    // Absent or null "background" becomes an object with only the worker.
    for (char const* text : { R"({"name":"A"})", R"({"background":null})" }) {
        auto rewritten = rewrite_extension_manifest(text, "nonce-1", at);
        ASSERT_TRUE(rewritten) << rewritten.error();
        EXPECT_EQ(
            core::json::parse(*rewritten)["background"], (core::json { { "service_worker", worker_of_nonce_1 } }));
    }
    // Forms that cannot be rewritten end the build with a text that quotes nothing of the input.
    for (char const* text : { "[1]", R"({"background":"sw.js"})", "{not json" }) {
        SCOPED_TRACE(text);
        auto refused = rewrite_extension_manifest(text, "nonce-1", at);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().find("sw.js"), std::string::npos);
    }
    // The manifest text could be rewritten, so the time before 1970 alone causes this refusal.
    auto const before_epoch = std::chrono::system_clock::time_point(std::chrono::seconds(-5));
    EXPECT_FALSE(rewrite_extension_manifest("{}", "nonce-1", before_epoch));
}

TEST(ExtensionCopy, CopiesListedFilesAndKeepsEarlierWorkers)
{
    vk::test::TempDir folder;
    write_extension_source(folder / "source");
    // Neither level exists yet, so the copy has to create both, and their modes can be checked
    // below.
    auto const cache = folder / "a" / "cache";

    auto first = prepare_automation_extension(folder / "source", cache, "nonce-1");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, fs::canonical(cache / "automation-extension"));
    // The nonce line goes ahead of the source worker's text, so the variable is set before the
    // worker's own code runs.
    EXPECT_EQ(read_text(*first / worker_of_nonce_1),
        "globalThis.vellumkitePairingNonce = \"nonce-1\";\nconsole.log('worker');\n");
    for (auto name : extension_copied_files)
        EXPECT_EQ(read_text(*first / name), "/* " + std::string(name) + " */\n") << name;
    EXPECT_FALSE(fs::exists(*first / "unlisted.js"));
    // The worker is present under its nonce name alone, not under the name it has in the source.
    EXPECT_FALSE(fs::exists(*first / "service-worker.js"));
    // The copy holds the nonce: folders made for it are the user's alone, and so are its files.
    EXPECT_EQ(mode_of(folder / "a"), 0700u);
    EXPECT_EQ(mode_of(*first), 0700u);
    EXPECT_EQ(mode_of(*first / worker_of_nonce_1), 0600u);
    EXPECT_EQ(mode_of(*first / "manifest.json"), 0600u);
    // Parsed now, because the next preparation writes its manifest to the same path.
    auto const first_manifest = core::json::parse(read_text(*first / "manifest.json"));

    // A nonce with a quote and a backslash: escaped in the line, hashed raw for the name.
    std::string const nonce = "a\"b\\c";
    auto second = prepare_automation_extension(folder / "source", cache, nonce);
    ASSERT_TRUE(second) << second.error();
    // The earlier worker must still be there after a second preparation in the same cache.
    EXPECT_THAT(worker_files(*second), UnorderedElementsAre(worker_of_nonce_1, nonce_worker_file_name(nonce)));
    // The first 46 characters are the whole nonce line without its newline; quote and backslash
    // each gain one backslash.
    EXPECT_EQ(read_text(*second / nonce_worker_file_name(nonce)).substr(0, 46),
        R"(globalThis.vellumkitePairingNonce = "a\"b\\c";)");
    auto const second_manifest = core::json::parse(read_text(*second / "manifest.json"));
    EXPECT_EQ(second_manifest["background"]["service_worker"], nonce_worker_file_name(nonce));
    EXPECT_EQ(second_manifest["background"]["type"], "module");
    // The source is unchanged between the two copies, yet their versions have to differ.
    EXPECT_NE(second_manifest["version"], first_manifest["version"]);
}

TEST(ExtensionCopy, ReportsWhatCannotBeCopied)
{
    vk::test::TempDir folder;
    write_extension_source(folder / "source");
    // Takes away one listed file, so the copy fails partway and its error has to name that file.
    fs::remove(folder / "source" / "media.css");
    auto missing = prepare_automation_extension(folder / "source", folder / "cache", "n");
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error(), ::testing::HasSubstr("media.css"));
    // Files before the missing one stay.
    EXPECT_TRUE(fs::exists(folder / "cache" / "automation-extension" / "media-common.js"));

    // Restores the missing file, so the bad worker is the only fault left.
    write_extension_source(folder / "source");
    // The byte 0xff cannot occur in UTF-8, so the worker is not valid text.
    write_text(folder / "source" / "service-worker.js", "bad \xff byte");
    EXPECT_FALSE(prepare_automation_extension(folder / "source", folder / "cache", "n"));
}

TEST(NativeHostManifest, HasTheGoldenBytes)
{
    // Compares the exact text: keys sorted, no spaces, and the origin ending in the slash that
    // Chrome requires.
    EXPECT_EQ(native_host_manifest_text("/opt/vk/vellumkite-automation-native-host", automation_extension_id),
        R"({"allowed_origins":["chrome-extension://hkapnjcgfbmdelioaphkgjncbmdefloi/"],)"
        R"("description":"VellumKite automation bridge","name":"com.vellumkite.automation",)"
        R"("path":"/opt/vk/vellumkite-automation-native-host","type":"stdio"})");
}

TEST(NativeHostRegistration, NamesTheCanonicalExecutableHost)
{
    vk::test::TempDir folder;
    fs::create_directories(folder / "bin");
    auto const host = folder / "bin" / "host";
    write_text(host, "#!/bin/sh\n");
    ::chmod(host.c_str(), 0755);
    // The variable names the host through this folder link, while the manifest has to hold the
    // resolved path under "bin".
    fs::create_symlink(folder / "bin", folder / "link");
    vk::test::ScopedEnv variable("VELLUMKITE_AUTOMATION_NATIVE_HOST_PATH", (folder / "link" / "host").c_str());

    auto const profile = folder / "profile";
    // The profile folder does not exist yet; registration creates it along with the manifest's
    // folder.
    ASSERT_TRUE(register_native_host(profile));
    auto const manifest = profile / "NativeMessagingHosts" / "com.vellumkite.automation.json";
    EXPECT_EQ(read_text(manifest), native_host_manifest_text(fs::canonical(host).string(), automation_extension_id));
    EXPECT_EQ(mode_of(profile / "NativeMessagingHosts"), 0700u);
}

TEST(NativeHostRegistration, RefusesWhatIsNotAnExecutableFile)
{
    vk::test::TempDir folder;
    write_text(folder / "plain", "data");
    ::chmod((folder / "plain").c_str(), 0644);
    fs::create_directories(folder / "dir");
    // A missing file, a file without execute permission, a folder and an empty value. The folder
    // has execute bits, so testing permission without the file type would accept it.
    for (fs::path const& candidate : { folder / "missing", folder / "plain", folder / "dir", fs::path() }) {
        SCOPED_TRACE(candidate);
        vk::test::ScopedEnv variable("VELLUMKITE_AUTOMATION_NATIVE_HOST_PATH", candidate.c_str());
        auto registered = register_native_host(folder / "profile");
        ASSERT_FALSE(registered);
        EXPECT_EQ(registered.error(), "automation native messaging host is not installed");
    }
    // The host is checked before any folder is made, so a refusal leaves no profile behind.
    EXPECT_FALSE(fs::exists(folder / "profile"));
}

TEST(NativeHostRegistration, EnvironmentOverridesTheRecordedHost)
{
    vk::test::TempDir folder;
    write_extension_source(folder / "extension");
    // Recorded once for this test's process, as setup would.
    ASSERT_TRUE(configure_browser_resources(folder / "extension", vk::test::test_program("fake_browser")));
    // The first configuration stays for the life of the process; a later one reports false and
    // changes nothing.
    EXPECT_FALSE(configure_browser_resources(folder / "other", folder / "other-host"));
    EXPECT_EQ(automation_extension_source(), folder / "extension");
    // With the variable unset, the recorded program serves as the host.
    EXPECT_TRUE(register_native_host(folder / "profile"));

    // A bad value in the variable is an error of its own: there is no fallback to the recorded
    // host, although that one has just worked.
    vk::test::ScopedEnv variable("VELLUMKITE_AUTOMATION_NATIVE_HOST_PATH", (folder / "missing").c_str());
    auto registered = register_native_host(folder / "profile");
    ASSERT_FALSE(registered);
    EXPECT_EQ(registered.error(), "automation native messaging host is not installed");
}
