/*
 * Checks how the signed-in identity, reported by heartbeats, governs the gateway. The fixture
 * joins a backend that runs the commands, a clock moved by hand and the shared gateway state,
 * which the commands reach through the service slot. A heartbeat sets the identity and its age;
 * from these follow the ready flag, the link tokens that are accepted and whether waiting calls
 * survive. The last tests cover a gateway that did not start and the parsing of the identity
 * argument.
 */
#include <vk/mcp/commands.hpp>
#include <vk/core/async_timeout.hpp>
#include <vk/mcp/gateway_state.hpp>

#include "mcp_fixture.hpp"

#include <gtest/gtest.h>

namespace core = vk::core;
using namespace vk::mcp;
using namespace std::chrono_literals;

namespace {

// `backend` and `clock` are declared before `state` because the state is built from the backend's
// executor and the clock's function.
struct Gateway {
    test::Backend backend;
    test::ManualClock clock;
    std::shared_ptr<GatewayState> state;
    McpServiceSlot slot;

    explicit Gateway(Config config = {})
    {
        state = std::make_shared<GatewayState>(backend.executor(), "/nonexistent/mcp-connections.json",
                                               std::move(config), RelayTimings {}, clock.function(), WallClock {});
        slot = state;
    }
    // The slot shares ownership of the state, so it is overwritten with a text first; only then
    // does `reset` give up the fixture's last reference, while backend and clock still exist.
    ~Gateway()
    {
        slot = std::string();
        state.reset();
    }

    void heartbeat(std::optional<Identity> identity)
    {
        test::expect_value(backend.run(mcp_heartbeat(slot, std::move(identity))));
    }
    core::ordered_json status() { return test::expect_value(backend.run(mcp_status(slot))); }

    // A waiting call as the relay registers it; the returned receiver tells whether it was dropped.
    core::OneShotReceiver<core::ordered_json> add_pending(std::string id)
    {
        // The sending half goes into the pending entry and the receiving half to the test. Erasing
        // the entry destroys the sender, which the receiver sees as closed.
        auto [reply, receiver] = core::make_one_shot<core::ordered_json>();
        std::lock_guard lock(state->pendingLock);
        // The deadline lies 180 s ahead, well past the longest gap of 45 s in the table below, so
        // expiry can't be mistaken for a drop.
        state->pending.insert_or_assign(std::move(id), PendingRequest { core::Secret("tok-a"), test::alice,
                                                                        clock.now() + 180s, std::move(reply), {}, {} });
        return std::move(receiver);
    }

    // A dropped entry's receiver ends at once as closed; a kept one is still waiting.
    bool dropped(core::OneShotReceiver<core::ordered_json>& receiver)
    {
        // The timeout ends the wait for a kept entry, whose error is then of another kind than
        // `Closed`.
        auto outcome = backend.run(core::with_timeout(receiver.receive(), 50ms));
        return !outcome && outcome.error().kind == core::ErrorKind::Closed;
    }
};

Identity const alice_other_org { "user-a", "org-2" };

// The two links belong to different identities, so at most one of them is active at a time.
Config two_links()
{
    Config config;
    config.links["codex"] = Link { core::Secret("tok-a"), test::alice, std::nullopt };
    config.links["claude"] = Link { core::Secret("tok-c"), alice_other_org, std::nullopt };
    return config;
}

} // namespace

TEST(Heartbeat, IdentityIsCurrentForTwentyNineWholeSeconds)
{
    // Before the first heartbeat there is no identity, and both links are listed as inactive.
    Gateway gateway { two_links() };
    EXPECT_EQ(current_identity(*gateway.state).error(), "请打开 VellumKite 并登录后重试");
    auto const before = core::to_text(gateway.status());
    // Keys sorted at every level; the clients' order is the hash map's and is not compared.
    EXPECT_TRUE(before.starts_with(R"({"clients":[{"active":false,"name":")")) << before;
    EXPECT_TRUE(before.ends_with(R"("}],"ready":false})")) << before;

    gateway.heartbeat(test::alice);
    // The age counts in whole seconds: 29.9 s is still 29 and current, and the further 100 ms make
    // it 30 and stale.
    gateway.clock.advance(29'900ms);
    EXPECT_EQ(current_identity(*gateway.state).value(), test::alice);
    EXPECT_TRUE(check_link_token(*gateway.state, "tok-a"));
    auto status = gateway.status();
    EXPECT_EQ(status["ready"], true);
    for (auto const& client : status["clients"])
        EXPECT_EQ(client["active"], client["name"] == "codex");

    gateway.clock.advance(100ms);
    EXPECT_EQ(current_identity(*gateway.state).error(), "请打开 VellumKite 并登录后重试");
    EXPECT_FALSE(check_link_token(*gateway.state, "tok-a"));
    status = gateway.status();
    EXPECT_EQ(status["ready"], false);
    // A stale identity deactivates the links but doesn't remove them from the list.
    EXPECT_EQ(status["clients"].size(), 2u);
    for (auto const& client : status["clients"])
        EXPECT_EQ(client["active"], false);
}

TEST(Heartbeat, DropsPendingCallsOnlyWhenTheIdentityChanges)
{
    struct Case {
        char const* name;
        std::optional<Identity> first;
        std::optional<Identity> second;
        std::chrono::milliseconds gap;
        bool dropped;
    };
    // In the stale row 45 s pass, so the first identity has lapsed, yet the call is kept: the new
    // heartbeat is compared with the identity last reported, not with what is still current.
    // Changing the organisation alone counts as another identity.
    Case const cases[] = {
        { "A then A", test::alice, test::alice, 1s, false },
        { "A then B", test::alice, test::bob, 1s, true },
        { "A then null", test::alice, std::nullopt, 1s, true },
        { "null then null", std::nullopt, std::nullopt, 1s, false },
        { "A stale then A", test::alice, test::alice, 45s, false },
        { "A then A in another organisation", test::alice, alice_other_org, 1s, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Gateway gateway { two_links() };
        gateway.heartbeat(c.first);
        auto reply = gateway.add_pending("request-1");
        gateway.clock.advance(c.gap);
        gateway.heartbeat(c.second);
        // Both sides are checked: the entry has left the map, and the caller waiting on it has
        // been told.
        EXPECT_EQ(gateway.state->pending.size(), c.dropped ? 0u : 1u);
        EXPECT_EQ(gateway.dropped(reply), c.dropped);
        EXPECT_EQ(current_identity(*gateway.state).has_value(), c.second.has_value());
    }
}

TEST(CheckLinkToken, MatchesOnlyTheExactTokenOfALinkBoundToTheCurrentIdentity)
{
    // `tok-c` now belongs to two links with different identities, so the lookup must not stop at
    // the first link with a matching token.
    Config config = two_links();
    config.links["api"] = Link { core::Secret("tok-c"), test::alice, std::nullopt }; // same token, other name
    config.links["other"] = Link { core::Secret(), test::alice, std::string("vkdp1:AAAA") }; // could not be opened
    Gateway gateway { config };
    gateway.heartbeat(test::alice);

    EXPECT_TRUE(check_link_token(*gateway.state, "tok-a"));
    EXPECT_TRUE(check_link_token(*gateway.state, "tok-c")) << "bound through \"api\" though \"claude\" is not";
    // Near misses: one character short, one too many, and another letter case.
    EXPECT_FALSE(check_link_token(*gateway.state, "tok-"));
    EXPECT_FALSE(check_link_token(*gateway.state, "tok-aa"));
    EXPECT_FALSE(check_link_token(*gateway.state, "TOK-A"));
    EXPECT_FALSE(check_link_token(*gateway.state, ""));
    EXPECT_FALSE(check_link_token(*gateway.state, "vkdp1:AAAA"));

    // Switching the identity reverses which link admits `tok-c`: now it is "claude", no longer
    // "api".
    gateway.heartbeat(alice_other_org);
    EXPECT_FALSE(check_link_token(*gateway.state, "tok-a")) << "differs in organizationId only";
    EXPECT_TRUE(check_link_token(*gateway.state, "tok-c"));
}

TEST(Commands, AnswerTheStartFailureTextWhenTheGatewayDidNotStart)
{
    test::Backend backend;
    // Here the slot holds the failure text in place of a gateway state, and the commands below
    // return it with the reason set into a fixed sentence.
    McpServiceSlot const slot = make_service_slot(core::fail(core::ErrorKind::Io, "cannot listen on 127.0.0.1:1"));
    std::string const text = "本机 MCP 服务无法启动，请关闭其他 VellumKite 实例后重启客户端（原因：cannot listen on 127.0.0.1:1）";
    EXPECT_EQ(backend.run(mcp_heartbeat(slot, test::alice)).error(), text);
    EXPECT_EQ(backend.run(mcp_status(slot)).error(), text);
    EXPECT_EQ(backend.run(mcp_next_request(slot)).error(), text);
    EXPECT_EQ(backend.run(mcp_complete(slot, "id", core::ordered_json(nullptr))).error(), text);
    EXPECT_EQ(backend.run(mcp_request_active(slot, "id")).error(), text);
}

TEST(Commands, ReadTheIdentityArgument)
{
    // Null is a valid argument meaning that nobody is signed in, so the result is a success
    // holding no identity, not an error.
    EXPECT_EQ(read_identity_argument(core::json(nullptr)).value(), std::nullopt);
    EXPECT_EQ(read_identity_argument(core::json { { "userId", "u" }, { "organizationId", "o" }, { "x", 1 } }).value(),
              (Identity { "u", "o" }));
    // An extra key is ignored above, but a missing or wrongly typed field is refused and not read
    // as signed out.
    EXPECT_FALSE(read_identity_argument(core::json { { "userId", "u" } }));
    EXPECT_FALSE(read_identity_argument(core::json { { "userId", 1 }, { "organizationId", "o" } }));
    EXPECT_FALSE(read_identity_argument(core::json("user")));
}
