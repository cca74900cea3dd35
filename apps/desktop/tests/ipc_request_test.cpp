/*
 * Checks which page requests judge_ipc_request turns into a command name and which it refuses, and
 * with what text. A request that passes is the base, and each refusal case spoils one property of
 * it, so the refusal can be traced to that property. The verdict carries either a command or a
 * refusal text, and the tests look at the text by fragment. The origin_of cases cover the parsing
 * of scheme, host and port.
 */
#include "dispatch/ipc_request.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vk::desktop {
namespace {

IpcRequest valid_request()
{
    // The third value, nullopt, is a request without an origin, which is accepted; the text "null"
    // is refused further down.
    return IpcRequest { "POST", "/__vellumkite/ipc/health", std::nullopt, true, true,
        "vellumkite-app://app/index.html" };
}

TEST(JudgeIpcRequest, AcceptsOnlyTheShimsCallFromTheAppPageInMain)
{
    auto accepted = judge_ipc_request(valid_request());
    EXPECT_EQ(accepted.command, std::optional<std::string>("health"));
    auto same_origin = valid_request();
    same_origin.origin = "vellumkite-app://app";
    EXPECT_TRUE(judge_ipc_request(same_origin).command);

    struct Case {
        char const* name;
        void (*patch)(IpcRequest&);
        char const* refusal;
    };
    Case const cases[] = {
        { "GET", [](IpcRequest& r) { r.method = "GET"; }, "POST" },
        { "no marker header (form, beacon)", [](IpcRequest& r) { r.has_marker = false; }, "script interface" },
        { "foreign frame", [](IpcRequest& r) { r.origin = "vellumkite-e2e://foreign"; }, "not the application's own" },
        { "origin prefix", [](IpcRequest& r) { r.origin = "vellumkite-app://app.evil"; }, "not the application's own" },
        { "null origin", [](IpcRequest& r) { r.origin = "null"; }, "not the application's own" },
        { "another web view", [](IpcRequest& r) { r.from_main_window = false; }, "window \"main\"" },
        { "top level elsewhere", [](IpcRequest& r) { r.top_level_uri = "https://example.com/"; }, "not showing" },
        { "top level look-alike", [](IpcRequest& r) { r.top_level_uri = "vellumkite-app://app.evil/"; },
            "not showing" },
        { "no top level", [](IpcRequest& r) { r.top_level_uri = ""; }, "not showing" },
        { "not the path", [](IpcRequest& r) { r.path = "/index.html"; }, "not a command" },
    };
    // A fresh valid request for each case keeps one patch from leaking into the next.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = valid_request();
        c.patch(request);
        auto verdict = judge_ipc_request(request);
        EXPECT_FALSE(verdict.command);
        EXPECT_THAT(verdict.refusal, ::testing::HasSubstr(c.refusal));
    }
}

TEST(JudgeIpcRequest, PassesAnyNameOnForTheTableToAnswer)
{
    // Before, a name outside [a-z0-9_] or over 64 bytes was refused as "malformed" instead of being
    // answered as a command not found.
    for (std::string const& name :
        std::vector<std::string> { "Health", "health%20", "../health", "", std::string(65, 'a') }) {
        SCOPED_TRACE(name);
        auto request = valid_request();
        std::string const path = "/__vellumkite/ipc/" + name;
        // The named string outlives the verdict, so the request's path stays valid up to the
        // comparison.
        request.path = path;
        EXPECT_EQ(judge_ipc_request(request).command, std::optional<std::string>(name));
    }
    // The name itself is never a reason to refuse, so the marker is removed to get a refusal text.
    // The quote in the name must come out as %22, or it would end the quoted name early.
    auto request = valid_request();
    request.path = "/__vellumkite/ipc/he\"y";
    request.has_marker = false;
    EXPECT_THAT(judge_ipc_request(request).refusal, ::testing::StartsWith("command \"he%22y\" refused: "));
}

TEST(OriginOf, KeepsSchemeHostAndPort)
{
    // The path, query and fragment are cut off. The scheme is lowered but the host keeps its case,
    // and about:blank has no host part and so no origin.
    EXPECT_EQ(origin_of("vellumkite-app://app/index.html?x#y"), std::optional<std::string>("vellumkite-app://app"));
    EXPECT_EQ(origin_of("HTTP://Example.com:8080"), std::optional<std::string>("http://Example.com:8080"));
    EXPECT_EQ(origin_of("about:blank"), std::nullopt);
}

} // namespace
} // namespace vk::desktop
