/*
 * Covers the path of a link from raw text to the system's opener: validation and normalisation,
 * the fixed list of authorization pages, the search along PATH and the start of the program. The
 * validation tests compare normalised addresses and the texts shown to the user. The opener tests
 * put a stub script first among the absolute PATH entries and read back what it was given. They
 * change the process environment, so the fixture restores PATH after each test.
 */
#include "desktop/links.hpp"

#include <vk/core/async_runtime.hpp>
#include <vk/test/temp_home.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

using namespace vk::desktop;
namespace core = vk::core;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Relies on the table's order: index 0 must stay the host whose path is /oauth/authorize, and
// index 1 the one with /v2/auth/authorize/. Swapping the entries breaks the cases below.
std::string instagram()
{
    return std::string(allowed_authorization_pages()[0].host);
}
std::string tiktok()
{
    return std::string(allowed_authorization_pages()[1].host);
}

} // namespace

TEST(ValidateWebLink, AcceptsWebPagesInTheirNormalisedForm)
{
    struct Case {
        std::string link;
        std::string href;
    };
    Case const cases[] = {
        { "http://example.com:8080/a?b=c#d", "http://example.com:8080/a?b=c#d" },
        { "HTTPS://EXAMPLE.COM", "https://example.com/" },
        { "  https://example.com/x  ", "https://example.com/x" },
        { "https://example.com:443/a/./b/../c", "https://example.com/a/c" },
        { "https://example.com/" + std::string(8192 - 20, 'a'), "https://example.com/" + std::string(8192 - 20, 'a') },
    };
    for (auto const& c : cases) {
        // Shortened so that the 8192-byte link does not flood a failure message.
        SCOPED_TRACE(c.link.substr(0, 60));
        auto url = validate_web_link(c.link);
        ASSERT_TRUE(url) << url.error();
        EXPECT_EQ(url->href(), c.href);
    }
}

TEST(ValidateWebLink, RefusesWithTheUsersText)
{
    struct Case {
        char const* name;
        std::string link;
        std::string_view text;
    };
    // Two texts are told apart: invalid_link for what is too long, holds a control character or
    // does not parse, and web_links_only for a well-formed address with another scheme or with
    // user details. The first case is 8193 bytes, one over the limit. The U+0085 literal is split
    // because a hex escape would otherwise take the following b as another digit.
    Case const cases[] = {
        { "8193 bytes", "https://example.com/" + std::string(8193 - 20, 'a'), link_texts::invalid_link },
        { "tab", "https://example.com/a\tb", link_texts::invalid_link },
        { "line feed", "https://example.com/a\nb", link_texts::invalid_link },
        { "U+0085",
            "https://example.com/a\xc2\x85"
            "b",
            link_texts::invalid_link },
        { "DEL", "https://example.com/a\x7f", link_texts::invalid_link },
        { "no scheme", "example.com/path", link_texts::invalid_link },
        { "no host", "https://", link_texts::invalid_link },
        { "bad host", "https://exa mple.com/", link_texts::invalid_link },
        { "mailto", "mailto:someone@example.com", link_texts::web_links_only },
        { "file", "file:///etc/passwd", link_texts::web_links_only },
        { "javascript", "javascript:alert(1)", link_texts::web_links_only },
        { "user name", "https://user@example.com/", link_texts::web_links_only },
        { "password only", "https://:pw@example.com/", link_texts::web_links_only },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto url = validate_web_link(c.link);
        ASSERT_FALSE(url);
        EXPECT_EQ(url.error(), c.text);
    }
    // U+00A0 is no control character (C1 ends at U+009F); in a path it is only percent-encoded.
    EXPECT_TRUE(validate_web_link("https://example.com/a\xc2\xa0"));
}

TEST(ValidateAuthorizationPage, AcceptsOnlyTheListedPages)
{
    struct Case {
        std::string url;
        std::string_view refusal; // empty when accepted
    };
    // Scheme, host, port, path and the absence of a fragment must all match; the query is free.
    // The trailing slash counts, and the two hosts differ in it: the first must not have one, the
    // second must. Port 443 passes because it is the default for https, while even an empty
    // fragment, a bare #, is refused. Text that does not parse gets invalid_authorization instead.
    Case const cases[] = {
        { "https://" + instagram() + "/oauth/authorize?client_id=1&state=x", {} },
        { "https://" + instagram() + "/oauth/authorize", {} },
        { "https://" + tiktok() + "/v2/auth/authorize/?a=b", {} },
        { "HTTPS://" +
                [] {
                    // Upper-cases the host alone: host letters match in either case, but the path
                    // does not, as the /OAUTH case shows.
                    auto h = instagram();
                    for (auto& c : h)
                        c = static_cast<char>(std::toupper(c));
                    return h;
                }()
                + "/oauth/authorize",
            {} },
        { "https://" + instagram() + ":443/oauth/authorize", {} },
        { "https://" + instagram() + "/oauth/authorize/", link_texts::authorization_not_allowed },
        { "https://" + tiktok() + "/v2/auth/authorize", link_texts::authorization_not_allowed },
        { "https://" + tiktok() + "/oauth/authorize", link_texts::authorization_not_allowed },
        { "https://" + instagram() + "/v2/auth/authorize/", link_texts::authorization_not_allowed },
        { "https://" + instagram() + "/OAUTH/authorize", link_texts::authorization_not_allowed },
        { "https://" + instagram() + "/oauth/authorize#x", link_texts::authorization_not_allowed },
        { "https://" + instagram() + "/oauth/authorize#", link_texts::authorization_not_allowed },
        { "https://" + instagram() + ":8443/oauth/authorize", link_texts::authorization_not_allowed },
        { "http://" + instagram() + "/oauth/authorize", link_texts::authorization_not_allowed },
        { "https://u@" + instagram() + "/oauth/authorize", link_texts::authorization_not_allowed },
        { "https://evil.example/oauth/authorize?" + instagram(), link_texts::authorization_not_allowed },
        { "https://" + instagram() + ".evil.example/oauth/authorize", link_texts::authorization_not_allowed },
        { "oauth/authorize", link_texts::invalid_authorization },
        { "https://exa mple.com/", link_texts::invalid_authorization },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        auto url = validate_authorization_page(c.url);
        if (c.refusal.empty()) {
            EXPECT_TRUE(url) << url.error();
        } else {
            // ASSERT rather than EXPECT, because reading error() from a result that holds a value
            // is undefined.
            ASSERT_FALSE(url);
            EXPECT_EQ(url.error(), c.refusal);
        }
    }
}

TEST(DesktopDownloadPage, IsAWebLinkOfThePlatformHost)
{
    auto const page = desktop_download_page();
    EXPECT_EQ(page, std::string("https://") + VK_PLATFORM_HOST + "/downloads/linux-x64/latest");
    auto url = validate_web_link(page);
    ASSERT_TRUE(url);
    // The built address must already be in normalised form, so validation hands it on unchanged.
    EXPECT_EQ(url->href(), page);
}

namespace {

// A stub opener first on PATH: it records its arguments (count, then one per line) in
// <folder>/record and exits with the given status.
class OpenerFixture : public ::testing::Test {
protected:
    // The old PATH stays at the end because the stub itself needs dirname and mv from it.
    void SetUp() override
    {
        m_bin = m_home.root() / "bin";
        fs::create_directories(m_bin);
        char const* old = std::getenv("PATH");
        m_old_path = old ? old : "";
        // A relative entry ahead of ours must not be searched.
        ::setenv("PATH", ("relative-bin:" + m_bin.string() + ":" + m_old_path).c_str(), 1);
    }
    // Runs after failed tests too, so a PATH cut down inside a test does not reach the next one. A
    // PATH that was unset before comes back as an empty one.
    void TearDown() override { ::setenv("PATH", m_old_path.c_str(), 1); }

    // The script writes to record.tmp and renames it when done, so a reader that sees record sees
    // all of it. The record is made before the exit, so it is there for failing statuses as well.
    void install_stub(int exit_status)
    {
        auto const stub = m_bin / "xdg-open";
        // The stream is a temporary and closes at the end of this statement, so the script is
        // complete on disk before it is made executable and run.
        std::ofstream(stub) << "#!/bin/sh\n"
                               "out=\"$(dirname \"$0\")/record\"\n"
                               "printf '%s\\n' \"$#\" > \"$out.tmp\"\n"
                               "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$out.tmp\"; done\n"
                               "mv \"$out.tmp\" \"$out\"\n"
                               "exit "
                            << exit_status << "\n";
        fs::permissions(stub, fs::perms::owner_all);
    }

    // Waits (bounded) for the stub's record; the authorization start does not wait for the stub.
    std::string record()
    {
        auto const deadline = std::chrono::steady_clock::now() + 30s;
        // The stub may still be running when this is called, so its file is polled for. If it has
        // not appeared after 30 seconds, the text comes back empty and the caller's comparison
        // fails.
        while (!fs::exists(m_bin / "record") && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        std::ifstream in(m_bin / "record");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Runs the coroutine on a runtime of its own and blocks until it answers. An exception or a
    // missing answer becomes an ordinary error text, so the test fails with a message instead of
    // hanging or crashing.
    TextResult<> open(std::string link)
    {
        core::Runtime runtime(1, 1);
        std::promise<TextResult<>> promise;
        auto result = promise.get_future();
        asio::co_spawn(runtime.executor(), open_external_link(runtime, std::move(link)),
            [&promise](std::exception_ptr error, TextResult<> value) {
                if (error)
                    promise.set_value(std::unexpected(std::string("exception")));
                else
                    promise.set_value(std::move(value));
            });
        if (result.wait_for(60s) != std::future_status::ready)
            return std::unexpected(std::string("no answer"));
        return result.get();
    }

    vk::test::TempHome m_home;
    fs::path m_bin;
    std::string m_old_path;
};

} // namespace

TEST_F(OpenerFixture, HandsTheNormalisedUrlAsTheOnlyArgument)
{
    install_stub(0);
    auto result = open(" HTTPS://Example.COM/a b?x=1 y;$(id)#f ");
    ASSERT_TRUE(result) << result.error();
    // The leading 1 is the argument count: the spaces inside the link became %20 and did not split
    // it. The $(id) arrives as written, which shows that no shell expanded it on the way.
    EXPECT_EQ(record(), "1\nhttps://example.com/a%20b?x=1%20y;$(id)#f\n");
}

TEST_F(OpenerFixture, FailingOrMissingOpenerGivesTheBrowserText)
{
    // Status 3 reaches the result, so opening a link, unlike opening an authorization page, waits
    // for the opener to finish.
    install_stub(3);
    auto result = open("https://example.com/");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), link_texts::browser_failed);

    // With the stub gone and only a relative entry on PATH there is no opener to start, and the
    // user gets the same text as for one that failed.
    fs::remove(m_bin / "xdg-open");
    ::setenv("PATH", "relative-bin", 1);
    result = open("https://example.com/");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), link_texts::browser_failed);
}

TEST_F(OpenerFixture, AuthorizationStartsWithoutWaiting)
{
    install_stub(0);
    {
        // The inner block ends this runtime and its threads before PATH is changed below.
        core::Runtime runtime(1, 1);
        auto const page = "https://" + tiktok() + "/v2/auth/authorize/?client_key=k&scope=a,b";
        auto result = open_authorization_page(runtime, page);
        ASSERT_TRUE(result) << result.error();
        // The page reaches the opener as a single argument with its query untouched, the comma
        // included.
        EXPECT_EQ(record(), "1\n" + page + "\n");
    }
    fs::remove(m_bin / "xdg-open");
    ::setenv("PATH", "relative-bin", 1);
    core::Runtime runtime(1, 1);
    auto result = open_authorization_page(runtime, "https://" + instagram() + "/oauth/authorize");
    ASSERT_FALSE(result);
    // Nothing waits for the opener here, but one that cannot be found is still reported, with a
    // text of its own.
    EXPECT_EQ(result.error(), link_texts::authorization_start_failed);
}

TEST_F(OpenerFixture, SearchesOnlyAbsoluteEntriesForAnExecutableFile)
{
    install_stub(0);
    // The relative path does lead to the folder with the stub, so the nullopt below comes from its
    // being relative and not from a missing file.
    auto const relative = fs::relative(m_bin).string();
    EXPECT_EQ(find_opener(relative), std::nullopt);
    // Empty entries, the relative one and a folder that does not exist are passed over, and the
    // search goes on to the absolute entry.
    EXPECT_EQ(find_opener("::" + relative + ":/nonexistent:" + m_bin.string()), m_bin / "xdg-open");
    // Taking away the execute permission leaves the file in place, so its presence alone must not
    // be enough.
    fs::permissions(m_bin / "xdg-open", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(find_opener(m_bin.string()), std::nullopt);
}
