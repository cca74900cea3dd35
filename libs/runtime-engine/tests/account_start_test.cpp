/*
 * Runs account starts and stops against a scripted browser in a temporary home and checks both the
 * returned outcome and what is left on disk. The fixture builds a request that is accepted as it
 * stands, and a test changes one part of it or plants a file to provoke a refusal or a fault.
 * Files in the home root steer the script, and its start log shows how many browsers were
 * launched. An account has to be stopped before it can start again, so the tests pair the two
 * calls.
 */
#include <vk/engine/account_start.hpp>
#include <vk/engine/profile_sync/sync_state.hpp>

#include <vk/test/file_text.hpp>
#include <vk/test/loopback.hpp>
#include <vk/test/paths.hpp>
#include <vk/test/scripted_browser.hpp>
#include <vk/test/temp_home.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace vk;
using namespace vk::engine;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

using test::read_text;
using test::write_text;

using Outcome = std::expected<AccountRuntimeRecord, StartFailure>;

// Flattens the three possible results into one string, so a test can compare an outcome in a
// single expectation and a failed expectation prints the real reason. Success gives "started", a
// refusal because of exit gives "exiting", and an Error gives its own message.
std::string failure_text(Outcome const& outcome)
{
    if (outcome)
        return "started";
    if (std::holds_alternative<ExitRefusal>(outcome.error()))
        return "exiting";
    return std::get<Error>(outcome.error()).message;
}

// Each test gets its own home, browser script and manager. The constructor writes the script and
// sets the timings first, because the manager is built from both.
class AccountStartTest : public test::LoopbackTest {
protected:
    AccountStartTest()
    {
        m_browser = test::write_scripted_browser(m_home.root());
        // Short limits, so that the cases where a transfer browser never answers or never exits
        // end after about a second.
        m_timings.cookie_transfer_limit = 1s;
        m_timings.cookie_transfer_exit_wait = 200ms;
        m_timings.terminate_wait = 500ms;
        m_manager = std::make_unique<RuntimeManager>(m_browser, m_timings);
        // Belongs to the manager and not to the fixture: a test that builds a new manager has to
        // make this call again.
        m_manager->use_blocking_pool(runtime().blocking_pool());
    }

    // Gives a request that passes the checks: filled lease ids, a token other than 0 and the
    // account's own profile folder. A test that wants a refusal copies it and spoils one field.
    StartAccountRequest request(std::uint64_t token = 7) const
    {
        StartAccountRequest request;
        request.account_id = "0a1b2c3d-4e5f-4789-abcd-ef0123456789";
        request.platform = "instagram";
        request.environment_os = EnvironmentOs::Windows;
        request.fingerprint_digest = "sha256:" + std::string(64, 'a');
        // This has to be the folder that profile() names; another path is refused before anything
        // starts.
        request.user_data_path = profile().string();
        request.cache_path = (m_home.root() / "account/cache").string();
        request.download_path = (m_home.root() / "account/downloads").string();
        request.connection = DirectConnection {};
        request.lease = LeaseBinding { "lease-1", "session-1", "device-1", token };
        request.headless = true;
        return request;
    }

    // The last folder is the account id, so it must stay equal to the id in request() and in
    // stop().
    fs::path account_dir() const
    {
        return m_home.data_home() / "com.vellumkite.desktop/accounts/0a1b2c3d-4e5f-4789-abcd-ef0123456789";
    }
    fs::path profile() const { return account_dir() / "user-data"; }

    // Drives the coroutine to its end on the fixture's loop and returns its outcome. A test that
    // needs two starts in flight at once cannot use it and awaits start_account itself.
    Outcome start(StartAccountRequest request, StartAccountOptions options = {})
    {
        return run(start_account(*m_manager, std::move(request), std::move(options)));
    }

    // Holds one entry for each browser launched, the cookie transfer browser included, so a start
    // that imports cookies adds two.
    std::vector<std::string> starts() const { return test::scripted_browser_starts(m_home.root()); }

    // A failed stop is recorded as a test failure, but the test goes on.
    void stop()
    {
        auto stopped = run(stop_account(*m_manager, "0a1b2c3d-4e5f-4789-abcd-ef0123456789", std::nullopt));
        EXPECT_TRUE(stopped) << stopped.error().message;
    }

    // Members are destroyed in reverse order, so the manager goes before the home that holds its
    // browser and profiles.
    test::TempHome m_home;
    fs::path m_browser;
    RuntimeTimings m_timings;
    std::unique_ptr<RuntimeManager> m_manager;
};

} // namespace

// The refusals under test need neither a gateway nor a folder, so they have to come before both
// are made. The later part covers refusals met when the account already runs or its profile is
// locked.
TEST_F(AccountStartTest, RefusalsComeInOrderAndCreateNothing)
{
    int gateways = 0;
    // The first member answers whether the program is exiting, the second supplies the gateway.
    // This one counts its calls and hands out a gateway whose closing callback does nothing, so no
    // real proxy is needed.
    StartAccountOptions counting { [] { return false; },
        [&gateways](ConnectionConfig const&) -> asio::awaitable<Result<std::optional<LocalProxyGateway>>> {
            ++gateways;
            co_return LocalProxyGateway("http://127.0.0.1:1", [] {});
        } };
    auto exiting = counting;
    exiting.exiting = [] { return true; };
    // A proxied connection, because with it a start that got past the checks would ask for a
    // gateway and raise the count.
    auto proxied = request();
    proxied.connection = ProxyConnection { "p", 1, "http", "127.0.0.1", 3128, std::nullopt, std::nullopt };
    EXPECT_EQ(failure_text(start(proxied, exiting)), "exiting");
    // Each lease has exactly one bad part: an empty first, second or third id, or a token of 0.
    // All four must give the same text.
    for (auto lease : { LeaseBinding { "", "s", "d", 1 }, LeaseBinding { "l", "", "d", 1 },
             LeaseBinding { "l", "s", "", 1 }, LeaseBinding { "l", "s", "d", 0 } }) {
        auto bad = proxied;
        bad.lease = lease;
        EXPECT_EQ(failure_text(start(bad, counting)), "failed to launch browser: valid account lease is required");
    }
    // The lease is the good one from request(), so the path alone causes this refusal.
    auto elsewhere = proxied;
    elsewhere.user_data_path = (m_home.root() / "user-data").string();
    EXPECT_EQ(failure_text(start(elsewhere, counting)),
        "failed to launch browser: user data path is not the account's profile folder");
    EXPECT_EQ(gateways, 0);
    EXPECT_FALSE(fs::exists(profile()));
    EXPECT_THAT(starts(), IsEmpty());

    // Already running: the gateway was started first, and is dropped with the refusal.
    ASSERT_TRUE(start(request(), counting));
    // Set by the gateway's callback, so it turns true only if the start obtained the gateway and
    // then let it go.
    bool dropped = false;
    StartAccountOptions watching { [] { return false; },
        [&](ConnectionConfig const&) -> asio::awaitable<Result<std::optional<LocalProxyGateway>>> {
            co_return LocalProxyGateway("http://127.0.0.1:1", [&dropped] { dropped = true; });
        } };
    EXPECT_EQ(failure_text(start(proxied, watching)), "account is already running locally");
    EXPECT_TRUE(dropped);
    stop();

    // A lock under another host name (a computer that shares the folder, or this one before its
    // name changed) is no browser of this program: the refusal names it and how to free the profile.
    auto const starts_before = starts().size();
    auto const lock = profile() / "SingletonLock";
    // Chromium's lock is a symbolic link whose target is text, host name then process id, and need
    // not exist as a file. The host name may hold hyphens itself, so the last one separates:
    // "other-host-4242" gives "other-host" and 4242.
    fs::create_symlink("other-host-4242", lock);
    auto const elsewhere_text = failure_text(start(request(), counting));
    EXPECT_THAT(elsewhere_text, ::testing::StartsWith("failed to launch browser: "));
    for (auto const& part : { std::string("\"other-host\""), std::string("process 4242"), lock.string() })
        EXPECT_THAT(elsewhere_text, HasSubstr(part));
    // Compared with the earlier count and not with zero, because the start above has already been
    // logged.
    EXPECT_EQ(starts().size(), starts_before);
    fs::remove(lock);
}

// The second start shows that a stop releases the account and that the dirty mark left by the
// first run does not block it.
TEST_F(AccountStartTest, StartsMarksDirtyAndStartsAgainAfterAStop)
{
    auto started = start(request());
    ASSERT_TRUE(started) << failure_text(started);
    EXPECT_EQ(started->status, RuntimeStatus::Running);
    // Read while the browser is still running, so the mark must come from the start and not from
    // the stop.
    EXPECT_EQ(read_text(account_dir() / ".user-data-sync-state"), "dirty");
    ASSERT_EQ(starts().size(), 1u); // no cookie file: no transfer browser
    EXPECT_THAT(starts()[0], HasSubstr("--user-data-dir=" + profile().string()));
    stop();
    EXPECT_TRUE(start(request()));
    stop();
}

TEST_F(AccountStartTest, OnlyOneOfTwoConcurrentStartsWins)
{
    // The lambda's captures live in a temporary that lasts until the end of this full expression.
    // The coroutine uses them, so run has to finish it here.
    auto both = run([&]() -> asio::awaitable<std::pair<Outcome, Outcome>> {
        using namespace boost::asio::experimental::awaitable_operators;
        // An Asio awaitable does not begin until it is awaited, so neither start has claimed the
        // account when the second one is created.
        auto a = start_account(*m_manager, request(), {});
        auto b = start_account(*m_manager, request(), {});
        // The && operator runs both and waits for both; it cancels the other side only when one
        // throws. A refusal is an ordinary value here, so both outcomes come back.
        auto [first, second] = co_await (std::move(a) && std::move(b));
        co_return std::pair { std::move(first), std::move(second) };
    }());
    // The two flags differ only when exactly one start succeeded; which one wins is left open.
    EXPECT_NE(both.first.has_value(), both.second.has_value());
    EXPECT_EQ(failure_text(both.first ? both.second : both.first), "account is already running locally");
    stop();
}

TEST_F(AccountStartTest, BrowserThatQuitsAtOnceFailsTheStartAndFreesTheAccount)
{
    // The scripted browser reads this file and quits with the code in it, and the same number has
    // to appear in the failure text.
    write_text(m_home.root() / "exit-code", "3");
    EXPECT_EQ(failure_text(start(request())), "failed to launch browser: browser exited immediately with exit code: 3");
    fs::remove(m_home.root() / "exit-code");
    // The same manager is used again, so this start would be refused as already running if the
    // failed one had left its entry behind.
    EXPECT_TRUE(start(request()));
    stop();
}

// Whatever goes wrong with the import, the account's own browser must still start and the three
// old database files must keep their contents. The fault shows only as one line on stderr.
TEST_F(AccountStartTest, CookieImportFaultsNeverCostTheProfileItsCookies)
{
    struct Case {
        char const* name;
        // Null means that no cookie file is written for the case.
        char const* snapshot;
        bool recorded_state; // the cookie state already matches the databases
        // Tells whether a transfer browser is expected before the account's own, which makes two
        // logged starts instead of one.
        bool transfer_started;
        // The whole expected output, compared exactly; empty where the start has nothing to
        // report.
        std::string stderr_line;
        std::string transfer_browser; // its script; none: it never answers
        std::chrono::seconds limit = 1s; // for the whole transfer
    };
    std::string const account = "0a1b2c3d-4e5f-4789-abcd-ef0123456789";
    std::string const failed = "cookie import failed for " + account + ": failed to sync cookies: ";
    char const* const snapshot = R"({"cookies":[{"name":"a","domain":"x.test","value":"v"}]})";
    // Every cookie taken, and Browser.close answered.
    std::string const answered = test::devtools_answer(1) + test::devtools_answer(2);
    // Scripts read requests on descriptor 3 and write answers ended by a zero byte on descriptor
    // 4. The oversize case sends 70 * 1048576 = 73400320 bytes with each zero turned into x, so no
    // end mark comes before the bound of 67108864 bytes (64 MiB); its 30 s let the size and not
    // the clock end it. In the last case id 1 is the batch, id 2 its one cookie tried alone and id
    // 3 Browser.close, which has id 2 where the batch is answered at once.
    Case const cases[] = {
        { "no cookie file", nullptr, false, false, "" },
        { "state matches", R"({"cookies":[]})", true, false, "" },
        { "cookies not an array", R"({"cookies":{}})", false, false, failed + "cookie snapshot is invalid\n" },
        { "transfer browser never answers", snapshot, false, true, failed + "headless browser timed out\n" },
        { "transfer browser sends 70 MiB without a message end", snapshot, false, true,
            failed + "Storage.setCookies: a message exceeds 67108864 bytes\n",
            "head -c 73400320 /dev/zero | tr '\\0' x >&4\nexec sleep 1000\n", 30s },
        { "transfer browser refuses the cookies and exits", snapshot, false, true,
            failed + "headless browser exited with exit code: 0\n",
            "head -c 1 <&3 >/dev/null\n"
            "printf '{\"id\":1,\"error\":{\"code\":-32602,\"message\":\"Invalid cookie fields\"}}\\000' >&4\n" },
        // Chromium stores what it took while it shuts down: only a clean exit after Browser.close
        // makes an import.
        { "transfer browser takes the cookies and exits with 1", snapshot, false, true,
            failed + "headless browser exited with exit code: 1\n", answered + "exit 1\n" },
        { "transfer browser takes the cookies and dies of SIGSEGV", snapshot, false, true,
            failed + "headless browser exited with signal: 11 (SIGSEGV)\n", answered + "kill -SEGV $$\n" },
        { "transfer browser takes the cookies and never exits", snapshot, false, true,
            failed + "headless browser did not exit in time\n", answered + "exec sleep 1000\n" },
        { "transfer browser refuses Browser.close and exits with 1", snapshot, false, true,
            failed + "headless browser exited with exit code: 1\n",
            test::devtools_answer(1) + test::devtools_refusal(2) + "exit 1\n" },
        { "transfer browser refuses the batch and every cookie alone", snapshot, false, true,
            failed + "Storage.setCookies: the browser refused every cookie\n",
            test::devtools_refusal(1) + test::devtools_refusal(2) + test::devtools_answer(3) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the case before left: cookie state and databases in the account folder, the
        // start log that is counted below, and the transfer script, which a case without one must
        // not inherit.
        fs::remove_all(account_dir());
        fs::remove(m_home.root() / "starts.log");
        fs::remove(m_home.root() / "transfer-browser");
        if (!c.transfer_browser.empty())
            write_text(m_home.root() / "transfer-browser", c.transfer_browser);
        m_timings.cookie_transfer_limit = c.limit;
        // The limit reaches the manager through its constructor, so a changed limit needs a new
        // one.
        m_manager = std::make_unique<RuntimeManager>(m_browser, m_timings);
        m_manager->use_blocking_pool(runtime().blocking_pool());
        // Three different texts, so a lost file, or one restored under another's name, would show
        // below.
        write_text(profile() / "Default/Cookies", "old jar");
        write_text(profile() / "Default/Cookies-journal", "old journal");
        write_text(profile() / "Default/Network/Cookies", "old network jar");
        if (c.snapshot)
            write_text(profile() / "vellumkite-cookies.json", c.snapshot);
        // Recorded after the databases are written, because the state has to match their present
        // contents.
        if (c.recorded_state) {
            ASSERT_TRUE(record_cookie_state(profile()));
        }
        ::testing::internal::CaptureStderr();
        auto started = start(request());
        // Ends the capture before the first assertion can leave the test, and keeps the output of
        // stop() out of the comparison.
        auto const err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(started) << failure_text(started);
        EXPECT_EQ(err, c.stderr_line);
        EXPECT_EQ(read_text(profile() / "Default/Cookies"), "old jar");
        EXPECT_EQ(read_text(profile() / "Default/Cookies-journal"), "old journal");
        EXPECT_EQ(read_text(profile() / "Default/Network/Cookies"), "old network jar");
        EXPECT_FALSE(fs::exists(profile() / "Default/Cookies.vellumkite-aside"));
        EXPECT_EQ(starts().size(), c.transfer_started ? 2u : 1u);
        stop();
    }
}

// A window of a run that crashed outlived the program and stored cookies after the last import:
// the cookie file that import read is older than the databases, and the next start keeps them.
TEST_F(AccountStartTest, ACookieFileAlreadyImportedIsNotImportedOverNewerDatabases)
{
    write_text(profile() / "Default/Cookies", "old jar");
    write_text(profile() / "vellumkite-cookies.json", R"({"cookies":[{"name":"a","domain":"x.test","value":"v"}]})");
    // The transfer browser takes the cookie and stores it as Chromium does, on its way out.
    write_text(m_home.root() / "transfer-browser",
        test::devtools_answer(1) + test::devtools_answer(2) + "printf 'jar A' > '"
            + (profile() / "Default/Cookies").string() + "'\n");
    ASSERT_TRUE(start(request()));
    EXPECT_EQ(read_text(profile() / "Default/Cookies"), "jar A");
    // One start for the transfer browser and one for the account's own.
    ASSERT_EQ(starts().size(), 2u);
    stop();

    // Now the databases differ from those recorded after the import while the cookie file is
    // unchanged. Importing whenever the databases fail to match would lose cookie B.
    write_text(profile() / "Default/Cookies", "jar A, then B from the window that outlived the program");
    // A new manager stands for a restarted program: what it knows of the earlier import has to
    // come from the profile folder.
    m_manager = std::make_unique<RuntimeManager>(m_browser, m_timings);
    m_manager->use_blocking_pool(runtime().blocking_pool());
    ASSERT_TRUE(start(request()));
    EXPECT_EQ(starts().size(), 3u); // the account's browser alone
    EXPECT_EQ(read_text(profile() / "Default/Cookies"), "jar A, then B from the window that outlived the program");
    stop();
}

// The program ended during an import: the aside copies are the profile's own cookies unless the
// databases beside them are those of an import that finished (it recorded their digest).
TEST_F(AccountStartTest, AnImportCutShortIsSettledAtTheNextStart)
{
    // Both rounds begin with the same files; the recorded state alone decides which set of cookies
    // survives.
    for (bool const finished : { false, true }) {
        SCOPED_TRACE(finished ? "finished" : "cut short");
        fs::remove_all(account_dir());
        // Only two files have aside copies. The network jar has none, which means the profile had
        // no such file before the import.
        write_text(profile() / "Default/Cookies.vellumkite-aside", "old jar");
        write_text(profile() / "Default/Cookies-journal.vellumkite-aside", "old journal");
        write_text(profile() / "Default/Cookies", "jar the transfer browser wrote");
        write_text(profile() / "Default/Network/Cookies", "network jar the transfer browser wrote");
        if (finished) {
            ASSERT_TRUE(record_cookie_state(profile()));
        }
        ASSERT_TRUE(start(request()));
        EXPECT_FALSE(fs::exists(profile() / "Default/Cookies.vellumkite-aside"));
        EXPECT_FALSE(fs::exists(profile() / "Default/Cookies-journal.vellumkite-aside"));
        // After a finished import the new databases stay and both aside copies are deleted. The
        // old journal is not put back, since it belongs to the replaced database.
        if (finished) {
            EXPECT_EQ(read_text(profile() / "Default/Cookies"), "jar the transfer browser wrote");
            EXPECT_FALSE(fs::exists(profile() / "Default/Cookies-journal"));
            EXPECT_TRUE(fs::exists(profile() / "Default/Network/Cookies"));
        } else {
            EXPECT_EQ(read_text(profile() / "Default/Cookies"), "old jar");
            EXPECT_EQ(read_text(profile() / "Default/Cookies-journal"), "old journal");
            // With no aside copy to restore, the file that the transfer browser made is removed.
            EXPECT_FALSE(fs::exists(profile() / "Default/Network/Cookies"));
        }
        stop();
    }
}
