/*
 * Pins down how JSON from a caller becomes typed start requests, leases, connections and extension
 * packages, and how records and errors are turned back into text. Small builders supply a valid
 * value, and the tests change one part of it and check either the parsed fields or a fragment of
 * the refusal. Most of these types can arrive as an object with named keys or as an array whose
 * positions carry the meaning, and the two forms differ in how strictly they treat extra members.
 */
#include <vk/engine/error.hpp>
#include <vk/engine/types.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace vk;
using namespace vk::engine;
using core::json;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// In a braced list, nlohmann json makes an object when every element is a pair starting with a
// string, which is why these nested braces become keys and values.
json valid_lease()
{
    return { { "leaseId", "l-1" }, { "sessionId", "s-1" }, { "deviceId", "d-1" }, { "fencingToken", 7 } };
}

// The password doubles as a marker: the refusal tests search error messages for it to show that
// credentials do not leak into them.
json valid_proxy()
{
    return { { "mode", "proxy" }, { "profile_id", "p-1" }, { "revision", 3 }, { "proxy_type", "socks5" },
        { "host", "proxy.example" }, { "port", 1080 }, { "username", "user" }, { "password", "hunter2" } };
}

// Only the required fields.
json minimal_request()
{
    return { { "accountId", "a-1" }, { "platform", "tiktok" }, { "environmentOs", "windows" },
        { "fingerprintConfig", { { "screen", { { "width", 1920 } } } } }, { "fingerprintDigest", "sha256:00" },
        { "userDataPath", "/data/a-1/user-data" }, { "cachePath", "/data/a-1/cache" },
        { "downloadPath", "/data/a-1/downloads" }, { "connection", { { "mode", "direct" } } },
        { "lease", valid_lease() } };
}

// The twelve required positions: seed, data mode, account id, platform, system, fingerprint
// config, digest, three paths, connection and lease. The seed may be null but still has to hold
// its place. json::array is spelled out because a braced list of pairs would turn into an object.
json minimal_request_array()
{
    return json::array({ nullptr, "persistent", "a-1", "tiktok", "macos", nullptr, "sha256:00", "/u", "/c", "/d",
        json::array({ "direct" }), json::array({ "l-1", "s-1", "d-1", 7 }) });
}

} // namespace

// Optional fields left out become empty optionals, an empty list or false, and the data mode falls
// back to persistent.
TEST(ReadStartAccountRequest, FillsDefaultsOfLeftOutFields)
{
    auto request = read_start_account_request(minimal_request());
    ASSERT_TRUE(request) << request.error().message;
    EXPECT_FALSE(request->fingerprint_seed);
    EXPECT_EQ(request->user_data_mode, UserDataMode::Persistent);
    EXPECT_EQ(request->environment_os, EnvironmentOs::Windows);
    EXPECT_EQ(request->fingerprint_config["screen"]["width"], 1920);
    EXPECT_TRUE(std::holds_alternative<DirectConnection>(request->connection));
    // The outer parentheses keep the macro from splitting the braced value at its commas.
    EXPECT_EQ(request->lease, (LeaseBinding { "l-1", "s-1", "d-1", 7 }));
    EXPECT_FALSE(request->automation_bootstrap_url);
    EXPECT_FALSE(request->authorization_url);
    EXPECT_FALSE(request->startup_url);
    EXPECT_TRUE(request->extension_paths.empty());
    EXPECT_FALSE(request->headless);
}

TEST(ReadStartAccountRequest, ReadsEveryFieldGiven)
{
    auto value = minimal_request();
    // An empty seed is a value in its own right and must not be treated as a missing one.
    value["fingerprintSeed"] = "";
    // Besides a plain string, the mode may be an object with the mode as its single key and null
    // as its value.
    value["userDataMode"] = { { "ephemeral", nullptr } };
    // Null is accepted here and kept as null, although leaving the key out is refused.
    value["fingerprintConfig"] = nullptr;
    value["connection"] = valid_proxy();
    value["automationBootstrapUrl"] = "http://127.0.0.1/boot";
    // For an optional text, null means the same as leaving the key out.
    value["authorizationUrl"] = nullptr;
    value["startupUrl"] = "https://example.com/";
    value["extensionPaths"] = { "/e/1", "/e/2" };
    value["headless"] = true;
    // Unknown keys in the object form are ignored, whatever they hold.
    value["unknownKey"] = { 1, 2 };
    auto request = read_start_account_request(value);
    ASSERT_TRUE(request) << request.error().message;
    EXPECT_EQ(request->fingerprint_seed, std::optional<std::string>(""));
    EXPECT_EQ(request->user_data_mode, UserDataMode::Ephemeral);
    EXPECT_TRUE(request->fingerprint_config.is_null());
    // get_if returns null when the other alternative is held, so the pointer must be asserted
    // before it is used.
    auto const* proxy = std::get_if<ProxyConnection>(&request->connection);
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(proxy->port, 1080);
    EXPECT_EQ(proxy->password->expose(), "hunter2");
    EXPECT_EQ(request->automation_bootstrap_url, std::optional<std::string>("http://127.0.0.1/boot"));
    EXPECT_FALSE(request->authorization_url);
    EXPECT_EQ(request->extension_paths, (std::vector<std::string> { "/e/1", "/e/2" }));
    EXPECT_TRUE(request->headless);
}

TEST(ReadStartAccountRequest, RefusesBrokenRules)
{
    struct Case {
        char const* name;
        char const* key;
        json value; // discarded means: remove the key
        char const* complaint;
    };
    // Null is itself one of the tested values, so removal needs a marker of its own; a discarded
    // value cannot be confused with ordinary JSON.
    json const removed(json::value_t::discarded);
    // Each complaint is only a fragment of the message, enough to show that the refusal names the
    // right field. Null is refused for headless, userDataMode and extensionPaths even though
    // leaving them out is fine: a default applies to a missing key, not to a null. A refusal
    // inside a nested value carries the outer key first, as in the lease without a fencing token.
    Case const cases[] = {
        { "headless null", "headless", nullptr, "\"headless\" must be a boolean" },
        { "userDataMode null", "userDataMode", nullptr, "\"userDataMode\" must be one of" },
        { "extensionPaths null", "extensionPaths", nullptr, "\"extensionPaths\" must be an array of strings" },
        { "extensionPaths with a number", "extensionPaths", json::array({ "/e", 1 }), "\"extensionPaths\"" },
        { "no fingerprintConfig", "fingerprintConfig", removed, "\"fingerprintConfig\"" },
        { "no lease", "lease", removed, "\"lease\" must be struct LeaseBinding" },
        { "null lease", "lease", nullptr, "\"lease\" must be struct LeaseBinding" },
        { "no accountId", "accountId", removed, "\"accountId\"" },
        { "environmentOs unknown", "environmentOs", "linux", "one of \"macos\", \"windows\"" },
        { "userDataMode two keys", "userDataMode", { { "ephemeral", nullptr }, { "persistent", nullptr } },
            "\"userDataMode\"" },
        { "userDataMode capitalised", "userDataMode", "Ephemeral", "\"userDataMode\"" },
        { "connection without mode", "connection", { { "host", "h" } }, "internally tagged enum ConnectionConfig" },
        { "lease of 3 elements", "lease", json::array({ "l", "s", "d" }), "struct LeaseBinding with 4 elements" },
        { "nested lease refusal", "lease", { { "leaseId", "l" }, { "sessionId", "s" }, { "deviceId", "d" } },
            "\"lease\": struct LeaseBinding: \"fencingToken\"" },
        { "proxy with bad port", "connection", [] {
             // 65536 is one more than a 16-bit port can hold. This value also carries the
             // password, so it gives the leak check below something to find.
             auto proxy = valid_proxy();
             proxy["port"] = 65536;
             return proxy;
         }(),
            "\"port\"" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto value = minimal_request();
        if (c.value.is_discarded())
            value.erase(c.key);
        else
            value[c.key] = c.value;
        auto result = read_start_account_request(value);
        ASSERT_FALSE(result);
        EXPECT_THAT(result.error().message, HasSubstr(c.complaint));
        EXPECT_THAT(result.error().message, Not(HasSubstr("hunter2")));
    }
}

TEST(ReadStartAccountRequest, ArrayFormTakesTwelveToSeventeenElements)
{
    auto twelve = read_start_account_request(minimal_request_array());
    ASSERT_TRUE(twelve) << twelve.error().message;
    EXPECT_EQ(twelve->account_id, "a-1");
    EXPECT_TRUE(twelve->fingerprint_config.is_null());
    EXPECT_FALSE(twelve->headless);
    EXPECT_TRUE(twelve->extension_paths.empty());

    auto seventeen_value = minimal_request_array();
    // Five elements follow the required twelve: three addresses, the extension paths and the
    // headless flag, making seventeen. Nulls fill the addresses that are not given.
    for (json element : { json("http://boot"), json(nullptr), json(nullptr), json::array({ "/x" }), json(true) })
        seventeen_value.push_back(element);
    auto seventeen = read_start_account_request(seventeen_value);
    ASSERT_TRUE(seventeen) << seventeen.error().message;
    EXPECT_TRUE(seventeen->headless);
    EXPECT_EQ(seventeen->extension_paths.size(), 1u);

    auto eleven = minimal_request_array();
    // Index 11 is the lease, the last required element. The refusal still names 17, the full
    // length, and not the minimum of twelve.
    eleven.erase(11);
    auto refused_short = read_start_account_request(eleven);
    ASSERT_FALSE(refused_short);
    EXPECT_THAT(refused_short.error().message, HasSubstr("struct StartAccountRequest with 17 elements"));

    // An eighteenth element is refused even though it is null, whereas the object form ignores
    // unknown keys.
    seventeen_value.push_back(nullptr);
    auto refused_long = read_start_account_request(seventeen_value);
    ASSERT_FALSE(refused_long);
    EXPECT_THAT(refused_long.error().message, HasSubstr("fewer elements in array"));

    auto null_mode = minimal_request_array();
    // Only the seed and the fingerprint config tolerate null among these first positions' nulls;
    // the data mode does not, even though the object form may omit it.
    null_mode[1] = nullptr;
    EXPECT_FALSE(read_start_account_request(null_mode));

    for (json scalar : { json("text"), json(5), json(true), json(nullptr) })
        EXPECT_FALSE(read_start_account_request(scalar));
}

TEST(ReadLeaseBinding, FencingTokenIsAnUnsignedSixtyFourBitInteger)
{
    struct Case {
        char const* name;
        json token;
        bool accepted;
    };
    // The parser stores 1e3 and 5.0 as floating point, and also 18446744073709551616, which no
    // longer fits 64 bits. All three are refused for their type, although each is a whole number.
    Case const cases[] = {
        { "zero", 0, true },
        { "largest", json(std::numeric_limits<std::uint64_t>::max()), true },
        { "negative", -1, false },
        { "exponent", json::parse("1e3"), false },
        { "fraction zero", json::parse("5.0"), false },
        { "too large", json::parse("18446744073709551616"), false },
        { "string", "7", false },
        { "null", nullptr, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto value = valid_lease();
        value["fencingToken"] = c.token;
        auto lease = read_lease_binding(value);
        EXPECT_EQ(bool(lease), c.accepted);
        // JSON numbers compare by value across signed and unsigned storage, so the signed 0 in the
        // table equals the unsigned token read back.
        if (lease)
            EXPECT_EQ(json(lease->fencing_token), c.token);
        else
            EXPECT_THAT(lease.error().message, HasSubstr("\"fencingToken\""));
    }
    auto from_array = read_lease_binding(json::array({ "l", "s", "d", 18446744073709551615ull }));
    ASSERT_TRUE(from_array);
    EXPECT_EQ(from_array->fencing_token, 18446744073709551615ull);
    // The array form takes exactly four elements, so both three and five are refused.
    for (auto const& array : { json::array({ "l", "s", "d" }), json::array({ "l", "s", "d", 1, 2 }) }) {
        auto refused = read_lease_binding(array);
        ASSERT_FALSE(refused);
        EXPECT_THAT(refused.error().message, HasSubstr("struct LeaseBinding"));
    }
}

TEST(ReadConnectionConfig, ReadsBothVariantsInBothForms)
{
    struct Case {
        char const* name;
        json value;
        bool accepted;
        // Looked at only when the value is accepted; for refused cases it has no effect.
        bool proxy;
    };
    // Starts from a fresh valid proxy each time, so a case differs in just one key. A discarded
    // value removes the key instead of setting it.
    auto patched = [](char const* key, json value) {
        auto proxy = valid_proxy();
        if (value.is_discarded())
            proxy.erase(key);
        else
            proxy[key] = std::move(value);
        return proxy;
    };
    json const removed(json::value_t::discarded);
    // The mode is matched exactly, so "Direct" is refused. A direct object ignores other keys,
    // even a port that is not a number, but a direct array may hold nothing after its tag. A proxy
    // array needs all eight elements, with null standing for absent credentials. Ports run from 0
    // to 65535, and an unknown proxy type still passes, because reading checks only the shape.
    Case const cases[] = {
        { "direct", { { "mode", "direct" } }, true, false },
        { "direct with other keys", { { "mode", "direct" }, { "host", "h" }, { "port", "x" } }, true, false },
        { "capital Direct", { { "mode", "Direct" } }, false, false },
        { "no mode", { { "host", "h" } }, false, false },
        { "mode not a string", { { "mode", 1 } }, false, false },
        { "mode as enum object", { { "mode", { { "direct", nullptr } } } }, false, false },
        { "proxy", valid_proxy(), true, true },
        { "port 0", patched("port", 0), true, true },
        { "port 65535", patched("port", 65535), true, true },
        { "port 65536", patched("port", 65536), false, true },
        { "port -1", patched("port", -1), false, true },
        { "revision -1", patched("revision", -1), false, true },
        { "revision 1.5", patched("revision", 1.5), false, true },
        { "unknown proxy_type is read", patched("proxy_type", "ftp"), true, true },
        { "no host", patched("host", removed), false, true },
        { "array direct", json::array({ "direct" }), true, false },
        { "array direct with more", json::array({ "direct", 1 }), false, false },
        { "array proxy", json::array({ "proxy", "p", 1, "http", "h", 8080, nullptr, nullptr }), true, true },
        { "array proxy short", json::array({ "proxy", "p", 1, "http", "h", 8080, nullptr }), false, true },
        { "array unknown tag", json::array({ "tunnel" }), false, false },
        { "empty array", json::array(), false, false },
        { "string", "direct", false, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = read_connection_config(c.value);
        // Prints the refusal when the outcome is unexpected. Being an ASSERT, it ends the whole
        // test, so later cases do not run.
        ASSERT_EQ(bool(config), c.accepted) << (config ? "" : config.error().message);
        if (config)
            EXPECT_EQ(std::holds_alternative<ProxyConnection>(*config), c.proxy);
        else
            EXPECT_THAT(config.error().message, Not(HasSubstr("hunter2")));
    }
}

TEST(ReadConnectionConfig, ProxyWithoutCredentialsHasNeither)
{
    // One credential is removed and the other set to null; both must come out as absent.
    auto value = valid_proxy();
    value.erase("username");
    value["password"] = nullptr;
    auto config = read_connection_config(value);
    ASSERT_TRUE(config);
    auto const& proxy = std::get<ProxyConnection>(*config);
    EXPECT_FALSE(proxy.username);
    EXPECT_FALSE(proxy.password);
}

TEST(ReadBrowserExtensionPackage, ReadsObjectAndArrayForms)
{
    json const object = { { "name", "ext" }, { "sha256", "ab" }, { "sizeBytes", 10 }, { "downloadUrl", "https://x" },
        { "extra", 1 } };
    // A single list may mix the two forms, since each element is read by itself. The extra key in
    // the object is ignored.
    auto packages = read_browser_extension_packages(json::array({ object, json::array({ "e2", "cd", 0, "u" }) }));
    ASSERT_TRUE(packages) << packages.error().message;
    ASSERT_EQ(packages->size(), 2u);
    EXPECT_EQ((*packages)[0].size_bytes, 10u);
    EXPECT_EQ((*packages)[1].name, "e2");

    auto short_array = read_browser_extension_package(json::array({ "e", "s", 1 }));
    ASSERT_FALSE(short_array);
    EXPECT_THAT(short_array.error().message, HasSubstr("struct BrowserExtensionPackage with 4 elements"));
    // Null does not stand for an empty list; the packages must come as an array.
    EXPECT_FALSE(read_browser_extension_packages(nullptr));
    // Sizes are unsigned: 0 is accepted in the array form above, while -1 makes the reading of the
    // whole list fail.
    auto negative = object;
    negative["sizeBytes"] = -1;
    EXPECT_FALSE(read_browser_extension_packages(json::array({ negative })));
}

// Compares whole texts, so a change in key order, spelling or spacing fails here just as a wrong
// value would.
TEST(WriteRecords, MembersInDeclaredOrder)
{
    EXPECT_EQ(core::to_text(to_json(AccountRuntimeRecord { "a-1", RuntimeStatus::Stopped, "l", "s", 0 })),
        R"({"accountId":"a-1","status":"stopped","leaseId":"l","sessionId":"s","fencingToken":0})");
    // The largest 64-bit token must be written with all its digits; passing through a double would
    // round it.
    EXPECT_EQ(core::to_text(to_json(AccountRuntimeRecord {
                  "a", RuntimeStatus::Running, "l", "s", std::numeric_limits<std::uint64_t>::max() })),
        R"({"accountId":"a","status":"running","leaseId":"l","sessionId":"s","fencingToken":18446744073709551615})");
    EXPECT_EQ(core::to_text(to_json(EphemeralSessionRecord {
                  "s-1", RuntimeStatus::Running, true, EnvironmentOs::Windows, "fp_a-1", 300, 1700000000123 })),
        R"({"sessionId":"s-1","status":"running","headless":true,"environmentOs":"windows","fingerprintId":"fp_a-1",)"
        R"("idleTimeoutSecs":300,"expiresAtMs":1700000000123})");
}

TEST(RuntimeError, MessageIsKindTextAndDetail)
{
    struct Case {
        ErrorKind kind;
        char const* message;
        char const* code;
    };
    // The first three kinds have a fixed text and drop the detail, while the other four append it
    // after a colon. Every case is given the same detail, so the table shows which kinds use it.
    Case const cases[] = {
        { ErrorKind::AlreadyRunning, "account is already running locally", "ACCOUNT_ALREADY_RUNNING" },
        { ErrorKind::NotRunning, "account is not running locally", "ACCOUNT_NOT_RUNNING" },
        { ErrorKind::NotConfigured, "browser sidecar is not configured", "BROWSER_NOT_CONFIGURED" },
        { ErrorKind::ProxyUnavailable, "proxy is unavailable: unsupported proxy type", "PROXY_UNAVAILABLE" },
        { ErrorKind::LaunchFailed, "failed to launch browser: unsupported proxy type", "BROWSER_LAUNCH_FAILED" },
        { ErrorKind::StopFailed, "failed to stop browser: unsupported proxy type", "BROWSER_STOP_FAILED" },
        { ErrorKind::CookieSyncFailed, "failed to sync cookies: unsupported proxy type", "COOKIE_SYNC_FAILED" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.code);
        auto const error = make_error(c.kind, "unsupported proxy type");
        EXPECT_EQ(error.kind, c.kind);
        EXPECT_EQ(error.message, c.message);
        EXPECT_EQ(error_code(c.kind), c.code);
    }
}
