// The start-page rules judged by Node's URL (the browsers' reading of a URL) as well as by ours:
// whatever the engine lets through is what the browser will open.

#include "../launch_fixture.hpp"

#include <vk/engine/launch/browser_launch.hpp>

#include <vk/core/json.hpp>
#include <vk/core/process.hpp>
#include <vk/core/utf8.hpp>

#include <gtest/gtest.h>

#include <filesystem>

using namespace vk;
using namespace vk::engine;

namespace {

// For each authorization page: Node's serialisation when Node reads it as an allowed page, else null.
// For each start-up URL: the same when Node reads it as http(s) with a host and without credentials.
constexpr char const* oracle_script = R"JS(
const input = JSON.parse(process.argv[1]);
const pages = [['api.instagram.com', '/oauth/authorize'], ['www.tiktok.com', '/v2/auth/authorize/']];
const parse = (text) => { try { return new URL(text); } catch (e) { return null; } };
const authorization = input.authorization.map((text) => {
    const u = parse(text);
    if (!u) return null;
    const fragment = u.href.includes('#');
    const allowed = u.protocol === 'https:' && u.hostname !== '' && u.port === '' && u.username === ''
        && u.password === '' && !fragment && pages.some(([host, path]) => u.hostname === host && u.pathname === path);
    return allowed ? u.href : null;
});
const startup = input.startup.map((text) => {
    const u = parse(text);
    const allowed = !!u && (u.protocol === 'http:' || u.protocol === 'https:') && u.hostname !== ''
        && u.username === '' && u.password === '';
    return allowed ? u.href : null;
});
process.stdout.write(JSON.stringify({ authorization, startup }));
)JS";

} // namespace

TEST(StartUrlOracle, OurDecisionsAndWhatWePassMatchNodesReading)
{
    // Every expected value comes from Node, so without it there is nothing to compare with.
    if (!std::filesystem::exists("/usr/bin/node"))
        GTEST_SKIP() << "Node.js is not installed";
    // Port 443 is the default for https, so Node reports an empty port and accepts it, while 444
    // stays and gives null. "/oauth/x/../authorize" resolves to the allowed path, but
    // "%61uthorize" keeps its escape and does not match. "?x#" is refused because the script looks
    // for '#' in the whole address: the hash property is empty for a bare '#'.
    std::vector<std::string> const authorization = {
        "https://api.instagram.com/oauth/authorize",
        "https://API.Instagram.COM/oauth/authorize",
        "https://api.instagram.com:443/oauth/authorize",
        "https://api.instagram.com:444/oauth/authorize",
        "https://api.instagram.com./oauth/authorize",
        "https://api%2Einstagram.com/oauth/authorize",
        "https://\xef\xbd\x81pi.instagram.com/oauth/authorize",
        "https:api.instagram.com/oauth/authorize",
        "https:/api.instagram.com/oauth/authorize",
        "https://api.instagram.com\\oauth\\authorize",
        "https://api.instagram.com/oauth/x/../authorize",
        "https://api.instagram.com/oauth/%61uthorize",
        "https://api.instagram.com/oauth/authorize?",
        "https://api.instagram.com/oauth/authorize?x#",
        "https://api.instagram.com/oauth/authorize?state=a b\"c<d>'e",
        "https://user@api.instagram.com/oauth/authorize",
        "https://:@api.instagram.com/oauth/authorize",
        "https://www.tiktok.com/v2/auth/authorize/?client_key=k",
        "https://www.tiktok.com/v2/auth/authorize",
        "https://www.tiktok.com/v2/auth/authorize//",
        "http://www.tiktok.com/v2/auth/authorize/",
        "wss://www.tiktok.com/v2/auth/authorize/",
        "https://www.tiktok.com/oauth/authorize",
        " https://api.instagram.com/oauth/authorize",
    };
    std::vector<std::string> const startup = {
        "https://example.com",
        "http://EXAMPLE.com:8080/a?b#c",
        "https://u:p@example.com/",
        "https://u@example.com/",
        "https://:@example.com/",
        "http:example.com",
        "https:///example.com",
        "ftp://example.com/",
        "file:///etc/passwd",
        "javascript:alert(1)",
        "about:blank",
        "example.com",
        "https://",
        "https://[::1]:99/",
        "https://exa mple.com/",
        "https://%zz/",
    };
    core::json const input { { "authorization", authorization }, { "startup", startup } };
    core::ProcessOptions options;
    options.program = "/usr/bin/node";
    // With -e there is no script path in process.argv, so the JSON is argv[1].
    options.arguments = { "-e", oracle_script, input.dump() };
    auto output = core::run_program(options, 1 << 20, std::chrono::seconds(60));
    ASSERT_TRUE(output) << output.error().message;
    // An exception in the script ends Node with a failing status; its standard error then says
    // why.
    ASSERT_TRUE(output->status.success()) << output->standard_error;
    auto const oracle = core::json::parse(output->standard_output);

    // Node's serialisation of an accepted page, or null.
    auto const ours = [](std::expected<std::string, std::string_view> const& chosen) {
        // A refusal becomes JSON null, as in the script, so one comparison catches a wrong
        // acceptance, a wrong refusal and a differing address. The reason for a refusal is not
        // compared.
        return chosen ? core::json(*chosen) : core::json(nullptr);
    };
    // Each URL gets a fresh request, so no earlier case can affect the choice.
    for (std::size_t i = 0; i < authorization.size(); ++i) {
        auto request = vk::engine::test::launch_request("/unused");
        request.authorization_url = authorization[i];
        EXPECT_EQ(ours(choose_start_url(request)), oracle["authorization"][i]) << authorization[i];
    }
    for (std::size_t i = 0; i < startup.size(); ++i) {
        auto request = vk::engine::test::launch_request("/unused");
        request.startup_url = startup[i];
        EXPECT_EQ(ours(choose_start_url(request)), oracle["startup"][i]) << startup[i];
    }
}
