#include <vk/core/json.hpp>
#include <vk/core/utf8.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace vk::core;
using testing::HasSubstr;
using testing::Not;

namespace {

json parse(std::string_view text) { return parse_json(text, 1 << 20).value(); }

} // namespace

TEST(ParseJson, BoundsSizeAndDepthWithoutQuotingInput)
{
    EXPECT_TRUE(parse_json(R"({"a":[1,2]})", 11));
    EXPECT_EQ(parse_json(R"({"a":[1,2]})", 10).error().kind, ErrorKind::TooLarge);

    std::string const deep = std::string(129, '[') + std::string(129, ']');
    std::string const limit = std::string(128, '[') + std::string(128, ']');
    EXPECT_FALSE(parse_json(deep, 1 << 20));
    EXPECT_TRUE(parse_json(limit, 1 << 20));
    // Brackets inside strings, escaped quotes included, are not nesting.
    EXPECT_TRUE(parse_json(R"(["\"[[[[", ")" + std::string(200, '[') + R"("])", 1 << 20));

    auto bad = parse_json(R"({"password":"hunter2",})", 1 << 20);
    ASSERT_FALSE(bad);
    EXPECT_THAT(bad.error().message, Not(HasSubstr("hunter2")));
}

// JSON.stringify writes a lone surrogate as its escape; the text is valid JSON and reads with U+FFFD
// in the surrogate's place, while a pair still reads as the one character it encodes.
TEST(ParseJson, ReadsALoneSurrogateEscapeAsTheReplacementCharacter)
{
    struct Case {
        char const* text;
        char const* value;
    };
    Case const cases[] = {
        { R"("\ud800")", "\xEF\xBF\xBD" },
        { R"("a\uDBFFb")", "a\xEF\xBF\xBD" "b" },
        { R"("\udc00\ud800")", "\xEF\xBF\xBD\xEF\xBF\xBD" },
        { R"("\ud800\u0041")", "\xEF\xBF\xBD" "A" },
        { R"("\ud800\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80" },
        { R"("\ud83d\ude00\ude00")", "\xF0\x9F\x98\x80\xEF\xBF\xBD" },
        // Not escapes of a surrogate: an escaped backslash before "ud800", and a surrogate written
        // with an escaped backslash between its halves.
        { R"("\\ud800")", "\\ud800" },
        { R"("\ud800\\udc00")", "\xEF\xBF\xBD\\udc00" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto const read = parse_json(c.text, 1 << 20);
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(read->get<std::string>(), c.value);
        auto const in_object = parse_json_members(std::string(R"({"k":)") + c.text + "}", 1 << 20);
        ASSERT_TRUE(in_object);
        EXPECT_EQ(in_object->value["k"], c.value);
        EXPECT_TRUE(parse_ordered_json(c.text, 1 << 20));
    }
    // The replacement keeps the positions of later faults where they were.
    EXPECT_EQ(parse_json(R"(["\ud800",])", 1 << 20).error().message, "invalid JSON text at line 1, column 11");
    EXPECT_EQ(parse_json(R"("\ud80")", 1 << 20).error().message, "invalid JSON text at line 1, column 7");
}

// A member nested deeper than the limit is named and left out; the rest of the object is read.
TEST(ParseJson, MembersReadApartFromOneNestedTooDeep)
{
    auto const nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    std::string const text = R"({"id":"r","deep":)" + nested(1000) + R"(,"edge":)" + nested(127) + R"(,"n":1})";
    auto const read = parse_json_members(text, 1 << 20);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->too_deep, std::vector<std::string> { "deep" });
    EXPECT_EQ(read->value.size(), 3U);
    EXPECT_EQ(read->value["id"], "r");
    EXPECT_EQ(read->value["n"], 1);
    EXPECT_EQ(to_text(read->value["edge"]), nested(127));
    EXPECT_EQ(to_text(read->value), to_text(parse(R"({"id":"r","edge":)" + nested(127) + R"(,"n":1})")));

    auto const within = parse_json_members(R"({"a":[1,{"b":2}]})", 1 << 20);
    ASSERT_TRUE(within);
    EXPECT_TRUE(within->too_deep.empty());
    EXPECT_EQ(within->value, parse(R"({"a":[1,{"b":2}]})"));

    struct Refusal {
        std::string text;
        char const* message;
    };
    Refusal const refusals[] = {
        { nested(129), "JSON text is nested deeper than 128 levels" },
        { "{\"a\":" + nested(200) + ",}", "invalid JSON text at line 1, column 407" },
        { "{\"a\":" + nested(200) + ",\"b\":1e999}", "invalid JSON text: a number is out of range" },
        { "{\"a\":" + std::string(5000, '['), "invalid JSON text at line 1, column 5006" },
        { "not json", "invalid JSON text at line 1, column 2" },
    };
    for (auto const& r : refusals) {
        SCOPED_TRACE(r.text.substr(0, 20));
        auto const refused = parse_json_members(r.text, 1 << 20);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, r.message);
    }
}

TEST(ParseJson, RefusesANumberPastTheDoubleRangeInsteadOfThrowing)
{
    // nlohmann reports an overflowing exponent as out_of_range, not as a parse error.
    for (std::string_view text : { "2.1e70929", R"({"secret":-1e999999})", "[1e309]" }) {
        SCOPED_TRACE(text);
        auto bad = parse_json(text, 1 << 20);
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().kind, ErrorKind::InvalidInput);
        EXPECT_EQ(bad.error().message, "invalid JSON text: a number is out of range");
        EXPECT_FALSE(parse_ordered_json(text, 1 << 20));
    }
}

TEST(ParseJson, NamesTheLineAndColumnOfTheFault)
{
    struct Case {
        char const* text;
        char const* message;
    };
    Case const cases[] = {
        { "", "invalid JSON text at line 1, column 1" },
        { "{nope}", "invalid JSON text at line 1, column 3" },
        { R"({"a":1,})", "invalid JSON text at line 1, column 8" },
        { "{\n  \"a\": 1,\n  ]\n}", "invalid JSON text at line 3, column 3" },
        { "[1,\n", "invalid JSON text at line 2, column 1" },
        { "[1] 2", "invalid JSON text at line 1, column 5" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto bad = parse_json(c.text, 1 << 20);
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().message, c.message);
    }
    // nlohmann alone would stop at a NUL byte and take what came before it.
    for (std::string_view text : { std::string_view("[1]\0garbage", 11), std::string_view("{\"a\":\"\0\"}", 8) }) {
        auto bad = parse_json(text, 1 << 20);
        ASSERT_FALSE(bad);
        EXPECT_THAT(bad.error().message, testing::StartsWith("invalid JSON text at line 1, column "));
        EXPECT_FALSE(parse_json_members(text, 1 << 20));
    }
}

TEST(RecordReader, UnsignedIntegersOverTheFullRangeOnly)
{
    struct Case {
        char const* text;
        std::optional<std::uint64_t> expected;
    };
    Case const cases[] = {
        { "0", 0 },
        { "18446744073709551615", 18446744073709551615ull },
        { "18446744073709551616", std::nullopt },
        { "-1", std::nullopt },
        { "3.0", std::nullopt },
        { "3.5", std::nullopt },
        { "1e2", std::nullopt },
        { "\"3\"", std::nullopt },
        { "null", std::nullopt },
        { "true", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto const record = parse(std::string(R"({"baseRevision":)") + c.text + "}");
        RecordReader reader { record, "request" };
        auto const value = reader.u64("baseRevision");
        if (c.expected) {
            EXPECT_TRUE(reader.finish());
            EXPECT_EQ(value, *c.expected);
        } else {
            ASSERT_FALSE(reader.finish());
            EXPECT_EQ(reader.finish().error().message, "request: \"baseRevision\" must be an unsigned integer");
        }
    }
}

TEST(RecordReader, EachTypeRefusesTheOthers)
{
    auto const record = parse(R"({"s":"x","b":true,"n":1,"f":1.5,"o":{},"a":[],"z":null})");
    struct Case {
        char const* key;
        char const* reads; // which accessor
        bool accepted;
    };
    Case const cases[] = {
        { "s", "string", true },   { "b", "string", false }, { "n", "string", false }, { "z", "string", false },
        { "b", "boolean", true },  { "s", "boolean", false }, { "n", "boolean", false },
        { "f", "number", true },   { "n", "number", true },   { "s", "number", false },
        { "o", "object", true },   { "a", "object", false },
        { "a", "array", true },    { "o", "array", false },
        { "z", "any", true },      { "missing", "any", false },
        { "n", "port", true },     { "f", "port", false },   { "s", "port", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.reads) + " " + c.key);
        RecordReader reader { record, "record" };
        std::string_view const reads = c.reads;
        if (reads == "string")
            (void)reader.string(c.key);
        else if (reads == "boolean")
            (void)reader.boolean(c.key);
        else if (reads == "number")
            (void)reader.number(c.key);
        else if (reads == "object")
            (void)reader.object(c.key);
        else if (reads == "array")
            (void)reader.array(c.key);
        else if (reads == "any")
            (void)reader.any(c.key);
        else
            (void)reader.integer<std::uint16_t>(c.key, 1, 65535);
        EXPECT_EQ(reader.ok(), c.accepted);
        if (!c.accepted) {
            EXPECT_THAT(reader.finish().error().message, HasSubstr(std::string("\"") + c.key + "\""));
        }
    }
}

TEST(RecordReader, OptionalMembersTreatMissingAndNullAlike)
{
    auto const record = parse(R"({"node":null,"port":70000,"name":"a"})");
    RecordReader reader { record, "args" };
    EXPECT_EQ(reader.optional_string("node"), std::nullopt);
    EXPECT_EQ(reader.optional_string("absent"), std::nullopt);
    EXPECT_EQ(reader.optional_string("name"), "a");
    EXPECT_EQ(reader.optional_any("node"), json(nullptr)); // present null is a value for "any"
    EXPECT_EQ(reader.optional_any("absent"), std::nullopt);
    EXPECT_TRUE(reader.ok());

    EXPECT_EQ(reader.integer<std::uint16_t>("port", 1, 65535), 0);
    EXPECT_EQ(reader.finish().error().message, "args: \"port\" must be an integer in 1..65535");
    // The first complaint stays.
    (void)reader.string("missing");
    EXPECT_THAT(reader.finish().error().message, HasSubstr("port"));
}

TEST(RecordReader, SecretsAndChoicesNeverEchoValues)
{
    auto const record = parse(R"({"password":12,"proxy_type":"hunter2"})");
    RecordReader secret_reader { record, "proxy profile" };
    (void)secret_reader.secret("password");
    EXPECT_EQ(secret_reader.finish().error().message, "proxy profile: \"password\" must be a string");

    RecordReader choice_reader { record, "proxy profile" };
    (void)choice_reader.one_of("proxy_type", { "http", "https", "socks5" });
    EXPECT_EQ(choice_reader.finish().error().message,
              "proxy profile: \"proxy_type\" must be one of \"http\", \"https\", \"socks5\"");

    std::ostringstream out;
    out << Secret("hunter2");
    EXPECT_EQ(out.str(), "***");
    EXPECT_FALSE(RecordReader(json::array(), "args").ok());
}

TEST(JsonWriters, SortedCompactOrderedAndInvalidUtf8Safe)
{
    json sorted = { { "b", 1 }, { "a", "x" } };
    EXPECT_EQ(to_text(sorted), R"({"a":"x","b":1})");
    ordered_json ordered = { { "code", "E" }, { "message", "m" } };
    EXPECT_EQ(to_text(ordered), R"({"code":"E","message":"m"})");
    EXPECT_EQ(to_text(json(std::string("a\xff"))), "\"a\xEF\xBF\xBD\"");
    EXPECT_EQ(to_pretty_text(json { { "port", 1 } }), "{\n  \"port\": 1\n}");
    std::string line = "kept:";
    append_text(line, json { { "b", { 1, 2.5 } }, { "a", std::string("a\xff") } });
    EXPECT_EQ(line, "kept:{\"a\":\"a\xEF\xBF\xBD\",\"b\":[1,2.5]}");
}

// A text put into a line by hand reads exactly as to_text writes it: every byte value, escapes at
// every place within and across eight-byte words, characters of every length, invalid UTF-8.
TEST(JsonWriters, StringBodyMatchesToText)
{
    std::vector<std::string> texts = { "", "plain", "quote \" and \\ backslash", "\b\f\n\r\t\x01\x1f\x7f",
        "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "a\xff", "\xC3", "\xED\xA0\x80 surrogate", "\xF4\x90\x80\x80" };
    for (int byte = 0; byte < 256; ++byte)
        texts.push_back("0123456" + std::string(1, static_cast<char>(byte)) + "89abcdef");
    for (std::size_t at = 0; at < 24; ++at) {
        std::string text(24, 'x');
        text[at] = at % 2 == 0 ? '"' : '\x02';
        texts.push_back(text);
    }
    for (auto const& text : texts) {
        std::string body;
        append_json_string_body(body, text);
        EXPECT_EQ("\"" + body + "\"", to_text(json(text))) << testing::PrintToString(text);
        if (is_valid_utf8(text)) {
            EXPECT_EQ(json_string_body_length(text), body.size()) << testing::PrintToString(text);
        }
    }
    std::string appended = "kept";
    append_json_string_body(appended, "\"");
    EXPECT_EQ(appended, "kept\\\"");
}

TEST(ConstantTimeEqual, ComparesContentAndLength)
{
    EXPECT_TRUE(constant_time_equal("token", "token"));
    EXPECT_FALSE(constant_time_equal("token", "tokem"));
    EXPECT_FALSE(constant_time_equal("token", "token2"));
    EXPECT_FALSE(constant_time_equal("", "a"));
    EXPECT_TRUE(constant_time_equal("", ""));
}

TEST(IoErrorText, AddsTheOsErrorNumber)
{
    EXPECT_EQ(io_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(from_errno("open /x", EACCES).message, "open /x: Permission denied (os error 13)");
}
