#include "archive_fixture.hpp"

#include <vk/engine/extensions/extension_packages.hpp>

#include <vk/core/crypto.hpp>
#include <vk/core/encoding.hpp>
#include <vk/core/process.hpp>
#include <vk/test/fake_platform.hpp>
#include <vk/test/temp_dir.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include <unistd.h>

namespace fs = std::filesystem;
using namespace vk;
using namespace vk::engine;
using namespace vk::engine::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

std::string sha256_hex(std::string const& bytes)
{
    return core::hex_encode(*core::sha256(bytes));
}

std::string package_archive(std::vector<std::pair<std::string, std::string>> const& files)
{
    std::string tar;
    for (auto const& [name, content] : files)
        tar += raw_entry(name, content);
    return gzip(tar + end_blocks());
}

std::string const good_archive
    = package_archive({ { "manifest.json", R"({"manifest_version":3,"name":"P","version":"1"})" },
        { "js/background.js", "console.log(1);\n" } });

BrowserExtensionPackage package_for(std::string const& archive, std::string const& url, std::string name = "P")
{
    return { std::move(name), sha256_hex(archive), archive.size(), url };
}

// Entries of the store other than package folders: staging folders must never outlive a call.
std::vector<std::string> staging_left(fs::path const& store)
{
    std::vector<std::string> names;
    if (!fs::exists(store))
        return names;
    for (auto const& entry : fs::directory_iterator(store))
        if (entry.path().filename().string().starts_with(".staging-"))
            names.push_back(entry.path().filename().string());
    return names;
}

std::string failure(std::string const& name, std::string const& text)
{
    return "插件「" + name + "」加载失败：" + text;
}

class ExtensionPackages : public ::testing::Test {
protected:
    ExtensionPackages()
    {
        server.route("GET", "/good", [](auto const&) { return vk::test::FakeResponse { 200, {}, good_archive }; });
        server.route("GET", "/moved", [](auto const&) {
            return vk::test::FakeResponse { 302, { { "Location", "/good" } }, "" };
        });
    }
    std::string url(std::string const& path) const { return server.base_url() + path; }

    TempDir folder;
    fs::path const store = folder.path() / "data" / "browser-extensions";
    vk::test::FakeHttpServer server;
};

} // namespace

TEST_F(ExtensionPackages, DownloadsVerifiesUnpacksAndThenReusesThePackage)
{
    auto const package = package_for(good_archive, url("/moved"));
    auto prepared = prepare_browser_extensions(store, { package });
    ASSERT_TRUE(prepared) << prepared.error();
    auto const expected = fs::canonical(store / package.sha256).string();
    EXPECT_THAT(*prepared, ElementsAre(expected));
    EXPECT_EQ(read_file(fs::path(expected) / "js" / "background.js"), "console.log(1);\n");
    EXPECT_THAT(staging_left(store), IsEmpty());
    EXPECT_EQ(server.requests().size(), 2u); // the redirect and the archive

    // Ready: no request at all, even with a size and a URL that would be refused.
    server.clear_requests();
    auto again = prepare_browser_extensions(store, { { "P", package.sha256, 0, "ftp://nowhere/x" } });
    ASSERT_TRUE(again) << again.error();
    EXPECT_THAT(*again, ElementsAre(expected));
    EXPECT_THAT(server.requests(), IsEmpty());
    EXPECT_THAT(*prepare_browser_extensions(store, {}), IsEmpty());
}

TEST_F(ExtensionPackages, RefusesPackagesAndRepliesThatDoNotMatch)
{
    server.route("GET", "/longer", [](auto const&) { return vk::test::FakeResponse { 200, {}, good_archive + "x" }; });
    server.route("GET", "/shorter", [](auto const&) {
        return vk::test::FakeResponse { 200, {}, good_archive.substr(0, good_archive.size() - 1) };
    });
    auto const good = package_for(good_archive, url("/good"));
    auto with = [&](auto change) {
        auto package = good;
        change(package);
        return package;
    };
    struct Case {
        char const* name;
        BrowserExtensionPackage package;
        std::string text;
    };
    std::string upper = good.sha256;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    Case const cases[] = {
        { "upper-case digest", with([&](auto& p) { p.sha256 = upper; }), "校验值无效" },
        { "63 digits", with([](auto& p) { p.sha256.pop_back(); }), "校验值无效" },
        { "a g", with([](auto& p) { p.sha256.back() = 'g'; }), "校验值无效" },
        { "size 0", with([](auto& p) { p.size_bytes = 0; }), "插件包大小无效" },
        { "size over 64 MiB", with([](auto& p) { p.size_bytes = 67'108'865; }), "插件包大小无效" },
        { "size of 64 MiB is sent", with([&](auto& p) {
             p.size_bytes = 67'108'864;
             p.download_url = url("/missing");
         }),
            "下载失败（404 Not Found）" },
        { "ftp", with([](auto& p) { p.download_url = "ftp://127.0.0.1/p.tgz"; }), "下载地址无效" },
        { "no scheme", with([](auto& p) { p.download_url = "127.0.0.1/p.tgz"; }), "下载地址无效" },
        { "one byte more", with([&](auto& p) { p.download_url = url("/longer"); }), "插件包大小不一致" },
        { "one byte less", with([&](auto& p) { p.download_url = url("/shorter"); }), "插件包校验失败" },
        { "wrong digest", with([](auto& p) { p.sha256 = std::string(64, 'a'); }), "插件包校验失败" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto prepared = prepare_browser_extensions(store, { c.package });
        ASSERT_FALSE(prepared);
        EXPECT_EQ(prepared.error(), failure("P", c.text));
    }
    // Nothing listens on a port taken and released at once.
    auto refused
        = prepare_browser_extensions(store, { with([](auto& p) { p.download_url = "http://127.0.0.1:1/p"; }) });
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error(), ::testing::StartsWith(failure("P", "下载失败：")));
    EXPECT_FALSE(fs::exists(store));
}

TEST_F(ExtensionPackages, FirstPackageStaysWhenTheSecondFails)
{
    auto const first = package_for(good_archive, url("/good"), "First");
    auto prepared
        = prepare_browser_extensions(store, { first, { "Second", std::string(64, 'c'), 10, url("/missing") } });
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error(), failure("Second", "下载失败（404 Not Found）"));
    EXPECT_TRUE(fs::exists(store / first.sha256 / "manifest.json"));
}

TEST_F(ExtensionPackages, ConcurrentPreparationsOfOnePackageBothSucceed)
{
    auto const package = package_for(good_archive, url("/good"));
    auto run = [&] { return prepare_browser_extensions(store, { package }); };
    auto a = std::async(std::launch::async, run);
    auto b = std::async(std::launch::async, run);
    auto first = a.get();
    auto second = b.get();
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*first, *second);
    EXPECT_THAT(staging_left(store), IsEmpty());
}

TEST(ExtensionUnpack, RefusesArchivesOutsideTheRulesAndLeavesNoStagingFolder)
{
    std::string const manifest = raw_entry("manifest.json", "{}");
    auto huge = [](std::string const& name, std::uint64_t size) {
        return raw_header({ .name = name, .size = size }) + std::string(512, 'x');
    };
    std::string many;
    for (int i = 0; i <= 10'000; ++i)
        many += raw_entry("f" + std::to_string(i), "");
    struct Case {
        char const* name;
        std::string tar;
        std::string text; // empty: the system's text, whatever it is
    };
    Case const cases[] = {
        { "folder entry", raw_entry("js/", "", '5') + manifest, "插件包路径或类型无效" },
        { "dot-dot part", manifest + raw_entry("js/../../x", "a"), "插件包路径或类型无效" },
        { "absolute", manifest + raw_entry("/tmp/x", "a"), "插件包路径或类型无效" },
        { "colon", manifest + raw_entry("a:b", "a"), "插件包路径或类型无效" },
        { "backslash", manifest + raw_entry("a\\b", "a"), "插件包路径或类型无效" },
        { "empty part", manifest + raw_entry("a//b", "a"), "插件包路径或类型无效" },
        { "hard link", manifest + raw_entry("h", "", '1'), "插件包路径或类型无效" },
        { "symbolic link", manifest + raw_entry("s", "", '2'), "插件包路径或类型无效" },
        { "sparse file", manifest + raw_entry("s", "", 'S'), "插件包路径或类型无效" },
        { "10,001 files", manifest + many, "插件包路径或类型无效" },
        { "not text", manifest + raw_entry("bad\xff", "a"), "插件包路径不是有效文本" },
        { "stated sizes adding up to over 256 MiB",
            manifest + raw_entry("a", std::string(1u << 20, 'x')) + huge("b", (255ull << 20) + 1),
            "插件解压大小超过限制" },
        { "stated size over 256 MiB", manifest + huge("a", (256ull << 20) + 1), "插件解压大小超过限制" },
        { "pax size of 2^64 - 1", manifest + pax_sized_entry("a", "18446744073709551615"), "插件解压大小超过限制" },
        { "no manifest at the top", raw_entry("sub/manifest.json", "{}"), "插件包缺少 manifest.json" },
        { "short entry", manifest + raw_header({ .name = "a", .size = 4000 }) + std::string(512, 'x'),
            "插件文件大小校验失败" },
        { "path twice", manifest + raw_entry("a", "1") + raw_entry("a", "2"), "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        auto const store = folder.path() / "store";
        auto const archive = gzip(c.tar + end_blocks());
        auto unpacked = unpack_extension_package(store, store / "pkg", bytes_of(archive));
        ASSERT_FALSE(unpacked);
        if (!c.text.empty()) {
            EXPECT_EQ(unpacked.error(), c.text);
        }
        EXPECT_THAT(staging_left(store), IsEmpty());
        EXPECT_FALSE(fs::exists(store / "pkg"));
    }
}

// Staging folders of unpacks that a killed program never finished go at the next start.
TEST(ExtensionUnpack, StartUpRemovesStagingFoldersOfEndedPrograms)
{
    core::ProcessOptions quick;
    quick.program = "/bin/true";
    auto ended = core::spawn(quick);
    ASSERT_TRUE(ended);
    auto const dead = std::to_string(ended->pid());
    for (auto status = ended->try_wait(); status && !*status; status = ended->try_wait())
        ::usleep(1000);
    TempDir folder;
    auto const store = folder.path() / "store";
    auto const elsewhere = folder.path() / "elsewhere";
    write_file(elsewhere / "keep", "x");
    write_file(store / (".staging-" + dead + "-1") / "manifest.json", "{}");
    write_file(store / (".staging-" + std::to_string(::getpid()) + "-2") / "manifest.json", "{}");
    write_file(store / ".staging-1-3" / "manifest.json", "{}"); // pid 1 lives
    write_file(store / ".staging-x-4" / "manifest.json", "{}");
    fs::create_directory_symlink(elsewhere, store / (".staging-" + dead + "-5"));
    write_file(store / "pkg" / "manifest.json", "{}");

    cleanup_extension_staging(store);
    EXPECT_THAT(staging_left(store),
        ::testing::UnorderedElementsAre(".staging-1-3", ".staging-x-4", ".staging-" + dead + "-5"));
    EXPECT_TRUE(fs::exists(elsewhere / "keep"));
    EXPECT_TRUE(fs::exists(store / "pkg" / "manifest.json"));
}

TEST(ExtensionUnpack, NeverReplacesAnExistingPackageFolder)
{
    TempDir folder;
    auto const store = folder.path() / "store";
    auto const archive = bytes_of(good_archive);
    // Another unpack finished first: its folder is the package.
    ASSERT_TRUE(unpack_extension_package(store, store / "done", archive));
    write_file(store / "done" / "js" / "background.js", "theirs");
    EXPECT_TRUE(unpack_extension_package(store, store / "done", archive));
    EXPECT_EQ(read_file(store / "done" / "js" / "background.js"), "theirs");

    // A folder without manifest.json in the package's place fails every time.
    fs::create_directories(store / "empty");
    auto refused = unpack_extension_package(store, store / "empty", archive);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error(), HasSubstr("os error"));
    EXPECT_THAT(staging_left(store), IsEmpty());
    EXPECT_TRUE(fs::is_empty(store / "empty"));
}
