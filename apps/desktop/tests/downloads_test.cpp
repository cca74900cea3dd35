/*
 * Checks how a download gets its place on disk: a name is validated, a dialog gives a path, the
 * path is reserved under a token, a blob URL is bound to the token, and the webview's download
 * hook lets that URL through once. Tests of the age limit of 3600 seconds drive DownloadState with
 * a hand-moved clock, so nothing sleeps. The dialog tests run the asking coroutine against
 * scripted dialogs.
 */
#include "desktop/downloads.hpp"
#include "recording_shell.hpp"

#include <vk/core/uuid.hpp>
#include <vk/test/loopback.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

namespace vk::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace download_texts;
using test::ScriptedDialog;

// A clock the test moves by hand.
struct ManualClock {
    // Shared and not held directly, so that the clock function given to a DownloadState sees every
    // later advance() and stays valid on its own.
    std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(1'000'000);
    DownloadClock clock() const
    {
        return [ms = ms] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms->load())); };
    }
    void advance(std::chrono::milliseconds by) const { *ms += by.count(); }
};

// A failure is recorded but does not end the test; the caller then gets an empty token.
std::string reserve(DownloadState& state, fs::path path = "/tmp/out.bin")
{
    auto token = prepare_download(state, std::move(path));
    EXPECT_TRUE(token) << token.error();
    return token ? *token : std::string();
}

// The limit of 1024 counts bytes and not characters: 342 three-byte characters make 1026 bytes and
// are refused, 341 make 1023 and pass.
TEST(DownloadName, ChecksBytesAndForbiddenCharacters)
{
    std::string three_bytes;
    for (int i = 0; i < 342; ++i)
        three_bytes += "文";
    struct Case { char const* name; std::string value; bool valid; };
    // The control characters are tested at their edges: U+0085 and U+009F are refused, U+00A0
    // right after them passes. Dots and colons are allowed, even the name "..", while both slashes
    // are not.
    Case const cases[] = {
        { "1024 bytes", std::string(1024, 'a'), true },
        { "empty", "", false },
        { "1025 bytes", std::string(1025, 'a'), false },
        { "342 three-byte characters", three_bytes, false },
        { "341 three-byte characters", three_bytes.substr(3), true },
        { "slash", "a/b", false },
        { "backslash", "a\\b", false },
        { "tab", "a\tb", false },
        { "U+007F", "a\x7f", false },
        { "U+0085", "a\xc2\x85", false },
        { "U+009F", "a\xc2\x9f", false },
        { "U+00A0", "a\xc2\xa0", true },
        { "colon and dots", "a:b..mp4", true },
        { "dot dot", "..", true },
        { "invalid UTF-8", "a\xff", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_valid_download_name(c.value), c.valid);
    }
}

TEST(DownloadState, TokensAreFreshVersion4Uuids)
{
    DownloadState state;
    auto const a = reserve(state);
    auto const b = reserve(state);
    EXPECT_NE(a, b);
    for (auto const& token : { a, b }) {
        ASSERT_EQ(token.size(), 36u);
        EXPECT_TRUE(core::is_uuid(token));
        // In the 8-4-4-4-12 layout, index 14 is the first digit of the third group, which holds
        // the UUID version.
        EXPECT_EQ(token[14], '4');
        EXPECT_EQ(token, core::parse_uuid(token)->to_string()); // lower case, hyphenated
    }
}

TEST(DownloadState, LimitOf32CountsOnlyLiveEntries)
{
    ManualClock time;
    DownloadState state(time.clock());
    // Reserved one second before the other 31, so that later exactly one entry reaches the age
    // limit.
    auto const oldest = reserve(state);
    time.advance(1s);
    for (int i = 1; i < 32; ++i)
        reserve(state);
    auto refused = prepare_download(state, "/tmp/x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), too_many);
    EXPECT_EQ(state.size(), 32u);

    // The oldest is 3599.999 s old: still live, still counted.
    time.advance(3598s + 999ms);
    EXPECT_FALSE(prepare_download(state, "/tmp/x"));
    // At 3600 s it is stale and purged before the count.
    time.advance(1ms);
    EXPECT_TRUE(prepare_download(state, "/tmp/x"));
    EXPECT_FALSE(state.find(oldest));
    // One stale entry left and one new one came, so the count is 32 again; the other 31 are only
    // 3599 s old.
    EXPECT_EQ(state.size(), 32u);
}

TEST(DownloadState, BindChecksUrlThenUseThenAge)
{
    // The 5 bytes of "blob:" and 2043 more make 2048, the longest URL accepted.
    std::string const url_2048 = "blob:" + std::string(2043, 'x');
    struct Case {
        char const* name;
        std::string url;
        std::optional<std::string_view> complaint;
    };
    Case const format[] = {
        { "blob: alone", "blob:", std::nullopt },
        { "2048 bytes", url_2048, std::nullopt },
        { "2049 bytes", url_2048 + "x", invalid_url },
        { "4 bytes", "blob", invalid_url },
        { "upper case", "BLOB:vellumkite-app://app/1", invalid_url },
        { "not a blob", "https://example.com/file", invalid_url },
    };
    for (auto const& c : format) {
        SCOPED_TRACE(c.name);
        DownloadState state;
        auto const token = reserve(state);
        auto bound = bind_download_url(state, token, c.url);
        if (c.complaint) {
            ASSERT_FALSE(bound);
            EXPECT_EQ(bound.error(), *c.complaint);
            // A refused URL must leave the reservation unbound, so that the token can still be
            // used.
            EXPECT_FALSE(state.find(token)->blob_url);
        } else {
            EXPECT_TRUE(bound);
            EXPECT_EQ(state.find(token)->blob_url, c.url);
        }
    }

    ManualClock time;
    DownloadState state(time.clock());
    auto const first = reserve(state);
    auto const second = reserve(state);
    ASSERT_TRUE(bind_download_url(state, first, "blob:a"));
    // The same URL again, under its own token, is a used URL before it is a used token.
    EXPECT_EQ(bind_download_url(state, first, "blob:a").error(), url_in_use);
    EXPECT_EQ(bind_download_url(state, second, "blob:a").error(), url_in_use);
    EXPECT_EQ(bind_download_url(state, first, "blob:b").error(), token_in_use);
    EXPECT_EQ(bind_download_url(state, "no-such-token", "blob:c").error(), expired);

    // One second below the limit the second token can still be bound. Its URL is free although it
    // was tried before, because the attempt with the unknown token bound nothing.
    time.advance(3599s);
    EXPECT_TRUE(bind_download_url(state, second, "blob:c"));
    auto const third = reserve(state);
    time.advance(3600s);
    EXPECT_EQ(bind_download_url(state, third, "blob:d").error(), expired);
    EXPECT_TRUE(state.find(third)); // a stale entry stays until the next choice
}

TEST(DownloadState, HookAllowsABoundUrlOnceToItsPath)
{
    ManualClock time;
    DownloadState state(time.clock());
    auto const token = reserve(state, "/home/user/Downloads/clip.mp4");
    ASSERT_TRUE(bind_download_url(state, token, "blob:vellumkite-app://app/1"));

    DownloadRequest plain { "vellumkite-app://app/icon.svg", "/tmp/icon.svg" };
    EXPECT_EQ(handle_webview_download(state, plain), DownloadVerdict::Refuse);
    DownloadRequest other { "blob:vellumkite-app://app/2", "/tmp/2" };
    EXPECT_EQ(handle_webview_download(state, other), DownloadVerdict::Refuse);
    // Refused requests use nothing up: the reservation is still there for its own URL.
    EXPECT_EQ(state.size(), 1u);

    time.advance(3599s);
    DownloadRequest bound { "blob:vellumkite-app://app/1", "/tmp/suggested" };
    EXPECT_EQ(handle_webview_download(state, bound), DownloadVerdict::Allow);
    // The hook overwrites the destination suggested by the webview with the path reserved under
    // the token.
    EXPECT_EQ(bound.destination, "/home/user/Downloads/clip.mp4");
    EXPECT_EQ(state.size(), 0u);

    // Allowing the download removed the entry, so the same URL is refused the second time.
    DownloadRequest again { "blob:vellumkite-app://app/1", "/tmp/suggested" };
    EXPECT_EQ(handle_webview_download(state, again), DownloadVerdict::Refuse);
    // The finished event is allowed even though its entry is already gone.
    EXPECT_EQ(handle_webview_download(state, DownloadFinished { bound.url, bound.destination, true }),
              DownloadVerdict::Allow);
}

TEST(DownloadState, HookRemovesAStaleEntryAndRefuses)
{
    ManualClock time;
    DownloadState state(time.clock());
    auto const token = reserve(state);
    ASSERT_TRUE(bind_download_url(state, token, "blob:x"));
    time.advance(3600s);
    DownloadRequest request { "blob:x", "/tmp/suggested" };
    EXPECT_EQ(handle_webview_download(state, request), DownloadVerdict::Refuse);
    // A refusal leaves the suggested destination as it was. Unlike a late bind, which keeps the
    // stale entry, the hook removes it.
    EXPECT_EQ(request.destination, "/tmp/suggested");
    EXPECT_EQ(state.size(), 0u);
}

// Forgetting a token twice, or one that never existed, changes nothing, so callers need not know
// whether it is still reserved.
TEST(DownloadState, ReleaseForgetsAndNeverFails)
{
    DownloadState state;
    auto const token = reserve(state);
    forget_download(state, token);
    forget_download(state, token);
    forget_download(state, "unknown");
    EXPECT_EQ(state.size(), 0u);
}

class ChooseDownload : public vk::test::LoopbackTest { };

TEST_F(ChooseDownload, AsksTheDialogAndReservesTheAnswer)
{
    DownloadState state;
    auto dialog = std::make_shared<ScriptedDialog>();
    state.attach_dialog(dialog);

    // A bad name is refused before the dialog is shown, hence the empty list of questions.
    auto bad = run(ask_download_destination(state, "main", "a/b"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), invalid_name);
    EXPECT_TRUE(dialog->asked.empty());

    auto token = run(ask_download_destination(state, "main", "clip.mp4"));
    // The result has two levels: the outer one is false on an error, the inner one is empty when
    // the user cancels.
    ASSERT_TRUE(token && *token);
    ASSERT_EQ(dialog->asked.size(), 1u);
    EXPECT_EQ(dialog->asked[0].title, dialog_title);
    EXPECT_EQ(dialog->asked[0].suggested_name, "clip.mp4");
    EXPECT_EQ(dialog->asked[0].window_label, "main");
    // The path is the one the dialog answered, not the suggested clip.mp4.
    EXPECT_EQ(state.find(**token)->path, "/home/user/Downloads/file.mp4");

    dialog->answer.reset();
    auto cancelled = run(ask_download_destination(state, "main", "clip.mp4"));
    ASSERT_TRUE(cancelled);
    EXPECT_FALSE(*cancelled);
    // The one entry is from the first choice; a cancelled dialog reserves nothing.
    EXPECT_EQ(state.size(), 1u);
}

TEST_F(ChooseDownload, FullStateStillShowsTheDialog)
{
    DownloadState state;
    auto dialog = std::make_shared<ScriptedDialog>();
    state.attach_dialog(dialog);
    for (int i = 0; i < 32; ++i)
        reserve(state);
    // The limit applies when the chosen path is reserved, after the dialog, so the user is asked
    // once and then gets the error.
    auto refused = run(ask_download_destination(state, "main", "clip.mp4"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), too_many);
    EXPECT_EQ(dialog->asked.size(), 1u);
}

TEST_F(ChooseDownload, ADialogThatNeverAnswersCountsAsCancel)
{
    // Lets the callback be destroyed without a call. The waiting coroutine must still end, with no
    // error and no token, or the command would never be answered.
    struct Mute : SaveDialog {
        void ask(SaveDialogRequest, std::function<void(std::optional<fs::path>)>) override { }
    };
    DownloadState state;
    state.attach_dialog(std::make_shared<Mute>());
    auto answer = run(ask_download_destination(state, "main", "clip.mp4"));
    ASSERT_TRUE(answer);
    EXPECT_FALSE(*answer);
}

} // namespace
} // namespace vk::desktop
