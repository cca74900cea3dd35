#include <vk/core/url.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace vk::core;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(ParseUrl, SplitsIntoComponents)
{
    struct Case {
        char const* input;
        char const* href;
        char const* scheme;
        char const* username;
        char const* password;
        std::optional<std::string> host;
        std::optional<std::uint16_t> port;
        char const* path;
        std::optional<std::string> query;
        std::optional<std::string> fragment;
        char const* origin;
    };
    Case const cases[] = {
        { " HTTPS://u:p@Example.COM:8443/a/../b?q=1#top ", "https://u:p@example.com:8443/b?q=1#top", "https", "u", "p",
            "example.com", 8443, "/b", "q=1", "top", "https://example.com:8443" },
        { "http://example.com:80", "http://example.com/", "http", "", "", "example.com", std::nullopt, "/",
            std::nullopt, std::nullopt, "http://example.com" },
        { "http://0x7f.1/?#", "http://127.0.0.1/?#", "http", "", "", "127.0.0.1", std::nullopt, "/", "", "",
            "http://127.0.0.1" },
        { "ws://[0:0:0:1:0:0:0:0]:81", "ws://[0:0:0:1::]:81/", "ws", "", "", "[0:0:0:1::]", 81, "/", std::nullopt,
            std::nullopt, "ws://[0:0:0:1::]:81" },
        { "mailto:Someone@Example.com?subject=hi", "mailto:Someone@Example.com?subject=hi", "mailto", "", "",
            std::nullopt, std::nullopt, "Someone@Example.com", "subject=hi", std::nullopt, "null" },
        { "file://localhost/C|/x/../y", "file:///C:/y", "file", "", "", "", std::nullopt, "/C:/y", std::nullopt,
            std::nullopt, "null" },
        { "http://b\xc3\xbc"
          "cher.example/",
            "http://xn--bcher-kva.example/", "http", "", "", "xn--bcher-kva.example", std::nullopt, "/", std::nullopt,
            std::nullopt, "http://xn--bcher-kva.example" },
        // ASCII the STD3 rules disallow stays in an international name (the URL Standard leaves
        // those rules off); only the forbidden domain code points are refused.
        { "https://b\xc3\xbc,e/", "https://xn--b,e-hoa/", "https", "", "", "xn--b,e-hoa", std::nullopt, "/",
            std::nullopt, std::nullopt, "https://xn--b,e-hoa" },
        { "https://B\xc3\xbc$e.example/", "https://xn--b$e-hoa.example/", "https", "", "", "xn--b$e-hoa.example",
            std::nullopt, "/", std::nullopt, std::nullopt, "https://xn--b$e-hoa.example" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.input);
        auto url = parse_url(c.input);
        ASSERT_TRUE(url) << url.error().message;
        EXPECT_EQ(url->href(), c.href);
        EXPECT_EQ(url->scheme(), c.scheme);
        EXPECT_EQ(url->username(), c.username);
        EXPECT_EQ(url->password(), c.password);
        EXPECT_EQ(url->host(), c.host);
        EXPECT_EQ(url->port(), c.port);
        EXPECT_EQ(url->path(), c.path);
        EXPECT_EQ(url->query(), c.query);
        EXPECT_EQ(url->fragment(), c.fragment);
        EXPECT_EQ(url->origin(), c.origin);
    }
}

// "ß" and "ς" survive into Punycode only under non-transitional processing, as browsers do it;
// transitional processing would send the user to "strasse.de".
TEST(ParseUrl, KeepsDeviationCharactersOfInternationalNames)
{
    auto url = parse_url("https://stra\xc3\x9f"
                         "e.de/");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->host(), "xn--strae-oqa.de");
}

// UTS 46 separates labels at U+3002, U+FF0E and U+FF61 as at ".": a Punycode label before any of
// them is checked as a label, and the host reads as its "." spelling does.
TEST(ParseUrl, HostReadsAlikeWhicheverFullStopSeparatesItsLabels)
{
    char const* const hosts[] = { "xn--ls8h{}`a", "xn--ls8h_{}`a", "xn--mnchen-3ya{}`a", "xn--mnchen-3ya_{}`a",
        "b\xc3\xbc{}example", "xn--a{}b" };
    char const* const separators[] = { "\xe3\x80\x82", "\xef\xbc\x8e", "\xef\xbd\xa1" };
    auto const spelled = [](std::string host, std::string_view separator) {
        return "http://" + host.replace(host.find("{}"), 2, separator) + "/";
    };
    for (auto const* host : hosts) {
        auto const dotted = parse_url(spelled(host, "."));
        for (auto const* separator : separators) {
            auto const input = spelled(host, separator);
            SCOPED_TRACE(input);
            auto const url = parse_url(input);
            ASSERT_EQ(url.has_value(), dotted.has_value());
            if (url) {
                EXPECT_EQ(url->href(), dotted->href());
                EXPECT_TRUE(parse_url(url->href()));
            }
        }
    }
}

// A code point that UTS 46 ignores (U+FE0E, the soft hyphen) vanishes in the conversion: the label
// left must meet the checks it meets when written plainly, whatever followed it.
TEST(ParseUrl, HostReadsAlikeWithCodePointsTheConversionIgnores)
{
    char const* const labels[] = { "xn--ls8h_", "xn--mnchen-3ya", "xn--mnchen-3ya_", "xn--a" };
    char const* const ignored[] = { "\xef\xb8\x8e", "\xc2\xad" };
    for (auto const* label : labels) {
        auto const plain = parse_url("http://" + std::string(label) + "/");
        for (auto const* extra : ignored) {
            auto const input = "http://" + std::string(label) + extra + "/";
            SCOPED_TRACE(input);
            auto const url = parse_url(input);
            ASSERT_EQ(url.has_value(), plain.has_value());
            if (url) {
                EXPECT_EQ(url->href(), plain->href());
            }
        }
    }
}

TEST(ParseUrl, RefusesWithoutQuotingTheInput)
{
    char const* const cases[] = {
        "secret-token", // no scheme
        "http://secret-token:99999/", // port out of range
        "http://secret token/", // forbidden host character
        "http://[secret::token]/", // IPv6
        "http://secret.256/", // ends in a number that is no IPv4 address
        "https://secret-token@/", // credentials without a host
        "http://secret\xff-token/", // not UTF-8
        "http://xn--secret-token/", // invalid Punycode
        // A percent-encoded NUL in an international host must not cut the host short.
        "http://\xc3\xa9%00secret/",
        "http://a.xn--9ca%00.secret.example/",
        "https://www.tiktok.com%00.xn--80ak6aa92e.com/secret/",
        // A forbidden domain code point after the conversion, and an invalid label beside a
        // label with ASCII the STD3 rules disallow.
        "https://b\xc3\xbc%25secret/",
        "https://xn--1ug.b\xc3\xbc,secret/",
    };
    for (auto const* input : cases) {
        SCOPED_TRACE(input);
        auto url = parse_url(input);
        ASSERT_FALSE(url);
        EXPECT_EQ(url.error().kind, ErrorKind::InvalidInput);
        EXPECT_THAT(url.error().message, HasSubstr("invalid URL"));
        EXPECT_THAT(url.error().message, Not(HasSubstr("secret")));
    }
}

TEST(ParseUrl, ResolvesAgainstABase)
{
    auto base = parse_url("https://example.com/a/b/c?q#f");
    ASSERT_TRUE(base);
    auto url = parse_url("../d?x", *base);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->href(), "https://example.com/a/d?x");
}
