#include "startup/single_instance.hpp"

#include <vk/core/async_runtime.hpp>
#include <vk/core/process.hpp>
#include <vk/test/temp_home.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <future>
#include <thread>

namespace vk::desktop {
namespace {

using ::testing::ElementsAre;

TEST(HandOverMessage, RoundTripsBytesAndRefusesDamage)
{
    HandOver const original { { "/usr/bin/vellumkite-desktop", "vellumkite://invite?x=1", std::string("\xff\x00z", 3), "" },
                              "/home/u" };
    std::string const framed = encode_hand_over(original);
    auto decoded = decode_hand_over(std::string_view(framed).substr(4));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->arguments, original.arguments);
    EXPECT_EQ(decoded->working_dir, original.working_dir);

    std::string const payload = framed.substr(4);
    EXPECT_FALSE(decode_hand_over(payload.substr(0, payload.size() - 1)));
    EXPECT_FALSE(decode_hand_over(payload + "x"));
    EXPECT_FALSE(decode_hand_over(std::string("\xff\xff\xff\x7f", 4))); // a count beyond the cap
    EXPECT_FALSE(decode_hand_over(""));
}

TEST(DeepLinkFromArguments, ExactlyTheProgramAndOneVellumkiteUrl)
{
    static constexpr std::string_view schemes[] = { "vellumkite" };
    struct Case {
        std::vector<std::string> arguments;
        std::optional<std::string> link;
    };
    Case const cases[] = {
        { { "prog", "vellumkite://invite/abc" }, "vellumkite://invite/abc" },
        // Parsed as a browser parses it; the page gets the normalised link.
        { { "prog", "VellumKite://Invite" }, "vellumkite://Invite" },
        { { "prog", " vellumkite://a " }, "vellumkite://a" },
        { { "prog", "vellumkite://a\nb" }, "vellumkite://ab" },
        { { "prog", "vellumkite:join" }, "vellumkite:join" },
        { { "prog" }, std::nullopt },
        { { "prog", "vellumkite://a", "vellumkite://b" }, std::nullopt },
        { { "prog", "https://example.com" }, std::nullopt },
        { { "prog", "vellumkite-app://app" }, std::nullopt },
        { { "prog", "vellumkite" }, std::nullopt },
        { { "prog", "1vellumkite://a" }, std::nullopt },
        { {}, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.arguments.size() > 1 ? c.arguments[1] : "(short)");
        EXPECT_EQ(deep_link_from_arguments(c.arguments, schemes), c.link);
    }
}

TEST(FocusExistingInstance, DeepLinkThenShowUnminimiseFocusEachTried)
{
    std::vector<std::string> log;
    FocusTarget target;
    target.open_deep_link = [&](std::string const& url) { log.push_back("link " + url); };
    target.has_main_window = [] { return true; };
    target.show = [&] { log.push_back("show");};
    target.unminimize = [&] { log.push_back("unminimize"); };
    target.focus = [&] { log.push_back("focus"); };
    std::vector<std::string> const args { "prog", "vellumkite://x" };
    focus_existing_instance(target, args, "/cwd");
    EXPECT_THAT(log, ElementsAre("link vellumkite://x", "show", "unminimize", "focus"));

    log.clear();
    std::vector<std::string> const plain { "prog" };
    focus_existing_instance(target, plain, "/cwd");
    EXPECT_THAT(log, ElementsAre("show", "unminimize", "focus"));

    log.clear();
    target.has_main_window = [] { return false; };
    focus_existing_instance(target, args, "/cwd");
    EXPECT_THAT(log, ElementsAre("link vellumkite://x"));
}

// The data folder of `home` and its session's private folder.
InstanceFolders folders_of(test::TempHome const& home)
{
    return { home.data_home() / "com.vellumkite.desktop", home.runtime_dir() };
}

core::ExitStatus run_probe(InstanceFolders const& folders, std::vector<std::string> extra)
{
    core::ProcessOptions options;
    options.program = std::filesystem::path(VK_BINARY_DIR) / "tests" / "single_instance_probe";
    options.arguments = { folders.data.string(), folders.private_runtime.string() };
    options.arguments.insert(options.arguments.end(), extra.begin(), extra.end());
    options.standard_error = core::StdioMode::Inherit;
    auto output = core::run_program(options, 4096, std::chrono::seconds(60));
    EXPECT_TRUE(output) << (output ? "" : output.error().message);
    return output ? output->status : core::ExitStatus { core::ExitStatus::Kind::Exited, -1 };
}

// Two real processes: this one runs, the probe starts second and hands over.
TEST(SingleInstance, SecondStartHandsOverAndExitsZero)
{
    test::TempHome home;
    auto const folders = folders_of(home);
    auto runtime = std::make_unique<core::Runtime>(2, 1);
    auto claim = claim_single_instance(folders, "com.vellumkite.desktop", HandOver { { "first" }, "/" });
    ASSERT_TRUE(claim) << claim.error().message;
    ASSERT_EQ(claim->role, InstanceRole::Primary);

    std::promise<HandOver> received[3];
    std::atomic<int> count { 0 };
    serve_hand_overs(runtime->executor(), *claim->primary, [&](HandOver hand_over) {
        if (int const n = count++; n < 3)
            received[n].set_value(std::move(hand_over));
    });

    EXPECT_TRUE(run_probe(folders, { "vellumkite://invite/abc" }).success());
    auto future = received[0].get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto hand_over = future.get();
    EXPECT_THAT(hand_over.arguments,
                ElementsAre((std::filesystem::path(VK_BINARY_DIR) / "tests" / "single_instance_probe").string(),
                            "vellumkite://invite/abc"));
    EXPECT_EQ(hand_over.working_dir, "/probe/working/dir");

    // The instance is the data folder's: a start whose session names another private folder (or
    // none, and the one inside the data folder is used), or that reaches the data folder through a
    // symbolic link, finds it all the same. Before, the link's spelling ran a second instance.
    std::filesystem::create_directories(home.root() / "other-runtime");
    std::filesystem::create_directory_symlink(home.data_home(), home.root() / "link-to-data");
    InstanceFolders const others[] = {
        { folders.data, home.root() / "other-runtime" },
        { home.root() / "link-to-data" / "com.vellumkite.desktop", folders.private_runtime },
    };
    for (std::size_t i = 0; i < std::size(others); ++i) {
        SCOPED_TRACE(others[i].data.string() + " " + others[i].private_runtime.string());
        EXPECT_EQ(run_probe(others[i], { "elsewhere" }).value, 0);
        auto later = received[i + 1].get_future();
        ASSERT_EQ(later.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_THAT(later.get().arguments, ElementsAre(::testing::_, "elsewhere"));
    }

    // Once the running instance is gone (its socket closed with it), the next start runs by itself.
    runtime.reset();
    claim->primary.reset();
    EXPECT_EQ(run_probe(folders, {}).value, 3);
}

// A start that reached an instance which does not answer (stopped, or hung) waited 10 s for the
// acknowledgement, deaf to Ctrl+C and SIGTERM, and then failed. A signal that comes meanwhile ends
// the wait at once, and nothing is handed over.
TEST(SingleInstance, ASignalEndsTheWaitOnAnInstanceThatDoesNotAnswer)
{
    test::TempHome home;
    auto const folders = folders_of(home);
    auto claim = claim_single_instance(folders, "com.vellumkite.desktop", HandOver {});
    ASSERT_TRUE(claim && claim->role == InstanceRole::Primary);
    // Listening, but never serving.
    std::atomic<int> signal_number { 0 };
    auto second = std::async(std::launch::async, [&] {
        return claim_single_instance(folders, "com.vellumkite.desktop", HandOver { { "prog", "vellumkite://x" }, "/" },
                                     [&] { return signal_number.load(); });
    });
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    signal_number = SIGINT;
    ASSERT_EQ(second.wait_for(std::chrono::seconds(1)), std::future_status::ready);
    auto gave_up = second.get();
    ASSERT_TRUE(gave_up) << gave_up.error().message;
    EXPECT_EQ(gave_up->role, InstanceRole::GaveUp);
    EXPECT_EQ(gave_up->signal, SIGINT);
}

// Before, such a start was told "send the hand-over: Broken pipe" once the instance hung up on it.
TEST(SingleInstance, AStartBeyondTheCapsIsToldWhatIsTooLarge)
{
    test::TempHome home;
    auto const folders = folders_of(home);
    core::Runtime runtime { 2, 1 };
    auto primary = claim_single_instance(folders, "com.vellumkite.desktop", HandOver { { "first" }, "/" });
    ASSERT_TRUE(primary && primary->role == InstanceRole::Primary);
    std::atomic<int> received = 0;
    serve_hand_overs(runtime.executor(), *primary->primary, [&](HandOver) { ++received; });

    struct Case {
        HandOver start;
        std::string says;
    } const cases[] = {
        { HandOver { { "prog", std::string(limits::hand_over_bytes, 'x') }, "/" },
          "the arguments are too large (1048597 bytes; at most 1048576)" },
        { HandOver { std::vector<std::string>(limits::hand_over_arguments + 1, "a"), "/" },
          "there are too many arguments (4097; at most 4096)" },
    };
    for (auto const& c : cases) {
        auto second = claim_single_instance(folders, "com.vellumkite.desktop", c.start);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().message, std::string(hand_over_failure) + c.says);
    }
    // Just within the caps still goes through.
    std::string const fits(limits::hand_over_bytes - 64, 'y');
    auto within = claim_single_instance(folders, "com.vellumkite.desktop", HandOver { { "prog", fits }, "/" });
    ASSERT_TRUE(within) << within.error().message;
    EXPECT_EQ(within->role, InstanceRole::HandedOver);
    for (int i = 0; i < 100 && received == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    runtime.stop();
    runtime.join();
    EXPECT_EQ(received, 1);
}

// Without a private runtime folder of the session, the private folder lies inside the data folder.
// Removing the data folder must not let a second instance start beside the first.
TEST(SingleInstance, RemovingTheDataFolderKeepsTheRunningInstance)
{
    test::TempHome home;
    InstanceFolders const folders { home.data_home() / "com.vellumkite.desktop",
        home.data_home() / "com.vellumkite.desktop" / "runtime" };
    std::filesystem::create_directories(folders.private_runtime);
    core::Runtime runtime { 2, 1 };
    auto claim = claim_single_instance(folders, "com.vellumkite.desktop", HandOver {});
    ASSERT_TRUE(claim && claim->role == InstanceRole::Primary);
    std::promise<HandOver> received;
    serve_hand_overs(runtime.executor(), *claim->primary, [&](HandOver hand_over) { received.set_value(std::move(hand_over)); });

    std::filesystem::remove_all(folders.data);
    std::filesystem::create_directories(folders.private_runtime); // as the next start makes it again
    EXPECT_EQ(run_probe(folders, { "again" }).value, 0);
    auto future = received.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_THAT(future.get().arguments, ElementsAre(::testing::_, "again"));
}

// A sender that gave up waiting for the acknowledgement reports failure (and a user tries again):
// the running instance must not act on what it reads from it later.
TEST(SingleInstance, AHandOverItsSenderGaveUpOnIsDropped)
{
    test::TempHome home;
    auto const folders = folders_of(home);
    auto claim = claim_single_instance(folders, "com.vellumkite.desktop", HandOver {});
    ASSERT_TRUE(claim && claim->role == InstanceRole::Primary);
    // Listening but not serving: the instance is stopped, as under a debugger or SIGSTOP.
    auto const status = run_probe(folders, { "vellumkite://invite/late" });
    EXPECT_EQ(status.value, 1);

    core::Runtime runtime { 2, 1 };
    std::atomic<int> acted { 0 };
    serve_hand_overs(runtime.executor(), *claim->primary, [&](HandOver) { ++acted; });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(acted.load(), 0);
}

// Once the exit is granted no hand-over is taken; a start in that moment waits for the old
// process's end and then runs by itself, instead of handing its arguments to a program going away.
TEST(SingleInstance, AStartWhileTheInstanceLeavesRunsByItselfOnceItIsGone)
{
    test::TempHome home;
    auto const folders = folders_of(home);
    auto runtime = std::make_unique<core::Runtime>(2, 1);
    auto claim = claim_single_instance(folders, "com.vellumkite.desktop", HandOver {});
    ASSERT_TRUE(claim && claim->role == InstanceRole::Primary);
    std::atomic<int> acted { 0 };
    serve_hand_overs(runtime->executor(), *claim->primary, [&](HandOver) { ++acted; });
    stop_taking_hand_overs(*claim->primary);

    auto second = std::async(std::launch::async, [&] { return run_probe(folders, {}); });
    EXPECT_EQ(second.wait_for(std::chrono::seconds(1)), std::future_status::timeout);
    runtime.reset(); // the process ends: its socket goes
    claim->primary.reset();
    EXPECT_EQ(second.get().value, 3);
    EXPECT_EQ(acted.load(), 0);
}

} // namespace
} // namespace vk::desktop
