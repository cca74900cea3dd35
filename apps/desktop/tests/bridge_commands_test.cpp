// The automation bridge's commands through the dispatcher, with the real runtime manager behind
// their session checks.

#include "dispatch_fixture.hpp"

#include <vk/core/process.hpp>
#include <vk/test/processes.hpp>
#include <vk/test/temp_dir.hpp>

#include <gmock/gmock.h>

namespace vk::desktop::test {
namespace {

using ::testing::HasSubstr;

// Reaches the same runtime manager that the dispatched commands look up in m_states, so a test can
// plant a session and then see what a command did to it. The lookup is dereferenced unchecked, so
// the manager has to be registered first.
class BridgeCommands : public DispatchFixture {
protected:
    engine::RuntimeManager& manager() { return *m_states->find<engine::RuntimeManager>(); }
};

TEST_F(BridgeCommands, ExecuteChecksTheEngineBeforeThePairing)
{
    auto const arguments = core::json { { "sessionId", "s1" }, { "commandId", "c1" },
        { "node", { { "type", "probe" } } }, { "deadlineAt", "" } };
    // No session "s1" exists yet, so the session check answers and pairing is never mentioned.
    EXPECT_EQ(call("execute_automation_node", arguments),
        rejection_reply(core::ordered_json {
            { "code", "AUTOMATION_SESSION_NOT_RUNNING" }, { "message", "browser session is not running" } }));

    // A live disposable session runs: its idle deadline moves forward even though the node then
    // fails for want of a paired extension.
    auto child = vk::test::spawn_sleeper(30);
    ASSERT_TRUE(child) << child.error().message;
    // Taken before the session is added and used as its idle deadline, so any renewal shows up as
    // a later time.
    auto const before = std::chrono::steady_clock::now();
    {
        // The map is reached from a coroutine on m_io while the test thread blocks here. The wait
        // also keeps alive the locals that the coroutine captures by reference.
        std::promise<void> done;
        boost::asio::co_spawn(
            m_io,
            [&]() -> boost::asio::awaitable<void> {
                auto map = co_await manager().ephemeral_sessions()->write();
                engine::EphemeralSession session { .child = std::move(*child),
                    .session_id = "s1",
                    .idle_duration = std::chrono::minutes(5),
                    .idle_deadline = before };
                map->insert_or_assign("s1", std::move(session));
                done.set_value();
            },
            boost::asio::detached);
        done.get_future().wait();
    }
    // The arguments are unchanged; only the session is new, so the different code shows that the
    // engine check now passes.
    EXPECT_EQ(call("execute_automation_node", arguments),
        rejection_reply(core::ordered_json {
            { "code", "AUTOMATION_COMMAND_FAILED" }, { "message", "automation extension is not paired" } }));
    std::promise<std::chrono::steady_clock::time_point> deadline;
    boost::asio::co_spawn(
        m_io,
        [&]() -> boost::asio::awaitable<void> {
            auto map = co_await manager().ephemeral_sessions()->write();
            deadline.set_value(map->at("s1").idle_deadline);
            map->erase("s1"); // its child is killed with it
        },
        boost::asio::detached);
    // A renewal adds the 5 minute idle duration to a time no earlier than before, which clears the
    // 4 minute bound; an untouched deadline would equal before and fail.
    EXPECT_GT(deadline.get_future().get(), before + std::chrono::minutes(4));
}

TEST_F(BridgeCommands, EvidenceAndRecordingsUseTheApplicationDataFolder)
{
    vk::test::TempDir data;
    // Points the application data folder at the temporary directory. This has to precede the
    // calls, because the expected path is built from it.
    m_app = std::make_shared<AppHandle>(AppHandle { data.path(), {}, {}, m_shell });
    auto const run = "0f0e0d0c-0b0a-4908-8706-050403020100";
    auto saved = call("save_automation_screenshot",
        core::json { { "runId", run }, { "commandId", run }, { "dataUrl", "data:image/jpeg;base64,YWJj" } });
    // The run id names the folder and the command id the file; both are the same uuid here. The
    // jpeg media type becomes the .jpg extension.
    auto const path = (data.path() / "automation-evidence" / run / (std::string(run) + ".jpg")).native();
    // Four base64 characters without padding carry three bytes, hence "bytes":3.
    EXPECT_EQ(saved,
        success_reply(R"({"path":")" + path
            + R"(","sha256":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad","bytes":3})"));
    // Both ids stay valid, so only the malformed data URL can cause the refusal.
    auto bad
        = call("save_automation_screenshot", core::json { { "runId", run }, { "commandId", run }, { "dataUrl", "x" } });
    EXPECT_EQ(bad,
        rejection_reply(core::ordered_json {
            { "code", "AUTOMATION_EVIDENCE_INVALID" }, { "message", "invalid screenshot evidence" } }));

    auto const listing = core::json { { "organizationId", run }, { "userId", run }, { "accountId", "" } };
    EXPECT_EQ(call("list_local_automation_recordings", listing), success_reply("[]"));
    // Differs from the accepted listing only in the organization id, which is not a uuid.
    auto refused = call("list_local_automation_recordings",
        core::json { { "organizationId", "nope" }, { "userId", run }, { "accountId", "" } });
    EXPECT_EQ(refused.kind, ReplyKind::Rejection);
    EXPECT_THAT(refused.json, HasSubstr(R"("code":"RECORDING_ERROR")"));
    // Nothing was recorded, yet deleting still succeeds: an absent recording is not an error.
    EXPECT_EQ(call("delete_local_automation_recording",
                  core::json { { "organizationId", run }, { "userId", run }, { "recordingId", run } }),
        success_reply("null"));

    auto configured = call("configure_media_session",
        core::json { { "sessionId", "s1" }, { "apiBaseUrl", "ftp://x" }, { "authToken", "secret" } });
    EXPECT_EQ(configured,
        rejection_reply(core::ordered_json { { "code", "MEDIA_CONNECTION_FAILED" }, { "message", "无效的平台连接" } }));
    // The refusal must not echo the token it was given.
    EXPECT_THAT(configured.json, ::testing::Not(HasSubstr("secret")));
}

} // namespace
} // namespace vk::desktop::test
