/*
 * Drives the relay from both ends at once: a tool call started with dispatch_tool_call runs on the
 * backend and yields a future, while the test thread plays the web UI, pulls the call's record
 * with mcp_next_request and answers it by requestId with mcp_complete. Both ends meet in one
 * GatewayState, which Relay holds directly and through the service slot. A heartbeat names the
 * signed-in user and has to come before a call that is to pass. The tests vary the timings, the
 * token and the identity to see how a waiting call ends. read_tool_outcome is checked by itself
 * with a table of outcomes.
 */
#include <vk/mcp/commands.hpp>
#include <vk/mcp/relay.hpp>

#include "mcp_fixture.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace core = vk::core;
using namespace vk::mcp;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Fixed, so that the absolute deadline in a record can be compared exactly: with a limit of 180 s,
// 1700000000123 + 180000 gives 1700000180123.
std::chrono::system_clock::time_point const dispatch_wall_time { std::chrono::milliseconds(1'700'000'000'123) };

// A gateway with one link for alice, who is signed in, and a web UI driven by the test.
struct Relay {
    // Declared first and so destroyed last: the state, which is built on its executor, goes before
    // it.
    test::Backend backend;
    std::shared_ptr<GatewayState> state;
    McpServiceSlot slot;

    explicit Relay(RelayTimings timings)
    {
        Config config;
        config.links["codex"] = Link { core::Secret("tok-a"), test::alice, std::nullopt };
        state = std::make_shared<GatewayState>(backend.executor(), "/nonexistent/mcp-connections.json",
                                               std::move(config), timings, MonotonicClock {},
                                               [] { return dispatch_wall_time; });
        slot = state;
        test::expect_value(backend.run(mcp_heartbeat(slot, test::alice)));
    }
    ~Relay()
    {
        // Both references must go before the state can be released; assigning a string makes the
        // slot drop its own.
        slot = std::string();
        state.reset();
    }

    std::future<core::ordered_json> call(std::string token = "tok-a", std::string tool = "list_accounts")
    {
        return backend.start(dispatch_tool_call(state, std::move(token), std::move(tool), core::ordered_json::object()));
    }

    // The web UI's pull loop, until a record comes.
    core::ordered_json take()
    {
        // The call runs on another thread, so its record may not be queued at the first pull; null
        // means that nothing came, and the loop pulls again.
        for (int attempt = 0; attempt < 200; ++attempt) {
            auto record = test::expect_value(backend.run(mcp_next_request(slot)));
            if (!record.is_null())
                return record;
        }
        // ADD_FAILURE marks the test as failed but does not leave the function, so the caller
        // still gets a null.
        ADD_FAILURE() << "no record reached the web UI";
        return nullptr;
    }

    void complete(std::string const& id, core::ordered_json result)
    {
        // The reply is null for a pending id and equally for a late, repeated or unknown one.
        // Whether a result was used shows only in the call's own outcome.
        EXPECT_TRUE(test::expect_value(backend.run(mcp_complete(slot, id, std::move(result)))).is_null());
    }
    bool active(std::string const& id) { return test::expect_value(backend.run(mcp_request_active(slot, id))).get<bool>(); }
};

core::ordered_json finished(int n) { return { { "state", "finished" }, { "output", { { "n", n } } } }; }

std::string failure_text(std::string_view code, std::string_view message)
{
    // Compared as serialized text, so the order of the fields counts as well as their values.
    return core::to_text(core::ordered_json(tool_error_result(code, message)));
}

core::ordered_json wait(std::future<core::ordered_json>& future)
{
    // get() would block without limit on a call that hangs, so the whole test program is ended
    // instead. get() also empties the future: wait() can be used once for each call.
    if (future.wait_for(60s) != std::future_status::ready) {
        ADD_FAILURE() << "the call did not end";
        std::abort();
    }
    return future.get();
}

} // namespace

TEST(Relay, CarriesACallToTheWebUiAndItsResultBack)
{
    Relay relay { RelayTimings { 5s, 180s, 2s } };
    // The keys are given out of alphabetical order, so the text comparison below also shows that
    // the arguments keep the caller's order.
    auto call = relay.backend.start(dispatch_tool_call(relay.state, "tok-a", "publish_content",
                                                       core::ordered_json { { "b", 1 }, { "a", { 2, 3 } } }));
    auto record = relay.take();
    std::string const id = record["requestId"];
    // The form of a random (version 4) UUID: the third group starts with 4, the fourth with 8, 9,
    // a or b.
    EXPECT_THAT(id, testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    EXPECT_EQ(core::to_text(record), R"({"requestId":")" + id
                  + R"(","tool":"publish_content","arguments":{"b":1,"a":[2,3]},)"
                    R"("identity":{"userId":"user-a","organizationId":"org-1"},"deadlineAt":1700000180123})");
    EXPECT_TRUE(relay.active(id));

    relay.complete(id, finished(7));
    EXPECT_EQ(wait(call), finished(7));
    // Late and repeated answers are ignored without error.
    EXPECT_FALSE(relay.active(id));
    relay.complete(id, finished(8));
    relay.complete("00000000-0000-4000-8000-000000000000", finished(9));
}

TEST(Relay, SecondCallIsBusyWhileTheFirstHoldsTheSlot)
{
    Relay relay { RelayTimings { 300ms, 60s, 200ms } };
    auto first = relay.call();
    auto record = relay.take();
    // The first record has been pulled but not completed: pulling alone does not free the slot.
    auto second = relay.call();
    EXPECT_EQ(core::to_text(wait(second)), failure_text("desktop_busy", "另一个操作正在执行，请稍后重试"));
    relay.complete(record["requestId"], finished(1));
    EXPECT_EQ(wait(first), finished(1));
}

TEST(Relay, DeadlineEndsTheCallAndAFullQueueRefusesAtOnceUntilTheWebUiPulls)
{
    Relay relay { RelayTimings { 5s, 150ms, 200ms } };
    std::string const unknown = failure_text("unknown_result", "操作结果未知，请检查账号状态；不要自动重复点击或提交");
    // Nothing pulls: every call ends at its deadline and its record stays queued.
    for (std::size_t i = 0; i < request_queue_capacity; ++i) {
        // Each call is waited for before the next starts, so the calls never compete for the slot
        // and what fills up is the queue.
        auto call = relay.call();
        EXPECT_EQ(core::to_text(wait(call)), unknown);
    }
    auto refused = relay.call();
    // The same code as for a held slot but another message, which tells the two refusals apart.
    EXPECT_EQ(core::to_text(wait(refused)), failure_text("desktop_busy", "桌面端暂时无法接收操作"));
    EXPECT_TRUE(relay.state->pending.empty());

    // One pull discards the sixteen stale records and finds nothing else.
    EXPECT_TRUE(test::expect_value(relay.backend.run(mcp_next_request(relay.slot))).is_null());

    auto accepted = relay.call();
    auto record = relay.take();
    relay.complete(record["requestId"], finished(2));
    auto const outcome = wait(accepted);
    // The deadline may have passed before the web UI answered on a slow machine.
    EXPECT_TRUE(outcome == finished(2) || core::to_text(outcome) == unknown) << outcome;
}

TEST(Relay, LateResultAfterTheDeadlineIsIgnored)
{
    Relay relay { RelayTimings { 5s, 300ms, 200ms } };
    auto call = relay.call();
    auto record = relay.take();
    // The record was pulled in time but not answered within 300 ms, so the caller learns that the
    // outcome is unknown, not that the operation failed.
    EXPECT_EQ(read_tool_outcome(wait(call)).errorCode, "unknown_result");
    EXPECT_FALSE(relay.active(record["requestId"]));
    relay.complete(record["requestId"], finished(3));
    EXPECT_TRUE(relay.state->pending.empty());
}

TEST(Relay, IdentityChangeEndsTheWaitingCallAtOnce)
{
    Relay relay { RelayTimings { 5s, 60s, 200ms } };
    auto call = relay.call();
    auto record = relay.take();
    test::expect_value(relay.backend.run(mcp_heartbeat(relay.slot, test::bob)));
    // The 30 s allowed here are half the call's deadline, so a ready future proves that the
    // heartbeat for bob ended the call.
    ASSERT_EQ(call.wait_for(30s), std::future_status::ready) << "must not wait for the 60 s deadline";
    EXPECT_EQ(read_tool_outcome(call.get()).errorCode, "unknown_result");

    // Alice again: the old record is no longer pending, so its result goes nowhere.
    test::expect_value(relay.backend.run(mcp_heartbeat(relay.slot, test::alice)));
    EXPECT_FALSE(relay.active(record["requestId"]));
    relay.complete(record["requestId"], finished(4));
}

TEST(Relay, AgentGoingAwayDoesNotFreeTheSlotEarly)
{
    Relay relay { RelayTimings { 300ms, 60s, 200ms } };
    // The caller stops waiting, as the endpoint does when the agent's connection closes.
    auto abandoned = relay.backend.run([](std::shared_ptr<GatewayState> state) -> asio::awaitable<bool> {
        asio::steady_timer timer { co_await asio::this_coro::executor, 200ms };
        // The || operator cancels the side that loses. With a deadline of 60 s and no answer from
        // the web UI the timer wins, which makes the index 1. The state is a parameter, not a
        // capture, so the coroutine frame keeps it.
        auto ended = co_await (dispatch_tool_call(state, "tok-a", "list_accounts", core::ordered_json::object())
                               || timer.async_wait(asio::use_awaitable));
        co_return ended.index() == 1;
    }(relay.state));
    ASSERT_TRUE(abandoned);

    auto busy = relay.call();
    EXPECT_EQ(read_tool_outcome(wait(busy)).errorCode, "desktop_busy");

    // The abandoned call's record is still delivered and active; completing it is what lets the
    // next call in.
    auto record = relay.take();
    EXPECT_TRUE(relay.active(record["requestId"]));
    relay.complete(record["requestId"], finished(5));

    auto next = relay.call();
    auto next_record = relay.take();
    relay.complete(next_record["requestId"], finished(6));
    EXPECT_EQ(wait(next), finished(6));
}

TEST(Relay, RefusesATokenThatNoLongerPassesAndReleasesTheSlot)
{
    Relay relay { RelayTimings { 300ms, 60s, 200ms } };
    std::string const revoked = failure_text("desktop_unavailable", "连接已撤销或桌面端已退出登录");
    // An unknown token, an empty one and the right one with a trailing space: the match is exact.
    // A slot left held by one refusal would turn the next answer into desktop_busy.
    for (auto const* token : { "tok-b", "", "tok-a " }) {
        SCOPED_TRACE(token);
        auto call = relay.call(token);
        EXPECT_EQ(core::to_text(wait(call)), revoked);
    }
    // Without a signed-in user even the link's own token is refused, with the same text.
    test::expect_value(relay.backend.run(mcp_heartbeat(relay.slot, std::nullopt)));
    auto signed_out = relay.call();
    EXPECT_EQ(core::to_text(wait(signed_out)), revoked);
    EXPECT_TRUE(relay.state->pending.empty());
}

TEST(ReadToolOutcome, FallsBackForEverythingButAFinishedState)
{
    struct Case {
        char const* name;
        core::ordered_json outcome;
        bool succeeded;
        char const* code;
        char const* message;
        core::ordered_json output;
    };
    // Code and message are used only when they are text: an errorCode of 5 becomes unknown_result.
    // A failed outcome keeps its output, and a missing output reads as null.
    Case const cases[] = {
        { "finished", { { "state", "finished" }, { "output", { 1, 2 } } }, true, "", "", { 1, 2 } },
        { "finished without output", { { "state", "finished" } }, true, "", "", nullptr },
        { "failed", { { "state", "failed" }, { "errorCode", "quota" }, { "message", "m" }, { "output", "seen" } },
          false, "quota", "m", "seen" },
        { "code not text", { { "state", "failed" }, { "errorCode", 5 }, { "message", 5 } }, false, "unknown_result",
          "操作失败", nullptr },
        { "bare text", "done", false, "unknown_result", "操作失败", nullptr },
        { "state not text", { { "state", true } }, false, "unknown_result", "操作失败", nullptr },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const view = read_tool_outcome(c.outcome);
        EXPECT_EQ(view.succeeded, c.succeeded);
        EXPECT_EQ(view.errorCode, c.code);
        EXPECT_EQ(view.message, c.message);
        EXPECT_EQ(view.output, c.output);
    }
}
