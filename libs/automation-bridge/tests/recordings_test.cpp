/*
 * Checks how recorded browser events are kept, at three levels: batches appended straight to a
 * store, saved files listed and deleted in a data folder, and the whole path over a bridge
 * connection. The store tests look at memory as well as disk, because a refused or failed batch
 * must leave both unchanged. The connection test depends on its order: the session must run and be
 * paired before arming, and the arm command supplies the id that the later batches carry.
 */
#include "bridge_commands_support.hpp"

#include "recordings/recording_store.hpp"

#include <vk/core/files.hpp>

#include <gmock/gmock.h>

namespace vk::bridge::test {
namespace {

namespace fs = std::filesystem;
using detail::append_recording_batch;
using detail::RecordingStore;

constexpr char const* recording_id = "2b1f0c1e-5d8a-4c3e-9f60-1a2b3c4d5e6f";

// Builds the store without writing a file; the file first appears when a batch with events is
// appended. The five fields given here come back in the saved document, next to the events and the
// state.
RecordingStore fresh_store(fs::path const& folder)
{
    return detail::new_recording_store(folder / (std::string(recording_id) + ".json"),
        json { { "id", recording_id }, { "accountId", "a" }, { "name", "n" }, { "platform", "p" },
            { "sessionId", "s1" } });
}

json event(std::string id)
{
    return json { { "id", std::move(id) }, { "type", "click" } };
}

// Wraps the events without checking them, so a test can pass malformed ones on purpose. The
// finished key is added only when true; an ordinary batch does not carry it at all. The id is
// always the fixed one, so a test aimed at another recording must overwrite it.
json batch(json events, bool finished = false)
{
    json message { { "kind", "recordingBatch" }, { "recordingId", recording_id }, { "events", std::move(events) } };
    if (finished)
        message["finished"] = true;
    return message;
}

json events_of(std::size_t count, std::string const& prefix)
{
    json events = json::array();
    for (std::size_t i = 0; i < count; ++i)
        events.push_back(event(prefix + std::to_string(i)));
    return events;
}

// An unreadable file gives nullopt, and two nullopts compare equal. A test that compares contents
// before and after must therefore first assert that the file was there.
std::optional<std::string> file_text(RecordingStore const& store)
{
    auto text = core::read_file(store.path, 4'000'000);
    return text ? std::optional(*text) : std::nullopt;
}

TEST(RecordingStore, RefusedBatchesLeaveStoreAndFileAsTheyWere)
{
    TempDir folder;
    auto store = fresh_store(folder.path());
    // The repeated e0 is dropped without refusing the batch, so two events are stored, not three.
    ASSERT_TRUE(append_recording_batch(store, batch({ event("e0"), event("e0"), event("e1") })));
    auto const saved = file_text(store);
    ASSERT_TRUE(saved);

    struct Case {
        char const* name;
        json batch;
        // Null stands for "too many events", which the loop below puts in its place.
        char const* refusal;
    };
    json wrong_id = batch({ event("x") });
    // A number instead of a string must be refused as a mismatch, not throw.
    wrong_id["recordingId"] = 7;
    json no_events = batch({});
    no_events.erase("events");
    // Every case runs against the same nearly full store, so the expected message also fixes which
    // check answers first. The 101 events e0 to e100 include two stored ones; the other 99 would
    // bring 1,902 to 2,001, yet the answer must be "batch too large", not "too many events".
    Case const cases[] = {
        { "another recording", wrong_id, "recording mismatch" },
        { "events not an array", no_events, "invalid events" },
        { "101 events, mostly already stored", batch(events_of(101, "e")), "batch too large" },
        { "empty id", batch({ event("") }), "invalid event id" },
        { "100-byte id", batch({ event(std::string(100, 'i')) }), "invalid event id" },
        { "numeric id", batch({ json { { "id", 5 } } }), "invalid event id" },
        { "not an object", batch({ "e9" }), "invalid event id" },
        { "2,001 in all", batch(events_of(100, "more")), nullptr }, // filled below
        { "over 1,000,000 bytes", batch({ json { { "id", "big" }, { "pad", std::string(1'000'000, 'p') } } }),
            "recording size limit reached" },
    };
    // 1,900 more events bring the recording to 1,902; the next 100 would make 2,002.
    for (int round = 0; round < 19; ++round)
        ASSERT_TRUE(append_recording_batch(store, batch(events_of(100, "r" + std::to_string(round) + "-"))));
    // Taken after the store is filled, this is the text the file must still have after each
    // refusal. One case that leaked an event would also upset the cases after it.
    auto const full = file_text(store);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const before = store.document;
        auto appended = append_recording_batch(store, c.batch);
        ASSERT_FALSE(appended);
        EXPECT_EQ(appended.error().message, c.refusal ? c.refusal : "too many events");
        EXPECT_EQ(store.document, before);
        EXPECT_EQ(file_text(store), full);
    }
    // 2 + 19 * 100 = 1,902. The set of seen ids must match the event count, or a refused id would
    // later be skipped as a duplicate and its event lost.
    EXPECT_EQ(store.document["events"].size(), 1'902u);
    EXPECT_EQ(store.seen_event_ids.size(), 1'902u);
    (void)saved;
}

TEST(RecordingStore, DuplicatesAreSkippedAndFinishingCompletes)
{
    TempDir folder;
    auto store = fresh_store(folder.path());
    // An empty first batch, even finished, changes nothing and writes nothing.
    ASSERT_TRUE(append_recording_batch(store, batch(json::array(), true)));
    EXPECT_FALSE(fs::exists(store.path));
    EXPECT_EQ(store.document["state"], "interrupted");

    // The second "a" differs in type but shares the id, so the first one wins. The 99-byte id is
    // the longest accepted; the test above has 100 bytes refused.
    ASSERT_TRUE(append_recording_batch(
        store, batch({ event("a"), json { { "id", "a" }, { "type", "second" } }, event(std::string(99, 'b')) })));
    // Nothing new is stored here, but the batch is not empty, so its finished flag still counts,
    // unlike that of the empty batch above.
    ASSERT_TRUE(append_recording_batch(store, batch({ event("a") }, true)));
    EXPECT_EQ(store.document["state"], "completed");
    // Resending stored events after completion is still accepted; a new one is not.
    EXPECT_TRUE(append_recording_batch(store, batch({ event("a") })));
    auto late = append_recording_batch(store, batch({ event("new") }));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message, "recording already finished");

    auto text = file_text(store);
    ASSERT_TRUE(text);
    json const expected { { "accountId", "a" }, { "events", { event("a"), event(std::string(99, 'b')) } },
        { "id", recording_id }, { "name", "n" }, { "platform", "p" }, { "sessionId", "s1" }, { "state", "completed" } };
    EXPECT_EQ(*text, core::to_text(expected));
    EXPECT_FALSE(fs::exists(fs::path(store.path).replace_extension(".tmp")));
}

TEST(RecordingStore, FailedSaveKeepsTheStoreSoAResendSucceeds)
{
    TempDir folder;
    auto store = fresh_store(folder.path());
    auto const temporary = fs::path(store.path).replace_extension(".tmp");
    // A directory at the temporary file's path makes the save fail. It stays empty, so the plain
    // remove below can clear it.
    fs::create_directories(temporary);
    auto failed = append_recording_batch(store, batch({ event("a") }));
    ASSERT_FALSE(failed);
    // Had the id been remembered despite the failed save, the resend would be skipped as a
    // duplicate and the event would never reach the file.
    EXPECT_TRUE(store.seen_event_ids.empty());
    EXPECT_TRUE(store.document["events"].empty());
    fs::remove(temporary);
    ASSERT_TRUE(append_recording_batch(store, batch({ event("a") })));
    EXPECT_EQ(store.document["events"].size(), 1u);
}

constexpr char const* organization = "11111111-2222-4333-8444-555555555555";
constexpr char const* user = "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE";
constexpr char const* account = "99999999-8888-4777-8666-555555555555";

TEST(LocalRecordings, ListFiltersAndFailsOnABrokenFileDeleteIsIdempotent)
{
    TempDir data;
    // The recordings folder does not exist yet; that counts as an empty list, not an error.
    auto listed = list_local_automation_recordings(data.path(), organization, user, "");
    ASSERT_TRUE(listed);
    EXPECT_EQ(*listed, json::array());

    // The user id is passed in capitals but its folder is in lower case, so listing and deleting
    // must convert it to find these files.
    auto const folder = data.path() / "recordings" / organization / "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
    fs::create_directories(folder);
    json const mine { { "id", recording_id }, { "accountId", account } };
    ASSERT_TRUE(core::write_private_file(folder / (std::string(recording_id) + ".json"), core::to_text(mine)));
    ASSERT_TRUE(core::write_private_file(folder / "other.json", R"({"accountId":"someone else"})"));
    // This content is not valid JSON; listing succeeds only because files without the .json ending
    // are passed over.
    ASSERT_TRUE(core::write_private_file(folder / "left-over.tmp", "{half"));

    auto by_account = list_local_automation_recordings(data.path(), organization, user, account);
    ASSERT_TRUE(by_account);
    EXPECT_EQ(*by_account, json::array({ mine }));
    // An empty account turns the filter off, so the other account's file is counted too.
    auto all = list_local_automation_recordings(data.path(), organization, user, "");
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 2u);
    auto bad_account = list_local_automation_recordings(data.path(), organization, user, "not-a-uuid");
    ASSERT_FALSE(bad_account);
    EXPECT_EQ(bad_account.error().code, codes::recording_error);

    // One unreadable recording fails the whole list instead of being left out silently.
    ASSERT_TRUE(core::write_private_file(folder / "broken.json", "{not json"));
    auto broken = list_local_automation_recordings(data.path(), organization, user, "");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().code, codes::recording_error);

    // The same id as recording_id in capitals; it must reach the lower-case file name. The second
    // delete finds nothing and still succeeds.
    std::string const upper_id = "2B1F0C1E-5D8A-4C3E-9F60-1A2B3C4D5E6F";
    EXPECT_TRUE(delete_local_automation_recording(data.path(), organization, user, upper_id));
    EXPECT_FALSE(fs::exists(folder / (std::string(recording_id) + ".json")));
    EXPECT_TRUE(delete_local_automation_recording(data.path(), organization, user, upper_id));
    // An id that is not a UUID is refused, so it cannot lead out of the folder.
    EXPECT_FALSE(delete_local_automation_recording(data.path(), organization, user, "../x"));
}

// Arming through the bridge and the batches of the extension over the real connection.
TEST(ArmAutomationRecording, BatchesOverTheConnectionAreSavedAndAcknowledged)
{
    RunningBridge bridge;
    FakeRuntime runtime;
    TempDir data;
    // Each call starts a new arming and returns its future, so the test can play the extension
    // while one is still waiting.
    auto arm = [&] {
        return bridge.start(arm_automation_recording(
            bridge.handle(), runtime, data.path(), account, "s1", organization, user, "name", "platform"));
    };
    auto not_running = arm().get();
    ASSERT_FALSE(not_running);
    EXPECT_EQ(not_running.error().message, "账号浏览器未运行");

    runtime.run_session("s1", account);
    auto peer = bridge.pair("s1");
    // Left pending on purpose: calling get here would block, since the answer is only sent further
    // down.
    auto armed = arm();
    auto received = read_command(peer);
    ASSERT_TRUE(received);
    auto const& node = received->execute["node"];
    EXPECT_EQ(node["type"], "recording.arm");
    // The id is made during arming and first seen in this command; the fixed id that batch() fills
    // in has to be replaced by it.
    auto const id = node["config"]["recordingId"].get<std::string>();
    EXPECT_EQ(received->execute["deadlineAt"], "");

    // A batch may arrive before the arm command has its answer.
    json first = batch({ event("e1") });
    first["recordingId"] = id;
    first["sessionId"] = "s1";
    // An object rather than a string shows that the value is echoed as sent. Without a batchId,
    // the acknowledgement carries null.
    first["batchId"] = { { "n", 1 } };
    peer.send(core::to_text(first) + "\n");
    auto ack = peer.read_line();
    ASSERT_TRUE(ack);
    EXPECT_EQ(*ack, R"({"batchId":{"n":1},"error":null,"kind":"recordingAck","ok":true})");

    // The first arming has not been answered yet, but it already holds the session, so a second
    // one is refused.
    auto again = arm().get();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "recording already active");

    answer(peer, received->execute, { { "state", "finished" } });
    ASSERT_EQ(armed.wait_for(deadline), std::future_status::ready);
    auto armed_id = armed.get();
    ASSERT_TRUE(armed_id);
    EXPECT_EQ(*armed_id, id);

    json last = first;
    last.erase("batchId");
    last["events"] = json::array({ event("e2") });
    last["finished"] = true;
    peer.send(core::to_text(last) + "\n");
    ack = peer.read_line();
    ASSERT_TRUE(ack);
    EXPECT_EQ(*ack, R"({"batchId":null,"error":null,"kind":"recordingAck","ok":true})");
    // A refused batch still gets an acknowledgement, with ok false and the reason.
    last["events"] = json::array({ event("e3") });
    peer.send(core::to_text(last) + "\n");
    ack = peer.read_line();
    ASSERT_TRUE(ack);
    EXPECT_EQ(*ack, R"({"batchId":null,"error":"recording already finished","kind":"recordingAck","ok":false})");

    auto const file
        = data.path() / "recordings" / organization / "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee" / (id + ".json");
    auto text = core::read_file(file, 1'000'000);
    ASSERT_TRUE(text);
    // e3 is absent because it came after the finishing batch.
    json const expected { { "accountId", account }, { "events", { event("e1"), event("e2") } }, { "id", id },
        { "name", "name" }, { "platform", "platform" }, { "sessionId", "s1" }, { "state", "completed" } };
    EXPECT_EQ(*text, core::to_text(expected));

    // Clearing the session (its browser stopped) drops the store: batches are no longer answered.
    bridge.run(clear_media_session(*bridge, "s1"));
    peer.send(core::to_text(last) + "\n");
    // The same batch was answered with an error before; now silence for 300 ms is the expected
    // result.
    EXPECT_FALSE(peer.read_line(300ms));
}

} // namespace
} // namespace vk::bridge::test
