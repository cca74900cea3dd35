/*
 * Checks the fixed facts the desktop program starts with, and the version type they rely on. The
 * first test generates an application context from an empty asset table and compares its policy,
 * window, plugin settings and package data with literal values. The SemVer tests run tables of
 * texts through parse_semver, then check the round trip and the ordering.
 */
#include "startup/app_config.hpp"
#include "updater/semver.hpp"

#include <gtest/gtest.h>

namespace vk::desktop {
namespace {

TEST(AppContext, CarriesThePolicyWindowPluginsAndVersion)
{
    auto context = generate_app_context(WebAssetTable {});
    ASSERT_TRUE(context) << context.error().message;
    auto const& config = (*context)->config;

    // The host comes from the build's own macro, so the expectation follows the configured
    // platform. The second check uses a fixed host to show that it is inserted twice, once for
    // https and once for wss.
    std::string const host = VK_PLATFORM_HOST;
    EXPECT_EQ(config.csp,
              "default-src 'self'; img-src 'self' asset: data: blob: https:; style-src 'self' 'unsafe-inline'; "
              "connect-src 'self' https: https://" + host + " wss://" + host
                  + "; media-src 'self' blob: https:; frame-src 'self' blob: https:");
    EXPECT_EQ(content_security_policy("p.example"),
              "default-src 'self'; img-src 'self' asset: data: blob: https:; style-src 'self' 'unsafe-inline'; "
              "connect-src 'self' https: https://p.example wss://p.example; media-src 'self' blob: https:; "
              "frame-src 'self' blob: https:");

    EXPECT_EQ(config.identifier, "com.vellumkite.desktop");
    ASSERT_EQ(config.windows.size(), 1u);
    auto const& window = config.windows[0];
    // The allow list grants its operations to the window label "main", so renaming the window here
    // alone would leave it without permissions.
    EXPECT_EQ(window.label, "main");
    EXPECT_FALSE(window.create);
    EXPECT_EQ(window.url, "index.html");
    EXPECT_EQ(window.title, "Vellum Kite");
    EXPECT_EQ(window.width, 1440);
    EXPECT_EQ(window.height, 900);
    EXPECT_EQ(window.min_width, 1100);
    EXPECT_EQ(window.min_height, 720);
    EXPECT_FALSE(window.drag_drop_enabled);

    // Compared as text, so member order and spacing count as well as the values. The key is
    // spliced in unescaped, which matches only while it has no character that JSON must escape.
    EXPECT_EQ(core::to_text(config.plugins),
              std::string(R"({"deep-link":{"desktop":{"schemes":["vellumkite"]}},"updater":{"endpoints":[],"pubkey":")")
                  + std::string(updater_public_key()) + R"(","windows":{"installMode":"passive"}}})");

    auto const& package = (*context)->package;
    EXPECT_EQ(package.name, "Vellum Kite");
    EXPECT_EQ(package.package_name, "vellumkite-desktop");
    EXPECT_EQ(package.description, "VellumKite desktop shell");
    EXPECT_EQ(package.authors, "");
    // A version bump has to change these numbers as well.
    EXPECT_EQ(package.version.major, 0u);
    EXPECT_EQ(package.version.minor, 1u);
    EXPECT_EQ(package.version.patch, 24u);
    EXPECT_TRUE(package.version.pre_release.empty());
    EXPECT_TRUE(package.version.build.empty());
}

TEST(SemVer, ParsesOnlyWellFormedVersions)
{
    struct Case {
        char const* text;
        bool valid;
    };
    // 18446744073709551615 is 2^64 - 1, the largest number a part can hold; one more is refused
    // rather than wrapped. A leading zero is refused in "01.1.1" and in the numeric pre-release
    // part of "1.1.1-01".
    Case const cases[] = {
        { "0.1.24", true },
        { "1.0.0-alpha.1+build.5", true },
        { "1.0.0+20130313144700", true },
        { "1.0.0-0.3.7", true },
        { "1.0.0-x-y-z.--", true },
        { "18446744073709551615.0.0", true },
        { "18446744073709551616.0.0", false },
        { "01.1.1", false },
        { "1.1", false },
        { "1.1.1.1", false },
        { "v1.1.1", false },
        { " 1.1.1", false },
        { "1.1.1-", false },
        { "1.1.1-01", false },
        { "1.1.1-a..b", false },
        { "1.1.1+", false },
        { "1.1.1+bad_char", false },
        { "", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto version = parse_semver(c.text);
        EXPECT_EQ(version.has_value(), c.valid);
        if (version) {
            // Printing must give back the exact input, which shows that pre-release and build
            // parts are both kept.
            EXPECT_EQ(version->to_string(), c.text);
        }
    }
}

TEST(SemVer, OrdersByPrecedenceIgnoringBuildMetadata)
{
    // Numeric parts compare as numbers: "beta.2" comes before "beta.11" and 1.2.0 before 1.10.0,
    // where text order would reverse both. A new entry must go in at its sorted place.
    char const* const ascending[] = {
        "0.1.24",        "0.1.25-rc.1",   "0.1.25",       "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta",
        "1.0.0-beta",    "1.0.0-beta.2",  "1.0.0-beta.11", "1.0.0-rc.1",  "1.0.0",         "1.2.0",
        "1.10.0",        "2.0.0",
    };
    // Stops one short of the end because each step also reads the next entry; 14 versions make 13
    // pairs.
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        SCOPED_TRACE(std::string(ascending[i]) + " < " + ascending[i + 1]);
        auto a = parse_semver(ascending[i]);
        auto b = parse_semver(ascending[i + 1]);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(compare_precedence(*a, *b), std::strong_ordering::less);
        EXPECT_EQ(compare_precedence(*b, *a), std::strong_ordering::greater);
    }
    EXPECT_EQ(compare_precedence(*parse_semver("1.0.0+a"), *parse_semver("1.0.0+b")), std::strong_ordering::equal);
}

} // namespace
} // namespace vk::desktop
