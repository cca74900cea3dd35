/*
 * Runs automation commands against a live bridge and checks both what reaches the extension's end
 * and what the caller gets back. A typical test pairs a Peer with session s1, starts a command as
 * a future, drains the asset pieces and the execute line with read_command, then calls answer,
 * which lets the future finish. Reading has to come before answering, because the answer copies
 * its ids from the execute message. The last test covers the pairing itself, from writing the port
 * file to the hello with the nonce.
 */
#include "bridge_commands_support.hpp"

#include <vk/core/uuid.hpp>

#include <gmock/gmock.h>

namespace vk::bridge::test {
namespace {

using ::testing::ElementsAre;

json upload_node(json config)
{
    return json { { "type", "browser.upload" }, { "config", std::move(config) } };
}

// The size counts the five-byte prefix, so 30'000'000 gives 29'999'995 letters after it. A size
// below 5 would cut into the prefix.
std::string data_url_of_size(std::size_t size)
{
    std::string text = "data:";
    text.resize(size, 'a');
    return text;
}

// Runs one execute_bridge_command while a fake extension answers it; returns the outcome and what
// the extension received (nothing when the command was refused before sending).
struct Execution {
    core::Result<json> outcome;
    std::optional<ReceivedCommand> received;
};

// A command that ends within 200 ms is taken as refused and the peer is not read, so received
// stays empty. A slower refusal would send the helper into read_command, to wait for lines that do
// not come.
Execution execute_with_answer(RunningBridge& bridge, Peer& peer, json node, std::string command_id = "c1")
{
    auto future = bridge.start(execute_bridge_command(bridge.handle(), "s1", command_id, std::move(node), "soon"));
    Execution execution { core::fail(core::ErrorKind::Timeout, "not finished"), std::nullopt };
    if (future.wait_for(200ms) == std::future_status::ready) {
        execution.outcome = future.get();
        return execution;
    }
    execution.received = read_command(peer);
    if (execution.received)
        answer(peer, execution.received->execute, { { "state", "finished" } });
    // Also reached when nothing could be read: no answer goes out then, and get() blocks until the
    // command ends by itself.
    EXPECT_EQ(future.wait_for(deadline), std::future_status::ready);
    execution.outcome = future.get();
    return execution;
}

// The cases share one peer and one command id, so a piece sent by a refused command would turn up
// in a later case's read and spoil its byte count. The last case is a refusal, which leaves the
// closing read_line to catch its leftovers.
TEST(ExecuteBridgeCommand, AssetKeyAndLimits)
{
    RunningBridge bridge;
    auto peer = bridge.pair("s1");
    struct Case {
        char const* name;
        json config;
        std::optional<std::string> refusal; // nothing: accepted
        std::size_t sent_bytes = 0;
    };
    // The boolean mcp or the exact text json in assetsFormat picks assetsJson; the two near misses
    // fall back to dataUrl, so assetsJson alone then counts as missing data. Staying under the
    // byte limit is not enough: in the last case 400'000 control bytes become 2'400'000 bytes of
    // JSON text.
    Case const cases[] = {
        { "dataUrl at the limit", { { "dataUrl", data_url_of_size(30'000'000) } }, {}, 30'000'000 },
        { "dataUrl one byte over", { { "dataUrl", data_url_of_size(30'000'001) } },
            "upload asset is too large or invalid" },
        { "prefix alone", { { "dataUrl", "data:" } }, {}, 5 },
        { "no data: prefix", { { "dataUrl", "data" } }, "upload asset is too large or invalid" },
        { "assetsJson at the limit", { { "mcp", true }, { "assetsJson", std::string(140'000'000, 'j') } }, {},
            140'000'000 },
        { "assetsJson one byte over", { { "assetsFormat", "json" }, { "assetsJson", std::string(140'000'001, 'j') } },
            "upload asset is too large or invalid" },
        { "mcp as the text true chooses dataUrl", { { "mcp", "true" }, { "assetsJson", "[]" } },
            "upload node is missing asset data" },
        { "JSON in capitals chooses dataUrl", { { "assetsFormat", "JSON" }, { "dataUrl", "data:x" } }, {}, 6 },
        { "asset not a text", { { "dataUrl", 5 } }, "upload node is missing asset data" },
        // Every byte of this asset is escaped in six: its pieces could never reach the browser.
        { "pieces the host could not carry", { { "mcp", true }, { "assetsJson", std::string(400'000, '\x01') } },
            "upload asset is too large or invalid" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto execution = execute_with_answer(bridge, peer, upload_node(c.config));
        if (c.refusal) {
            ASSERT_FALSE(execution.outcome);
            EXPECT_EQ(execution.outcome.error().message, *c.refusal);
            EXPECT_FALSE(execution.received);
            continue;
        }
        ASSERT_TRUE(execution.outcome) << execution.outcome.error().message;
        ASSERT_TRUE(execution.received);
        std::size_t sent = 0;
        for (auto const& chunk : execution.received->chunks)
            sent += chunk["data"].get_ref<std::string const&>().size();
        EXPECT_EQ(sent, c.sent_bytes);
        // The asset travels only in the pieces.
        auto const& config = execution.received->execute["node"]["config"];
        EXPECT_FALSE(config.contains("dataUrl") || config.contains("assetsJson"));
    }
    // Nothing was left waiting by the refusals.
    EXPECT_TRUE(peer.read_line(100ms) == std::nullopt);
}

// A piece has to hold whole characters, since part of one is not valid UTF-8 and could not travel
// unharmed in a JSON string. In the wide asset the three-byte sign would end at byte 400'001, so
// the first piece stops at 399'998 and the second holds the sign and ten letters, 13 bytes.
TEST(ExecuteBridgeCommand, CutsPiecesAtCharacterBoundariesAndTheyJoinBack)
{
    RunningBridge bridge;
    auto peer = bridge.pair("s1");
    auto const ascii = data_url_of_size(1'000'000);
    // The 400,000th byte falls inside the three-byte euro sign.
    auto const wide = data_url_of_size(399'998) + "\xE2\x82\xAC" + std::string(10, 'z');
    struct Case {
        char const* name;
        std::string asset;
        std::vector<std::size_t> sizes;
    };
    for (auto const& c : { Case { "ascii", ascii, { 400'000, 400'000, 200'000 } },
             Case { "character across the boundary", wide, { 399'998, 13 } } }) {
        SCOPED_TRACE(c.name);
        auto execution = execute_with_answer(bridge, peer, upload_node({ { "dataUrl", c.asset }, { "keep", 1 } }));
        ASSERT_TRUE(execution.outcome) << execution.outcome.error().message;
        ASSERT_TRUE(execution.received);
        std::vector<std::size_t> sizes;
        for (std::size_t i = 0; i < execution.received->chunks.size(); ++i) {
            auto const& chunk = execution.received->chunks[i];
            EXPECT_EQ(chunk["index"], i);
            EXPECT_EQ(chunk["total"], c.sizes.size());
            EXPECT_EQ(chunk["commandId"], "c1");
            sizes.push_back(chunk["data"].get_ref<std::string const&>().size());
        }
        EXPECT_EQ(sizes, c.sizes);
        EXPECT_EQ(execution.received->joined_asset(), c.asset);
        // Taking the asset out must leave the other config keys alone.
        EXPECT_EQ(execution.received->execute["node"]["config"], json({ { "keep", 1 } }));
        EXPECT_EQ(execution.received->execute["deadlineAt"], "soon");
    }
}

TEST(ExecuteBridgeCommand, OtherNodesGoUnchangedAndResultsComeBackWhole)
{
    RunningBridge bridge;
    auto peer = bridge.pair("s1");
    // In a node that is not an upload, dataUrl is an ordinary key: it gets no prefix check and
    // stays in the config.
    json const node { { "type", "browser.click" }, { "config", { { "dataUrl", "not an asset" }, { "z", { 1, 2 } } } } };
    auto execution = execute_with_answer(bridge, peer, node);
    ASSERT_TRUE(execution.outcome);
    ASSERT_TRUE(execution.received);
    EXPECT_TRUE(execution.received->chunks.empty());
    EXPECT_EQ(execution.received->execute["node"], node);
    EXPECT_EQ((*execution.outcome)["state"], "finished");
    EXPECT_EQ((*execution.outcome)["commandId"], "c1");

    // The line is the message object written with sorted keys, escapes and replaced bytes alike.
    std::string const odd_id = "c\"2\\\n\x01";
    json const odd_node { { "type", "browser.fill" }, { "config", { { "text", "caf\xc3\xa9 \xff\"" } } } };
    auto odd = execute_with_answer(bridge, peer, odd_node, odd_id);
    ASSERT_TRUE(odd.outcome);
    ASSERT_TRUE(odd.received);
    // Raw text is compared because parsing both sides would hide differences in key order and
    // escaping. That the call finished with a result also shows the odd id survived the trip, as
    // answer sends back the parsed commandId.
    EXPECT_EQ(odd.received->execute_line,
        core::to_text(json { { "kind", "execute" }, { "sessionId", "s1" }, { "commandId", odd_id },
            { "node", odd_node }, { "deadlineAt", "soon" } }));

    // A node the native host could not carry is refused before anything is queued.
    json huge { { "type", "browser.fill" }, { "config", { { "text", std::string(1'000'001, 'x') } } } };
    auto refused = execute_with_answer(bridge, peer, huge);
    ASSERT_FALSE(refused.outcome);
    EXPECT_EQ(refused.outcome.error().message, "automation node is too large for the automation extension");
}

// The same call runs three times with the same bad asset. At first all three conditions fail, then
// the session is made to run, then the extension is paired, so each error shows which check comes
// next.
TEST(ExecuteAutomationNode, SessionCheckBeatsPairingBeatsAsset)
{
    RunningBridge bridge;
    FakeRuntime runtime;
    json const bad_upload = upload_node({ { "dataUrl", "no prefix" } });
    auto run
        = [&] { return bridge.run(execute_automation_node(bridge.handle(), runtime, "s1", "c1", bad_upload, "")); };
    auto not_running = run();
    ASSERT_FALSE(not_running);
    EXPECT_EQ(not_running.error().code, codes::session_not_running);
    EXPECT_EQ(not_running.error().message, "browser session is not running");

    runtime.run_session("s1");
    auto not_paired = run();
    ASSERT_FALSE(not_paired);
    EXPECT_EQ(not_paired.error().code, codes::command_failed);
    EXPECT_EQ(not_paired.error().message, "automation extension is not paired");

    auto peer = bridge.pair("s1");
    auto bad_asset = run();
    ASSERT_FALSE(bad_asset);
    EXPECT_EQ(bad_asset.error().message, "upload asset is too large or invalid");
}

// A second call with an id still in use takes over the wait for its result, and the first ends
// with an unknown result.
TEST(ExecuteBridgeCommand, ReusedCommandIdEndsTheEarlierWaitAtOnce)
{
    RunningBridge bridge;
    auto peer = bridge.pair("s1");
    json const node { { "type", "browser.click" } };
    auto first = bridge.start(execute_bridge_command(bridge.handle(), "s1", "same", node, ""));
    // Reading the first execute makes sure that call is under way before the second starts;
    // otherwise it would be unclear which is the earlier one.
    ASSERT_TRUE(read_command(peer));
    auto second = bridge.start(execute_bridge_command(bridge.handle(), "s1", "same", node, ""));
    auto received = read_command(peer);
    ASSERT_TRUE(received);
    // The first call has to be over before the answer goes out. Had its cleanup removed the id
    // without checking whose it was, the second call would be gone by then and the answer would
    // find nobody.
    ASSERT_EQ(first.wait_for(deadline), std::future_status::ready);
    auto first_outcome = first.get();
    ASSERT_FALSE(first_outcome);
    EXPECT_EQ(first_outcome.error().message, "automation command result unknown");
    // The earlier call's end leaves the later call's registration in place.
    answer(peer, received->execute, { { "n", 2 } });
    ASSERT_EQ(second.wait_for(deadline), std::future_status::ready);
    auto second_outcome = second.get();
    ASSERT_TRUE(second_outcome);
    EXPECT_EQ((*second_outcome)["n"], 2);
}

TEST(ExecuteBridgeCommand, NoAnswerInTimeIsResultUnknown)
{
    // Long enough for the second command below to be read and answered on a loaded machine.
    RunningBridge bridge(BridgeOptions { .result_timeout = 1s });
    auto peer = bridge.pair("s1");
    auto outcome = bridge.start(execute_bridge_command(bridge.handle(), "s1", "late", json { { "type", "x" } }, ""));
    // The execute is kept but left unanswered until the one-second limit has passed; its ids then
    // serve for the late answer.
    auto received = read_command(peer);
    ASSERT_TRUE(received);
    ASSERT_EQ(outcome.wait_for(deadline), std::future_status::ready);
    auto result = outcome.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "automation command result unknown");
    // A late answer finds nobody and changes nothing; the connection goes on.
    answer(peer, received->execute);
    auto next = bridge.start(execute_bridge_command(bridge.handle(), "s1", "next", json { { "type", "x" } }, ""));
    auto next_received = read_command(peer);
    ASSERT_TRUE(next_received);
    EXPECT_EQ(next_received->execute["commandId"], "next");
    answer(peer, next_received->execute, { { "n", 2 } });
    ASSERT_EQ(next.wait_for(deadline), std::future_status::ready);
    auto next_result = next.get();
    ASSERT_TRUE(next_result) << next_result.error().message;
    // The late answer carries no n, so the 2 has to come from the second answer.
    EXPECT_EQ((*next_result)["n"], 2);
}

// A peer that stops reading fills the socket and then the queue; the connection's write time-out
// ends it, so a command (and the exit gate it holds) is never stuck behind it.
TEST(ExecuteAutomationNode, StalledExtensionFailsTheCommandAndReleasesTheGate)
{
    RunningBridge bridge(BridgeOptions { .write_timeout = 500ms });
    FakeRuntime runtime;
    runtime.run_session("s1");
    // Never read, but kept in scope so that the connection stalls instead of being closed from
    // this end.
    auto peer = bridge.pair("s1");
    // Well within the 140'000'000 limit, so the command is accepted and starts sending, yet more
    // than an unread connection takes in.
    json const node = upload_node({ { "mcp", true }, { "assetsJson", std::string(40'000'000, 'q') } });
    auto outcome = bridge.start(execute_automation_node(bridge.handle(), runtime, "s1", "c1", node, ""));
    ASSERT_EQ(outcome.wait_for(deadline), std::future_status::ready);
    auto result = outcome.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, codes::command_failed);
    EXPECT_EQ(result.error().message, "automation extension disconnected during asset transfer");
    // Exclusive access needs the gate free of other holders, so getting it shows that the failed
    // command let go.
    auto exclusive = bridge.run(runtime.operation_gate().acquire_exclusive());
    EXPECT_TRUE(exclusive);
}

TEST(AutomationSession, PrepareWritesThePortAndWaitSeesThePairing)
{
    RunningBridge bridge(BridgeOptions { .pairing_poll_interval = 20ms, .pairing_polls = 10 });
    FakeRuntime runtime;
    // With any earlier file gone, the read below proves that prepare wrote a new one.
    std::filesystem::remove(bridge->port_file_path());
    auto nonce = bridge.run(prepare_automation_session(*bridge, runtime, "s1"));
    ASSERT_TRUE(nonce);
    EXPECT_TRUE(core::is_uuid(*nonce));
    auto port_file = core::read_file(bridge->port_file_path(), 4096);
    ASSERT_TRUE(port_file);
    EXPECT_EQ(*port_file, R"({"port":)" + std::to_string(bridge->port()) + "}");

    // Nobody has paired yet, so the wait gives up after 10 polls of 20 ms, about 200 ms. The nonce
    // outlives this failure, as the peer below pairs with it.
    auto waited = bridge.run(wait_automation_session(*bridge, "s1"));
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().code, codes::pairing_failed);
    EXPECT_EQ(waited.error().message, "automation extension did not pair with this browser session");

    auto peer = Peer::connect(bridge->port());
    peer.send(RunningBridge::hello_line(*nonce));
    // The reply shows that the hello was handled, so the next wait starts with the pairing in
    // place.
    ASSERT_TRUE(peer.read_line());
    EXPECT_TRUE(bridge.run(wait_automation_session(*bridge, "s1")));
}

} // namespace
} // namespace vk::bridge::test
