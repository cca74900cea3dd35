/*
 * Runs the bridge against real local connections, with the tests in the extension's part. A Peer
 * connects and sends a hello line with a nonce from prepare_pairing; the tests then look at the
 * lines that come back, at is_paired and at the collected reports. Commands run beside the test
 * thread through start, which gives a future. A test that answers a command first reads its
 * execute line, because a result sent earlier may find nothing waiting for it.
 */
#include "bridge_test_support.hpp"

#include <vk/core/files.hpp>
#include <vk/test/outsiders.hpp>

#include <gmock/gmock.h>

#include <sys/stat.h>

namespace vk::bridge::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The start of the report lines that the tests compare.
std::string const prefix = "automation bridge connection: ";

// The io_context is never run, so the file has to be complete when start_automation_bridge
// returns.
TEST(StartAutomationBridge, PublishesItsPortPrivatelyOverAStaleFile)
{
    TempDir folder;
    auto const path = folder.path() / wire::port_file_name("test");
    // The old text is longer than the new one, so writing over it without cutting it off would
    // leave a tail behind.
    ASSERT_TRUE(core::replace_file_atomically(path, R"({"port":1,"other":"stale and much longer text"})"));
    asio::io_context io;
    auto bridge = start_automation_bridge(io.get_executor(), BridgeOptions { .port_file_path = path });
    ASSERT_TRUE(bridge) << bridge.error().message;
    auto text = core::read_file(path, 4096);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({"port":)" + std::to_string((*bridge)->port()) + "}");
    struct stat info { };
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // Only the owner may read or write the file, whatever mode the stale one had.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Port 0 only asks the system for a free port; a client could not connect to it.
    EXPECT_NE((*bridge)->port(), 0);
}

// A bridge whose port nobody can look up is of no use, so the start itself has to fail.
TEST(StartAutomationBridge, FailsWhenThePortCannotBePublished)
{
    asio::io_context io;
    auto bridge = start_automation_bridge(io.get_executor(),
                                          BridgeOptions { .port_file_path = "/nonexistent-folder/vellumkite-automation-bridge.json" });
    ASSERT_FALSE(bridge);
    EXPECT_THAT(bridge.error().message, HasSubstr("No such file or directory"));
}

TEST(BridgePairing, AnswersPairWithTheSessionAndItsMediaState)
{
    RunningBridge bridge;
    bridge->set_media_session("s-media", MediaSession { "https://api.example", core::Secret("token") });
    // Kept open: a closed connection would take its session's media session with it.
    std::vector<Peer> peers;
    for (auto const* suffix : { "/", "" }) {
        // Each session pairs twice. The second round takes over from the peers of the first, and
        // the media session must survive that, or "mediaEnabled" would turn false.
        for (std::string session : { "s-plain", "s-media" }) {
            SCOPED_TRACE(session + " origin suffix '" + suffix + "'");
            auto nonce = bridge->prepare_pairing(session);
            ASSERT_TRUE(nonce);
            auto peer = Peer::connect(bridge->port());
            // The hello may carry more members; they are ignored.
            auto hello = json::parse(RunningBridge::hello_line(nonce->expose(), suffix));
            hello["extra"] = { 1, 2 };
            // The line ends in a carriage return and a line feed, and has to be accepted all the
            // same.
            peer.send(core::to_text(hello) + "\r\n");
            auto line = peer.read_line();
            ASSERT_TRUE(line);
            bool const media = session == "s-media";
            // Compares the exact text, so the order of the members counts as well.
            EXPECT_EQ(*line, std::string(R"({"kind":"pair","mediaEnabled":)") + (media ? "true" : "false")
                          + R"(,"sessionId":")" + session + R"("})");
            EXPECT_TRUE(bridge->is_paired(session));
            peers.push_back(std::move(peer));
        }
    }
    // Neither the pairings nor the takeovers in the second round may count as errors.
    EXPECT_TRUE(bridge.reports().lines().empty());
}

TEST(BridgePairing, RefusesBadFirstLinesWithOneReportAndNoAnswer)
{
    struct Case {
        char const* name;
        std::string bytes; // sent, then the write side is closed
        char const* error;
    };
    std::string const id(default_extension_id());
    // The nonce is passed as JSON rather than as a string, so one case can send a number.
    auto hello = [&](std::string origin, json nonce) {
        return core::to_text(json { { "kind", "hello" }, { "nonce", nonce }, { "origin", origin } }) + "\n";
    };
    // 200 open brackets go past the nesting limit of 128 that the expected error names.
    std::string deep(200, '[');
    // Each case breaks one step of the first line: its bytes, its JSON, its members, its origin or
    // its nonce. The unknown nonce comes with a valid origin without the slash, so that case gets
    // as far as the nonce look-up.
    Case const cases[] = {
        { "end before any line", "", "missing hello" },
        { "not JSON", "hello\n", "invalid JSON text" },
        { "empty line", "\n", "invalid JSON text" },
        { "wrong kind", R"({"kind":"result","nonce":"n","origin":"chrome-extension://)" + id + "/\"}\n", "invalid pairing" },
        { "not an object", "[1]\n", "invalid pairing" },
        { "two trailing slashes", hello("chrome-extension://" + id + "//", "n"), "invalid pairing" },
        { "upper-case id", hello("chrome-extension://" + std::string("HKAPNJCGFBMDELIOAPHKGJNCBMDEFLOI") + "/", "n"), "invalid pairing" },
        { "other extension", hello("chrome-extension://bkffkkfmjnopefoaklfjkialbfjbacgj/", "n"), "invalid pairing" },
        { "empty nonce", hello("chrome-extension://" + id + "/", ""), "invalid pairing" },
        { "numeric nonce", hello("chrome-extension://" + id + "/", 5), "invalid pairing" },
        { "missing origin", R"({"kind":"hello","nonce":"n"})" "\n", "invalid pairing" },
        { "unknown nonce", hello("chrome-extension://" + id, "never-issued"), "unknown pairing nonce" },
        { "invalid UTF-8", "{\"kind\":\"hello\",\"nonce\":\"\xff\"}\n", "stream did not contain valid UTF-8" },
        { "nested too deeply", deep + "\n", "nested deeper than 128" },
        { "last line without line feed", hello("chrome-extension://" + id + "/", "never-issued").substr(0, 90), "invalid JSON text" },
    };
    // With an interval of 0 each refusal is reported by itself; otherwise later ones would be
    // summed up in one line.
    RunningBridge bridge(BridgeOptions { .refusal_report_interval = 0ms });
    std::size_t expected_reports = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto peer = Peer::connect(bridge->port());
        peer.send(c.bytes);
        // Ends the input, so the cases without a line feed are judged at once instead of waiting
        // for the hello time limit.
        peer.shutdown_write();
        EXPECT_TRUE(peer.wait_closed());
        // The peer gets no hint of the reason; only the report names it.
        EXPECT_EQ(peer.buffered(), "");
        auto lines = bridge.reports().wait_for(++expected_reports);
        ASSERT_EQ(lines.size(), expected_reports);
        EXPECT_THAT(lines.back(), HasSubstr(c.error));
        EXPECT_TRUE(lines.back().starts_with(prefix));
    }
}

// The second connection sends the very line that has just worked. It must be refused, and the
// session of the first must stay paired.
TEST(BridgePairing, NonceIsUsedOnce)
{
    RunningBridge bridge;
    auto nonce = bridge->prepare_pairing("s1");
    ASSERT_TRUE(nonce);
    auto first = Peer::connect(bridge->port());
    first.send(RunningBridge::hello_line(nonce->expose()));
    // Reading the answer makes sure that the nonce is used up before the second connection sends
    // it.
    ASSERT_TRUE(first.read_line());

    auto second = Peer::connect(bridge->port());
    second.send(RunningBridge::hello_line(nonce->expose()));
    EXPECT_TRUE(second.wait_closed());
    EXPECT_THAT(bridge.reports().wait_for(1), ElementsAre(prefix + "unknown pairing nonce"));
    EXPECT_TRUE(bridge->is_paired("s1"));
}

TEST(BridgeLimits, DropsAPeerThatSaysNothing)
{
    // A short limit keeps the test quick; the peer connects and never sends a byte.
    RunningBridge bridge(BridgeOptions { .hello_timeout = 200ms });
    auto peer = Peer::connect(bridge->port());
    EXPECT_TRUE(peer.wait_closed());
    EXPECT_THAT(bridge.reports().wait_for(1), ElementsAre(prefix + "no hello in time"));
}

TEST(BridgeLimits, DropsALineLongerThanTheLimitBeforeItEnds)
{
    // Before pairing anyone may connect, so the first line gets a small limit; a paired extension
    // may send lines as long as the native host lets through.
    struct Case {
        char const* name;
        bool paired;
        std::size_t limit;
    };
    Case const cases[] = {
        { "unpaired", false, defaults::max_first_line },
        { "paired", true, wire::limits::max_extension_line },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        RunningBridge bridge;
        auto peer = c.paired ? bridge.pair("s1") : Peer::connect(bridge->port());
        // No line feed ever comes: the bridge must give up once the limit has passed, not wait for one.
        std::string const chunk(std::min<std::size_t>(c.limit, 1 << 20), 'x');
        // Always sends more than the limit. Where the limit is at most 1 MiB the chunk is as long
        // as the limit, and three chunks go out.
        for (std::size_t sent = 0; sent <= c.limit + chunk.size(); sent += chunk.size()) {
            // A failed send is expected here: the bridge may close the connection while chunks are
            // still on their way.
            if (!peer.send(chunk))
                break;
        }
        EXPECT_TRUE(peer.wait_closed());
        auto lines = bridge.reports().wait_for(1);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], prefix + "line is longer than " + std::to_string(c.limit) + " bytes");
    }
}

TEST(BridgeLimits, ClosesTheOldestUnpairedConnectionToMakeRoom)
{
    // Two places are enough to see who is pushed out, and an interval of 0 reports each closing by
    // itself.
    RunningBridge bridge(BridgeOptions { .max_unpaired_connections = 2, .refusal_report_interval = 0ms });
    auto oldest = Peer::connect(bridge->port());
    auto idle = Peer::connect(bridge->port());
    // A flood of idle connections cannot keep the owner's extension out: each newcomer takes the
    // place of the one that has waited longest.
    auto nonce = bridge->prepare_pairing("s1");
    auto owner = Peer::connect(bridge->port());
    EXPECT_TRUE(oldest.wait_closed());
    EXPECT_THAT(bridge.reports().wait_for(1), ElementsAre(prefix + "closed to make room for a newer connection"));
    owner.send(RunningBridge::hello_line(nonce->expose()));
    // Reading the pair answer makes sure that the owner has left the unpaired count before the
    // next two connect.
    EXPECT_TRUE(owner.read_line());
    EXPECT_TRUE(bridge->is_paired("s1"));

    // Paired, the owner's connection no longer counts: one newcomer fits beside the idle one, the
    // next takes the idle one's place.
    auto newcomer = Peer::connect(bridge->port());
    auto another = Peer::connect(bridge->port());
    EXPECT_TRUE(idle.wait_closed());
    // The second report belongs to the idle connection; the newcomer filled a free place and
    // closed nobody.
    EXPECT_EQ(bridge.reports().wait_for(2).size(), 2u);
    EXPECT_TRUE(bridge->is_paired("s1"));
}

TEST(BridgeLimits, SumsUpRefusalsPerInterval)
{
    RunningBridge bridge(BridgeOptions { .refusal_report_interval = 500ms });
    // Of the five refusals the first is reported at once, and the other four are counted until the
    // interval ends.
    for (int i = 0; i < 5; ++i) {
        auto peer = Peer::connect(bridge->port());
        peer.send("{}\n");
        // Waiting for each close brings the refusals one after another, all within the same
        // interval.
        EXPECT_TRUE(peer.wait_closed());
    }
    EXPECT_THAT(bridge.reports().wait_for(2),
                ElementsAre(prefix + "invalid pairing", prefix + "4 more connections refused in the last 500 ms"));
}

TEST(BridgeLimits, ClosesConnectionsOfOtherUsersBeforeTheyPair)
{
    // Acting as another user takes rights that an ordinary test run lacks, so the test is skipped
    // there instead of failing.
    if (!vk::test::can_act_as_other_user())
        GTEST_SKIP() << "needs root to run a client as another user";
    RunningBridge bridge;
    auto nonce = bridge->prepare_pairing("s1");
    auto answer = vk::test::exchange_as_other_user(bridge->port(), RunningBridge::hello_line(nonce->expose()));
    ASSERT_TRUE(answer) << "the other user's client did not run";
    // An empty answer means that the client got no line, although its nonce was valid.
    EXPECT_EQ(*answer, "");
    EXPECT_THAT(bridge.reports().wait_for(1), ElementsAre(prefix + "connection from another user refused"));
    EXPECT_FALSE(bridge->is_paired("s1"));

    // The nonce was never read, so the owner's extension still pairs with it.
    auto owner = Peer::connect(bridge->port());
    owner.send(RunningBridge::hello_line(nonce->expose()));
    EXPECT_EQ(owner.read_line(), R"({"kind":"pair","mediaEnabled":false,"sessionId":"s1"})");
}

TEST(BridgeLimits, NoChildInheritsTheListenerOrAConnection)
{
    RunningBridge bridge;
    // With one peer paired, both the listener and an accepted connection are open when the child
    // starts.
    auto peer = bridge.pair("s1");
    EXPECT_THAT(vk::test::sockets_a_plain_child_inherits(), ElementsAre());
}

// The "sessionId" is deliberately not the real one: the bridge picks the connection by the session
// argument and sends the message as it stands.
json execute_message(std::string const& command_id)
{
    return { { "kind", "execute" }, { "sessionId", "ignored-by-test" }, { "commandId", command_id } };
}

// g++ 12 cannot build a braced JSON literal inside a coroutine, hence the helper above.
asio::awaitable<core::Result<json>> command(std::shared_ptr<AutomationBridge> bridge, std::string session,
                                            std::string command_id, Clock::duration timeout = deadline)
{
    // The parameters are taken by value because the coroutine goes on using them after the call
    // that made it has returned.
    co_return co_await bridge->send_and_await_result(std::move(session), execute_message(command_id), timeout);
}

TEST(BridgeCommands, ResultReturnsWholeWhateverWayTheLineIsSplit)
{
    RunningBridge bridge;
    auto peer = bridge.pair("s1");
    struct Case {
        std::size_t split;
        std::size_t payload;
    };
    // Small pieces of a short line, and large pieces of a line of several megabytes (read whole).
    Case const cases[] = { { 1, 3000 }, { 17, 3000 }, { 8191, 3 << 20 }, { 8193, 3 << 20 }, { 3 << 21, 3 << 20 } };
    // The split sizes run from single bytes, through one byte below and above 8192, to 6 MiB,
    // which is longer than the line and so goes out in one send.
    for (auto const [split, size] : cases) {
        SCOPED_TRACE(split);
        std::string const payload(size, 'p');
        auto id = "c" + std::to_string(split);
        auto pending = bridge.start(command(bridge.handle(), "s1", id));
        auto execute = peer.read_line();
        ASSERT_TRUE(execute);
        EXPECT_EQ(*execute, R"({"commandId":")" + id + R"(","kind":"execute","sessionId":"ignored-by-test"})");
        auto result = core::to_text(json { { "kind", "result" }, { "sessionId", "s1" }, { "commandId", id }, { "data", payload } }) + "\n";
        for (std::size_t at = 0; at < result.size(); at += split) {
            ASSERT_TRUE(peer.send(std::string_view(result).substr(at, split)));
            // With pieces of 1 byte this pauses every 512 bytes. With 17 it pauses only after the
            // first piece, since the next common multiple, 8,704, lies past the end of the line.
            if (split < 100 && at % 512 == 0)
                std::this_thread::sleep_for(1ms); // let some pieces arrive as reads of their own
        }
        ASSERT_EQ(pending.wait_for(deadline), std::future_status::ready);
        auto answer = pending.get();
        ASSERT_TRUE(answer) << answer.error().message;
        // The payload has to come back complete and in order.
        EXPECT_EQ((*answer)["data"], payload);
        EXPECT_EQ((*answer)["commandId"], id);
    }
}

TEST(BridgeCommands, IgnoresResultsOfOtherSessionsAndUnknownCommands)
{
    RunningBridge bridge;
    auto peer = bridge.pair("s1");
    // The limit of 2 s is meant to run out: that shows that none of the lines below was taken for
    // the answer.
    auto pending = bridge.start(command(bridge.handle(), "s1", "c1", 2s));
    ASSERT_TRUE(peer.read_line());
    // In turn: another session, no session, an unknown command, an id that is not a string,
    // another kind, and a second hello. The hello loses its line feed here because the loop adds
    // one.
    std::string const ignored[] = {
        R"({"commandId":"c1","kind":"result","sessionId":"s2"})",
        R"({"commandId":"c1","kind":"result"})",
        R"({"commandId":"other","kind":"result","sessionId":"s1"})",
        R"({"commandId":7,"kind":"result","sessionId":"s1"})",
        R"({"commandId":"c1","kind":"mediaRequest","sessionId":"s1"})",
        RunningBridge::hello_line("whatever").substr(0, RunningBridge::hello_line("whatever").size() - 1),
    };
    for (auto const& line : ignored)
        ASSERT_TRUE(peer.send(line + "\n"));
    // The media request alone is answered, by the media relay (this session has no media access).
    auto media_answer = peer.read_line();
    ASSERT_TRUE(media_answer);
    EXPECT_EQ(json::parse(*media_answer)["kind"], "mediaResponse");
    ASSERT_EQ(pending.wait_for(deadline), std::future_status::ready);
    auto answer = pending.get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, core::ErrorKind::Timeout);
    // The connection is still there and still answers. The result goes back once the command has
    // arrived: only then is it sure to be waited for.
    auto again = bridge.start(command(bridge.handle(), "s1", "c2"));
    auto execute = peer.read_line();
    ASSERT_TRUE(execute);
    EXPECT_EQ(json::parse(*execute)["commandId"], "c2");
    ASSERT_TRUE(peer.send(R"({"commandId":"c2","kind":"result","sessionId":"s1"})" "\n"));
    ASSERT_EQ(again.wait_for(deadline), std::future_status::ready);
    EXPECT_TRUE(again.get());
    // Lines that match nothing are dropped without a report; they are no reason to end the
    // connection.
    EXPECT_THAT(bridge.reports().lines(), ::testing::IsEmpty());
}

TEST(BridgeCommands, EachWaitEndsAtItsOwnTimeLimit)
{
    RunningBridge bridge;
    auto peer = bridge.pair("s1");
    // Twice the deadline, so this wait cannot run out while the test waits for the quick one.
    auto slow = bridge.start(command(bridge.handle(), "s1", "slow", 2 * deadline));
    ASSERT_TRUE(peer.read_line());
    // A shorter limit that comes later ends first, while the longer one still waits.
    auto quick = bridge.start(command(bridge.handle(), "s1", "quick", 100ms));
    ASSERT_TRUE(peer.read_line());
    ASSERT_EQ(quick.wait_for(deadline), std::future_status::ready);
    auto timed_out = quick.get();
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().kind, core::ErrorKind::Timeout);
    EXPECT_EQ(timed_out.error().message, "automation extension did not answer in time");
    // Looks without waiting: the slow command must still be pending after the quick one has timed
    // out.
    EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);
    // A late result of the one that timed out is dropped; the other gets its own.
    ASSERT_TRUE(peer.send(R"({"commandId":"quick","kind":"result","sessionId":"s1"})" "\n"
                          R"({"commandId":"slow","kind":"result","sessionId":"s1"})" "\n"));
    ASSERT_EQ(slow.wait_for(deadline), std::future_status::ready);
    auto answered = slow.get();
    ASSERT_TRUE(answered) << answered.error().message;
    EXPECT_EQ((*answered)["commandId"], "slow");
    // Once nothing waits, a new wait is timed again.
    auto late = bridge.start(command(bridge.handle(), "s1", "late", 100ms));
    ASSERT_TRUE(peer.read_line());
    ASSERT_EQ(late.wait_for(deadline), std::future_status::ready);
    auto late_answer = late.get();
    ASSERT_FALSE(late_answer);
    EXPECT_EQ(late_answer.error().kind, core::ErrorKind::Timeout);
    EXPECT_THAT(bridge.reports().lines(), ::testing::IsEmpty());
}

// A session without a connection gives an error at once; the command is not kept until somebody
// pairs.
TEST(BridgeCommands, RefusesSessionsThatAreNotPaired)
{
    RunningBridge bridge;
    auto answer = bridge.run(command(bridge.handle(), "nobody", "c1"));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, core::ErrorKind::NotFound);
}

TEST(BridgeConnections, ExtensionClosingRemovesSessionAndMediaSession)
{
    RunningBridge bridge;
    bridge->set_media_session("s1", MediaSession { "https://api.example", core::Secret("token") });
    {
        auto peer = bridge.pair("s1");
        ASSERT_TRUE(bridge->is_paired("s1"));
        // Closing only the write side lets the bridge see a regular end of input, while the peer
        // can still watch the bridge close.
        peer.shutdown_write();
        EXPECT_TRUE(peer.wait_closed());
    }
    // The peer may see the close before the bridge has finished its clean-up, so this is polled.
    EXPECT_TRUE(eventually([&] { return !bridge->is_paired("s1"); }));
    EXPECT_FALSE(bridge->media_session("s1"));
    EXPECT_TRUE(bridge.reports().lines().empty());

    auto nonce = bridge->prepare_pairing("s1");
    auto peer = Peer::connect(bridge->port());
    peer.send(RunningBridge::hello_line(nonce->expose()));
    // The same name can pair again, but its media access does not come back by itself.
    EXPECT_EQ(peer.read_line(), R"({"kind":"pair","mediaEnabled":false,"sessionId":"s1"})");
}

TEST(BridgeConnections, ErrorEndAlsoCleansUp)
{
    RunningBridge bridge;
    // An empty media session will do, as only its presence is tested.
    bridge->set_media_session("s1", MediaSession {});
    auto peer = bridge.pair("s1");
    peer.send("not json\n");
    EXPECT_TRUE(peer.wait_closed());
    // The "n" could begin null, so the "o" in column 2 is the first wrong character.
    EXPECT_THAT(bridge.reports().wait_for(1), ElementsAre(prefix + "invalid JSON text at line 1, column 2"));
    EXPECT_TRUE(eventually([&] { return !bridge->is_paired("s1"); }));
    EXPECT_FALSE(bridge->media_session("s1"));
}

TEST(BridgeConnections, NewerConnectionTakesOverAndTheOlderEndsQuietly)
{
    RunningBridge bridge;
    bridge->set_media_session("s1", MediaSession {});
    // Both connections pair under one name, each with its own nonce.
    auto older = bridge.pair("s1");
    auto newer = bridge.pair("s1");
    // The older connection's queue lost its last sender, so it ends cleanly and removes nothing.
    EXPECT_TRUE(older.wait_closed());
    auto pending = bridge.start(command(bridge.handle(), "s1", "c1"));
    auto execute = newer.read_line();
    ASSERT_TRUE(execute);
    ASSERT_TRUE(newer.send(R"({"commandId":"c1","kind":"result","sessionId":"s1"})" "\n"));
    EXPECT_TRUE(pending.get());
    // These fail if the clean-up of the older connection removes by name what now belongs to the
    // newer one.
    EXPECT_TRUE(bridge->is_paired("s1"));
    EXPECT_TRUE(bridge->media_session("s1"));
    EXPECT_TRUE(bridge.reports().lines().empty());
}

TEST(BridgeConnections, StalledPeerTimesOutWithoutHoldingOthers)
{
    // The short write limit ends the stalled connection soon enough for the test.
    RunningBridge bridge(BridgeOptions { .write_timeout = 1s });
    auto stalled = bridge.pair("stalled");
    auto lively = bridge.pair("lively");
    ::setsockopt(stalled.fd(), SOL_SOCKET, SO_RCVBUF, std::array<int, 1> { 4096 }.data(), sizeof(int));

    // Fill the stalled peer's socket buffers and the queue behind them.
    json const big { { "kind", "execute" }, { "data", std::string(900'000, 'x') } };
    // Handle and message are passed as parameters, not captured: captures would die with the
    // lambda at the end of this statement, while the coroutine is still running.
    auto flood = bridge.start([](std::shared_ptr<AutomationBridge> handle, json message) -> asio::awaitable<core::Result<void>> {
        // 64 messages of 900,000 bytes are about 58 MB, meant to be more than the buffers and the
        // queue take in, so the flood ends up waiting for room.
        for (int i = 0; i < 64; ++i) {
            auto sent = co_await handle->send_to_session("stalled", message);
            if (!sent)
                co_return sent;
        }
        co_return core::Result<void> {};
    }(bridge.handle(), big));

    // Meanwhile the other session still gets its answer.
    auto pending = bridge.start(command(bridge.handle(), "lively", "c1"));
    ASSERT_TRUE(lively.read_line());
    ASSERT_TRUE(lively.send(R"({"commandId":"c1","kind":"result","sessionId":"lively"})" "\n"));
    EXPECT_TRUE(pending.get());

    ASSERT_EQ(flood.wait_for(deadline), std::future_status::ready);
    // A sender waiting for room learns of the end, and so does any later one.
    EXPECT_FALSE(flood.get());
    EXPECT_THAT(bridge.reports().wait_for(1), ElementsAre(prefix + "write to the automation extension timed out"));
    // The session goes during the clean-up, which may come a little after the report.
    EXPECT_TRUE(eventually([&] { return !bridge->is_paired("stalled"); }));
}

TEST(BridgeConnections, ManyConcurrentSessions)
{
    constexpr int sessions = 64;
    // Any number of the 64 may be connected and not yet paired at one time; with a lower limit the
    // oldest would be closed.
    RunningBridge bridge(BridgeOptions { .max_unpaired_connections = sessions });
    std::vector<std::string> nonces;
    // Issued before the threads start, so they only read the vector.
    for (int i = 0; i < sessions; ++i)
        nonces.push_back(bridge->prepare_pairing("s" + std::to_string(i))->expose());

    constexpr int rounds = 4;
    // Each peer pairs, echoes as many executes as there are rounds, then closes.
    std::vector<std::thread> peers;
    for (int i = 0; i < sessions; ++i) {
        peers.emplace_back([&, i] {
            auto peer = Peer::connect(bridge->port());
            peer.send(RunningBridge::hello_line(nonces[static_cast<std::size_t>(i)]));
            // A failed peer returns instead of waiting, so the joins below still finish and the
            // checks show the fault.
            if (!peer.read_line())
                return;
            for (int round = 0; round < rounds; ++round) {
                auto line = peer.read_line();
                if (!line)
                    return;
                auto message = json::parse(*line);
                peer.send(core::to_text(json { { "kind", "result" }, { "sessionId", "s" + std::to_string(i) },
                                               { "commandId", message["commandId"] } })
                          + "\n");
            }
        });
    }
    // Commands for a session that is not yet paired would fail with NotFound, so all of them have
    // to be there first. The peers stay connected because each waits for its first execute line.
    ASSERT_TRUE(eventually([&] {
        for (int i = 0; i < sessions; ++i)
            if (!bridge->is_paired("s" + std::to_string(i)))
                return false;
        return true;
    }));

    std::vector<std::future<core::Result<json>>> answers;
    // Queues 4 x 64 = 256 commands without waiting between them. The ids carry round and session,
    // as in "c2-17", so none occurs twice.
    for (int round = 0; round < rounds; ++round)
        for (int i = 0; i < sessions; ++i)
            answers.push_back(bridge.start(command(bridge.handle(), "s" + std::to_string(i), "c" + std::to_string(round) + "-" + std::to_string(i))));
    for (auto& answer : answers) {
        ASSERT_EQ(answer.wait_for(deadline), std::future_status::ready);
        EXPECT_TRUE(answer.get());
    }
    EXPECT_TRUE(bridge.reports().lines().empty());
    // Each thread ends after its four answers, and its peer closes the connection on the way out.
    for (auto& peer : peers)
        peer.join();
    // With the peers gone, no session may be left over.
    EXPECT_TRUE(eventually([&] {
        for (int i = 0; i < sessions; ++i)
            if (bridge->is_paired("s" + std::to_string(i)))
                return false;
        return true;
    }));
}

} // namespace
} // namespace vk::bridge::test
