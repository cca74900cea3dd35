#include "launch_fixture.hpp"

#include <vk/engine/launch/fingerprint.hpp>

#include <vk/test/temp_dir.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace vk;
using namespace vk::engine;
using vk::engine::test::launch_request;

namespace {

core::json derived(StartAccountRequest const& request)
{
    return fingerprint_document(request, 153);
}

} // namespace

TEST(FingerprintFile, WindowsDirectWithoutConfigurationIsTheDefaultDocument)
{
    auto const request = launch_request("/unused");
    std::string const expected = R"({
  "browser": {
    "architecture": "x86",
    "bitness": "64",
    "navigatorPlatform": "Win32",
    "platformFamily": "windows",
    "platformVersion": "10.0.0",
    "userAgent": "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/153.0.0.0 Safari/537.36"
  },
  "display": {
    "mode": "system"
  },
  "geolocation": {
    "permission": "prompt",
    "source": "system"
  },
  "graphics": {
    "gpuProfile": "auto",
    "webglImage": "seeded",
    "webglRenderer": "system",
    "webglVendor": "system",
    "webgpu": "disabled"
  },
  "hardware": {
    "deviceMemory": 8,
    "fontsProfile": "auto",
    "hardwareConcurrency": 8,
    "mediaDevicesProfile": "system",
    "speechVoicesProfile": "auto"
  },
  "id": "fp_acc-1",
  "locale": {
    "languages": [
      "en-US",
      "en"
    ],
    "timezone": "UTC",
    "uiLanguage": "en-US"
  },
  "mode": "generated",
  "network": {
    "webrtcPolicy": "default"
  },
  "noise": {
    "audioContext": "seeded",
    "canvas": "seeded",
    "clientRects": "native",
    "mediaDevices": "native"
  },
  "schemaVersion": 1,
  "seed": "2d542d289409db6f3c5241e1274552766587c940c881dd1ff20795a0c3a25673"
})";
    EXPECT_EQ(fingerprint_text(request, 153), expected);
}

TEST(FingerprintFile, MacosProxyWithFullConfigurationWritesTheGoldenBytes)
{
    vk::test::TempDir folder;
    auto request = launch_request(folder.path());
    request.environment_os = EnvironmentOs::Macos;
    request.fingerprint_seed = "seed-x";
    request.connection = ProxyConnection { "p-1", 3, "http", "proxy.example", 8080, std::nullopt, std::nullopt };
    request.fingerprint_config = core::json::parse(R"({
        "locale": { "primary": "de-DE", "languages": ["de-DE", "", 5, "en"] },
        "timezone": { "id": "Europe/Berlin" },
        "hardware": { "memoryGb": 6, "cpu": 16 },
        "geolocation": { "source": "ip_snapshot", "latitude": 52.52, "longitude": 13.405, "accuracy": 50 },
        "screen": { "width": 1920 }
    })");
    std::string const expected = R"({
  "browser": {
    "architecture": "arm",
    "bitness": "64",
    "navigatorPlatform": "MacIntel",
    "platformFamily": "macos",
    "platformVersion": "15.0.0",
    "userAgent": "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/153.0.0.0 Safari/537.36"
  },
  "display": {
    "mode": "system"
  },
  "geolocation": {
    "accuracy": 50,
    "latitude": 52.52,
    "longitude": 13.405,
    "permission": "prompt",
    "source": "proxy_ip"
  },
  "graphics": {
    "gpuProfile": "auto",
    "webglImage": "seeded",
    "webglRenderer": "system",
    "webglVendor": "system",
    "webgpu": "disabled"
  },
  "hardware": {
    "deviceMemory": 4,
    "fontsProfile": "auto",
    "hardwareConcurrency": 8,
    "mediaDevicesProfile": "system",
    "speechVoicesProfile": "auto"
  },
  "id": "fp_acc-1",
  "locale": {
    "languages": [
      "de-DE",
      "en"
    ],
    "timezone": "Europe/Berlin",
    "uiLanguage": "de-DE"
  },
  "mode": "generated",
  "network": {
    "webrtcPolicy": "proxy_only"
  },
  "noise": {
    "audioContext": "seeded",
    "canvas": "seeded",
    "clientRects": "native",
    "mediaDevices": "native"
  },
  "schemaVersion": 1,
  "seed": "seed-x"
})";
    auto const path = folder / "fingerprint.json";
    // A file left from an earlier launch, longer than the new one and open to others.
    vk::engine::test::write_text(path, std::string(8000, 'x'));
    ::chmod(path.c_str(), 0644);
    ASSERT_TRUE(write_fingerprint_profile(request, 153, path));
    EXPECT_EQ(vk::engine::test::read_text(path), expected);
    struct stat info { };
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(FingerprintFile, DerivesEachValueByItsRule)
{
    struct Case {
        char const* name;
        char const* config;
        bool proxied;
        char const* pointer;
        core::json expected;
    };
    Case const cases[] = {
        { "memory 0", R"({"hardware":{"memoryGb":0}})", false, "/hardware/deviceMemory", 1 },
        { "memory 1", R"({"hardware":{"memoryGb":1}})", false, "/hardware/deviceMemory", 1 },
        { "memory 3", R"({"hardware":{"memoryGb":3}})", false, "/hardware/deviceMemory", 2 },
        { "memory 7", R"({"hardware":{"memoryGb":7}})", false, "/hardware/deviceMemory", 4 },
        { "memory 64", R"({"hardware":{"memoryGb":64}})", false, "/hardware/deviceMemory", 8 },
        { "memory with a fraction", R"({"hardware":{"memoryGb":4.0}})", false, "/hardware/deviceMemory", 8 },
        { "negative memory", R"({"hardware":{"memoryGb":-2}})", false, "/hardware/deviceMemory", 8 },
        { "memory as text", R"({"hardware":{"memoryGb":"4"}})", false, "/hardware/deviceMemory", 8 },
        { "duplicate and empty languages", R"({"locale":{"languages":["fr","",1,"fr"]}})", false, "/locale",
            core::json::parse(R"({"languages":["fr","fr"],"timezone":"UTC","uiLanguage":"fr"})") },
        { "no usable language", R"({"locale":{"languages":["",null]}})", false, "/locale/languages",
            core::json::parse(R"(["en-US","en"])") },
        { "empty timezone kept", R"({"timezone":{"id":""}})", false, "/locale/timezone", "" },
        { "timezone not text", R"({"timezone":{"id":3}})", false, "/locale/timezone", "UTC" },
        { "config not an object", R"([1,2])", true, "/geolocation",
            core::json::parse(R"({"permission":"block","source":"proxy_ip"})") },
        { "snapshot with latitude only, direct", R"({"geolocation":{"source":"ip_snapshot","latitude":1.5}})", false,
            "/geolocation",
            core::json::parse(
                R"({"accuracy":null,"latitude":1.5,"longitude":null,"permission":"prompt","source":"proxy_ip"})") },
        { "snapshot copies any value", R"({"geolocation":{"source":"ip_snapshot","latitude":"n","longitude":[1]}})",
            true, "/geolocation",
            core::json::parse(
                R"({"accuracy":null,"latitude":"n","longitude":[1],"permission":"prompt","source":"proxy_ip"})") },
        { "source block, proxy", R"({"geolocation":{"source":"block"}})", true, "/geolocation",
            core::json::parse(R"({"permission":"block","source":"proxy_ip"})") },
        { "source system, direct", R"({"geolocation":{"source":"system","latitude":3}})", false, "/geolocation",
            core::json::parse(R"({"permission":"prompt","source":"system"})") },
        { "webrtc follows the connection only", R"({"geolocation":{"source":"ip_snapshot"}})", true,
            "/network/webrtcPolicy", "proxy_only" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = launch_request("/unused");
        request.fingerprint_config = core::json::parse(c.config);
        if (c.proxied)
            request.connection = ProxyConnection { "p", 1, "socks5", "h", 1080, std::nullopt, std::nullopt };
        EXPECT_EQ(derived(request).at(core::json::json_pointer(c.pointer)), c.expected);
    }
}

TEST(FingerprintFile, EmptySeedFallsBackToTheDigestAndBuildsRepeatExactly)
{
    auto request = launch_request("/unused");
    auto const from_digest = derived(request)["seed"];
    request.fingerprint_seed = "";
    EXPECT_EQ(derived(request)["seed"], from_digest);
    EXPECT_EQ(fingerprint_text(request, 153), fingerprint_text(request, 153));
    // The zero byte separates the two texts: moving a character across it changes the seed.
    auto shifted = request;
    shifted.account_id = "acc-1s";
    shifted.fingerprint_digest = request.fingerprint_digest.substr(1);
    EXPECT_NE(derived(shifted)["seed"], from_digest);
}

TEST(FingerprintFile, WriteFailureIsALaunchFailure)
{
    vk::test::TempDir folder;
    auto const written = write_fingerprint_profile(launch_request(folder.path()), 153, folder / "missing" / "f.json");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, ErrorKind::LaunchFailed);
    EXPECT_TRUE(written.error().message.starts_with("failed to launch browser: ")) << written.error().message;
}
