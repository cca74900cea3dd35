/*
 * Drives download_update and receive_update_package against loopback servers and checks what
 * remains afterwards: the files in "desktop-updates", the pending entry in UpdateState, and the
 * error text. A download writes to "pending-update.tmp" and ends as "pending-update.bin" once the
 * signature has been verified. Packages come from the fixture's TLS server, or from
 * TricklingServer where timing or unusual headers matter. UpdateState carries the pending package
 * between calls and also excludes overlapping operations, so tests take its lock before they read
 * the pending entry.
 */
#include "update_fixture.hpp"

#include <vk/core/crypto.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>

#include <future>
#include <thread>

#include <random>
#include <sched.h>

using namespace vk::desktop;
using namespace vk::desktop::test_support;
using ::testing::HasSubstr;
using vk::test::FakeResponse;
namespace asio = boost::asio;

namespace {

// Hashes the whole buffer in one call, giving an expected digest that does not depend on how the
// updater splits the package into blocks.
std::string sha256_hex(std::string_view bytes)
{
    return vk::core::hex_encode(vk::core::sha256(bytes).value());
}

struct RecordedEvent {
    UpdateProgress progress;
    std::chrono::steady_clock::time_point at;
    std::uintmax_t written = 0; // the size of "pending-update.tmp" then
};

} // namespace

TEST(ReadContentLength, TakesAnOptionalPlusAndDigitsOnly)
{
    struct Case {
        char const* value;
        std::optional<std::uint64_t> total;
    };
    // 18446744073709551615 is the largest 64-bit value and is still accepted; one more gives no
    // total instead of wrapping to 0. A sign without digits, a leading space and a byte outside
    // ASCII are refused as well.
    Case const cases[] = {
        { "123", 123 },
        { "+123", 123 },
        { "0", 0 },
        { "18446744073709551615", 18446744073709551615ull },
        { "18446744073709551616", std::nullopt },
        { "12a", std::nullopt },
        { "", std::nullopt },
        { "+", std::nullopt },
        { "-1", std::nullopt },
        { " 12", std::nullopt },
        { "1\x80", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(read_content_length(c.value), c.total);
    }
}

class DownloadTest : public UpdateTest { };

TEST_F(DownloadTest, KeepsTheVerifiedPackageAndItsDigest)
{
    std::string const bytes(300'000, 'p');
    offer(bytes);
    UpdateState state;
    auto done = download(state);
    ASSERT_TRUE(done) << done.error();

    auto const folder = data_folder / "desktop-updates";
    EXPECT_EQ(read_text(folder / "pending-update.bin"), bytes);
    EXPECT_FALSE(fs::exists(folder / "pending-update.tmp"));
    // pending() takes the guard as proof that the state is locked. That try_lock succeeds here
    // also shows that the finished download has released the state.
    auto guard = state.try_lock();
    ASSERT_TRUE(guard);
    auto const& pending = state.pending(*guard);
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->release_id, release_id);
    EXPECT_EQ(pending->path, folder / "pending-update.bin");
    EXPECT_EQ(pending->sha256, sha256_hex(bytes));
    EXPECT_EQ(pending->release.version, "0.2.0");

    auto const requests = server.requests();
    // The manifest request comes first and the package request second, so requests[1] below is the
    // package download.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].header("Accept"), "application/octet-stream");
    EXPECT_EQ(requests[1].header("User-Agent"), updater_user_agent());
}

TEST_F(DownloadTest, LargePackagesInBothSignatureForms)
{
    // Larger than the blocks the package is hashed and flushed in, and not a multiple of them.
    std::string bytes(9 * 1024 * 1024 + 123, '\0');
    // A fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937_64 random(3);
    for (auto& byte : bytes)
        byte = static_cast<char>(random());
    for (auto mode : { MinisignKey::Mode::Prehashed, MinisignKey::Mode::Legacy }) {
        SCOPED_TRACE(mode == MinisignKey::Mode::Legacy ? "legacy" : "prehashed");
        // The enum values are 0 for Prehashed and 1 for Legacy, so the first byte differs between
        // the two passes and a file left by the first cannot pass for the second.
        bytes[0] = static_cast<char>(mode); // a different package each time
        offer(bytes, "0.2.0", nullptr, mode);
        UpdateState state;
        auto done = download(state);
        ASSERT_TRUE(done) << done.error();
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 9 MiB strings on a
        // mismatch.
        EXPECT_TRUE(read_text(data_folder / "desktop-updates" / "pending-update.bin") == bytes);
        auto guard = state.try_lock();
        ASSERT_TRUE(guard);
        EXPECT_EQ(state.pending(*guard)->sha256, sha256_hex(bytes));

        // The same bytes with one changed near the end fail against that signature.
        std::lock_guard lock(mutex);
        package[package.size() - 5] ^= 1;
    }
    // The server now holds the legacy-signed package of the last pass with one bit flipped, while
    // the manifest still carries the signature of the unchanged bytes. A fresh state keeps the
    // earlier results out of this attempt.
    UpdateState state;
    auto done = download(state);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "The signature verification failed");
}

// The digests are computed on the receiving thread with one usable processor, the prehash on a
// thread of its own with two, and each on its own with more: the package and its digest are the
// same each way.
TEST_F(DownloadTest, WritesAndHashesThePackageWithOneTwoOrAllProcessors)
{
    std::string bytes(3 * 1024 * 1024 + 7, '\0');
    std::mt19937_64 random(5);
    for (auto& byte : bytes)
        byte = static_cast<char>(random());
    // Remembers which processors this thread may use, both to choose from them and to restore the
    // set afterwards.
    cpu_set_t all;
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    for (int cpus : { 1, 2, CPU_COUNT(&all) }) {
        SCOPED_TRACE(cpus);
        bytes[0] = static_cast<char>(cpus); // a different package each time
        offer(bytes);
        // The runtime's threads take the affinity of the thread that starts them.
        cpu_set_t narrow_set;
        CPU_ZERO(&narrow_set);
        // Takes the first `cpus` processors that are allowed, which need not be numbered from 0.
        // With 0, 2 and 3 allowed and cpus = 2, the set becomes 0 and 2. If fewer are allowed than
        // asked for, it takes those there are.
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cpus; ++cpu)
            if (CPU_ISSET(cpu, &all)) {
                CPU_SET(cpu, &narrow_set);
                ++taken;
            }
        ASSERT_EQ(::sched_setaffinity(0, sizeof narrow_set, &narrow_set), 0);
        auto narrow = std::make_unique<vk::core::Runtime>(2, 2);
        // Restored as soon as the runtime is built, so the narrow set applies to its threads and
        // not to the rest of the test.
        ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);

        UpdateState state;
        // Spawned by hand on the narrow runtime, because the fixture's download() passes its own
        // runtime() in the context.
        auto done = asio::co_spawn(narrow->executor(),
            download_update(DownloadContext { narrow.get(), settings(), data_folder, {} }, state, release_id),
            asio::use_future);
        // The bounded wait turns a stuck download into a failed assertion; get() alone would block
        // for as long as it hangs.
        ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
        auto result = done.get();
        ASSERT_TRUE(result) << result.error();
        EXPECT_TRUE(read_text(data_folder / "desktop-updates" / "pending-update.bin") == bytes);
        auto guard = state.try_lock();
        ASSERT_TRUE(guard);
        EXPECT_EQ(state.pending(*guard)->sha256, sha256_hex(bytes));
    }
}

// Leaving stops the runtime; a download that trickles must end with it, and leave no partial file.
TEST_F(DownloadTest, LeavingStopsTheDownloadAndRemovesThePartialPackage)
{
    std::vector<std::string> pieces(120, std::string(1000, 'q'));
    // The head has no Content-Length, so the body ends when the connection closes. At 120 pieces
    // of 250 ms each, that is about 30 s away.
    TricklingServer trickle("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", pieces, 250ms);
    UpdateRelease release;
    release.download_url = trickle.url();
    // A well-formed signature of other bytes is enough here, since the runtime is stopped long
    // before the body is complete.
    release.signature = key.sign("anything");
    auto leaving = std::make_unique<vk::core::Runtime>(2, 2);
    auto const folder = data_folder / "desktop-updates";
    // Calls the receiving step directly, so no manifest or UpdateState is involved and what is
    // left in the folder comes from this step alone.
    auto receiving = asio::co_spawn(leaving->executor(),
        receive_update_package(*leaving, release, key.public_key(), std::nullopt, {}, folder), asio::use_future);
    auto const partial = folder / "pending-update.tmp";
    auto const deadline = std::chrono::steady_clock::now() + 60s;
    // Waits until bytes have reached the partial file. Stopping earlier could end the download
    // before there was anything to remove, and the checks below would then prove nothing.
    while (!(fs::exists(partial) && fs::file_size(partial) > 0) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(partial));

    leaving->stop();
    // Joining comes before the file checks: once the threads have ended, none of them can still be
    // writing or removing the partial file.
    EXPECT_TRUE(leaving->join_for(10s)); // the trickle alone would take 30 s
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_FALSE(fs::exists(folder / "pending-update.bin"));
}

TEST_F(DownloadTest, FailedDownloadsWriteNothingAndKeepTheEarlierPackage)
{
    MinisignKey const other;
    // Signed with `other`, while settings() gives the updater the public key of `key`.
    offer("unsigned package", "0.2.0", &other);
    UpdateState state;
    ASSERT_FALSE(download(state));
    // Even the folder is missing, so a package signed with the wrong key is refused before
    // anything is created on disk.
    EXPECT_FALSE(fs::exists(data_folder / "desktop-updates"));

    offer("first package");
    ASSERT_TRUE(download(state));
    auto const kept = data_folder / "desktop-updates" / "pending-update.bin";

    offer("second package", "0.3.0", &other);
    auto done = download(state);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "The signature was created with a different key than the one provided");

    // The manifest still offers the second package with the other key's signature, so the expected
    // text also shows that a bad HTTP status is reported ahead of the key mismatch.
    server.route("GET", "/packages/*", [](vk::test::FakeRequest const&) { return FakeResponse { 404, {}, "gone" }; });
    done = download(state);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "`Download request failed with status: 404 Not Found`");

    // 599 has no standard reason phrase, which brings out the placeholder text in the message.
    server.route("GET", "/packages/*", [](vk::test::FakeRequest const&) { return FakeResponse { 599, {}, "" }; });
    done = download(state);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "`Download request failed with status: 599 <unknown status code>`");

    // Three failures have followed the first package by now. Both the file and the pending entry
    // must still describe it, or a later install would find a path and digest that do not match.
    EXPECT_EQ(read_text(kept), "first package");
    EXPECT_FALSE(fs::exists(kept.parent_path() / "pending-update.tmp"));
    auto guard = state.try_lock();
    ASSERT_TRUE(guard);
    EXPECT_EQ(state.pending(*guard)->sha256, sha256_hex("first package"));
}

TEST_F(DownloadTest, UnknownDataFolderIsReportedAfterTheSignature)
{
    // Same as the fixture's download(), but with an empty local_data_dir, which stands for a data
    // folder that could not be determined.
    auto download_without_folder = [&](UpdateState& state) {
        auto context = download_context();
        context.local_data_dir.clear();
        return run(download_update(std::move(context), state, release_id));
    };
    UpdateState state;
    MinisignKey const other;
    offer("package", "0.2.0", &other);
    auto done = download_without_folder(state);
    ASSERT_FALSE(done);
    // Both problems are present in this attempt, the wrong key and the missing folder, and the
    // signature error is the one reported.
    EXPECT_EQ(done.error(), "The signature was created with a different key than the one provided");

    offer("package");
    done = download_without_folder(state);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "unknown path");
    auto guard = state.try_lock();
    ASSERT_TRUE(guard);
    // Although the package was properly signed, nothing becomes pending when there was no place to
    // keep it.
    EXPECT_FALSE(state.pending(*guard));
}

TEST_F(DownloadTest, FollowsRedirectsUpToTen)
{
    // Hop i redirects to hop i - 1, and hop 0 to the package. Starting at hop 9 passes through
    // hops 9 to 0, which makes ten redirects; starting at hop 10 makes eleven.
    for (int i = 0; i < 11; ++i) {
        auto const target = i == 0 ? package_url() : server.base_url() + "/hop/" + std::to_string(i - 1);
        // `target` is captured by value because the handler runs after this loop iteration, when
        // the local is gone.
        server.route("GET", "/hop/" + std::to_string(i), [target](vk::test::FakeRequest const&) {
            return FakeResponse { 302, { { "Location", target } }, "" };
        });
    }
    std::string const bytes = "redirected package";
    auto const signature = key.sign(bytes);
    // Puts `url` and `signature` at the top level of the manifest instead of under `platforms`.
    // The lock is needed because the route handlers read the same fields when a request arrives.
    auto offer_via = [&](int hop) {
        std::lock_guard lock(mutex);
        package = bytes;
        manifest_response = FakeResponse::json(200,
            vk::core::json { { "version", "0.2.0" }, { "url", server.base_url() + "/hop/" + std::to_string(hop) },
                { "signature", signature } }
                .dump());
    };
    UpdateState state;
    offer_via(9); // ten redirects
    auto done = download(state);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(read_text(data_folder / "desktop-updates" / "pending-update.bin"), bytes);

    offer_via(10); // eleven
    done = download(state);
    // Package and signature are the same as in the successful attempt, so the extra redirect is
    // what makes this one fail.
    ASSERT_FALSE(done);
    EXPECT_THAT(done.error(), HasSubstr("HTTP request failed"));
}

TEST_F(DownloadTest, ReportsProgressAtMostEveryInterval)
{
    // Twelve pieces, 60 ms apart: about 700 ms of body, so a few events and never one per piece.
    std::vector<std::string> pieces(12, std::string(1000, 'z'));
    std::string whole;
    for (auto const& piece : pieces)
        whole += piece;
    struct Head {
        char const* name;
        std::string content_length; // empty: none sent
        std::optional<std::uint64_t> total;
    };
    // The pieces add up to 12000 bytes, so the second head sends "+12000" and must give the same
    // total as "12000". Without the header the total stays unknown, but the download still
    // succeeds.
    Head const heads[] = {
        { "plain length", std::to_string(whole.size()), whole.size() },
        { "plus sign", "+" + std::to_string(whole.size()), whole.size() },
        { "no length", "", std::nullopt },
    };
    for (auto const& h : heads) {
        SCOPED_TRACE(h.name);
        std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
        if (!h.content_length.empty())
            head += "Content-Length: " + h.content_length + "\r\n";
        head += "\r\n";
        TricklingServer trickle(head, pieces, 60ms);
        auto const signature = key.sign(whole);
        answer_manifest(FakeResponse::json(200,
            vk::core::json { { "version", "0.2.0" }, { "url", trickle.url() }, { "signature", signature } }.dump()));

        // Guards `events` between the progress callback, which can run on another thread, and the
        // checks after the download.
        std::mutex events_mutex;
        std::vector<RecordedEvent> events;
        UpdateState state;
        auto const started = std::chrono::steady_clock::now();
        auto done = run(download_update(download_context([&](UpdateProgress const& progress) {
            std::lock_guard lock(events_mutex);
            std::error_code error;
            // The error_code overload does not throw out of the callback. If the file cannot be
            // read, 0 is recorded and the comparison with the reported byte count fails below.
            auto const written = fs::file_size(data_folder / "desktop-updates" / "pending-update.tmp", error);
            events.push_back({ progress, std::chrono::steady_clock::now(), error ? 0 : written });
        }),
            state, release_id));
        auto const elapsed = std::chrono::steady_clock::now() - started;
        ASSERT_TRUE(done) << done.error();

        std::lock_guard lock(events_mutex);
        ASSERT_FALSE(events.empty());
        // The division drops the remainder and the extra one allows for an event at the very
        // start. Were the interval 200 ms and the elapsed time 750 ms, the limit would be 3 + 1 =
        // 4 events.
        EXPECT_LE(events.size(), static_cast<std::size_t>(elapsed / update_limits::progress_interval) + 1);
        EXPECT_LT(events.size(), pieces.size());
        for (std::size_t i = 0; i < events.size(); ++i) {
            EXPECT_EQ(events[i].progress.total, h.total);
            EXPECT_LE(events[i].progress.downloaded, whole.size());
            // The bytes an event reports are in the file, not only received.
            EXPECT_EQ(events[i].written, events[i].progress.downloaded);
            if (i > 0) {
                EXPECT_GT(events[i].progress.downloaded, events[i - 1].progress.downloaded);
                // The time is taken inside the callback, after its lock and the file size query,
                // so gaps can look slightly shorter than the real ones. The 10 ms allow for that.
                EXPECT_GE(events[i].at - events[i - 1].at, update_limits::progress_interval - 10ms);
            }
        }
        // Pins the exact JSON: key order, no spaces, and null instead of a missing key when the
        // total is unknown.
        EXPECT_EQ(to_json(events[0].progress).dump(),
            "{\"downloaded\":" + std::to_string(events[0].progress.downloaded)
                + ",\"total\":" + (h.total ? std::to_string(*h.total) : "null") + "}");
    }
}

TEST_F(DownloadTest, RefusesASecondOperationWhileOneRuns)
{
    std::vector<std::string> pieces(8, std::string(500, 'q'));
    std::string whole;
    for (auto const& piece : pieces)
        whole += piece;
    // Eight pieces 100 ms apart keep the first download busy for about 800 ms, which leaves time
    // for the two refused attempts below.
    TricklingServer trickle("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", pieces, 100ms);
    answer_manifest(FakeResponse::json(200,
        vk::core::json { { "version", "0.2.0" }, { "url", trickle.url() }, { "signature", key.sign(whole) } }.dump()));

    UpdateState state;
    std::promise<void> first_event;
    std::atomic<bool> signalled { false };
    auto running = asio::co_spawn(executor(),
        download_update(download_context([&](UpdateProgress const&) {
            // Progress can be reported more than once, but a promise accepts one value and throws
            // on a second. The exchange lets just the first call through.
            if (!signalled.exchange(true))
                first_event.set_value();
        }),
            state, release_id),
        asio::use_future);
    // Once an event has arrived, the first download is known to be under way. Without this wait
    // the second call could take the state first and be the one that succeeds.
    ASSERT_EQ(first_event.get_future().wait_for(60s), std::future_status::ready);

    auto second = download(state);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "更新操作正在进行");
    InstallContext install { &runtime(), settings(), {} };
    // Installing is refused with the same text as a second download, so one exclusion on the
    // shared state covers both kinds of operation.
    auto installing = run(install_update(install, state, RuntimeAccess {}, release_id));
    ASSERT_FALSE(installing);
    EXPECT_EQ(installing.error(), "更新操作正在进行");

    // The refused attempts must not disturb the running download, which still has to finish and
    // verify its package.
    ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
    auto first = running.get();
    EXPECT_TRUE(first) << first.error();
}
