// Differential test: every input is parsed by our URL parser and by Node's built-in URL (the
// browsers' reading), and the serialisations must agree, failures included.

#include <vk/core/files.hpp>
#include <vk/core/process.hpp>
#include <vk/core/url.hpp>

#include <vk/test/paths.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace vk::core;
using namespace std::chrono_literals;

namespace {

struct Case {
    char const* input;
    char const* base = nullptr; // a relative reference when set
};

// Grouped by what they exercise; each line is a form a user or a page can hand us.
Case const cases[] = {
    // scheme and trimming
    { "HTTP://EXAMPLE.COM" },
    { "https://example.com/" },
    { "  https://example.com/a  " },
    { "\x01\x1f https://example.com/ \x00" },
    { "ht\ttp://exa\nmple.com/p\rath" },
    { "https://example.com/\t" },
    { "h\tt\tt\tp\t:\t/\t/\tx" },
    { "example.com/path" },
    { "//example.com/path" },
    { "/just/a/path" },
    { "1http://example.com" },
    { "a+b-c.d://x/y" },
    { "mailto:User@Example.COM" },
    { "javascript:alert(1)" },
    { "data:text/plain,hello world" },
    { "sc:a b ?x y#z w" },
    { "urn:isbn:0451450523" },
    { "about:blank" },
    { "blob:https://example.com/uuid" },
    { "tel:+1-555" },
    { "web+demo:/.//p" },
    { "web+demo://h//p" },
    { "sc://\xc3\xa9/x" },
    { "sc://a b/" },
    { "sc://a%20b/" },
    { "sc://[::1]/" },
    { "sc://h:99999/" },
    { "sc:/a/../b" },
    { "sc:" },
    { "sc:?q#f" },
    { "sc://" },
    { "sc:///x" },
    { "http:" },
    { "https:" },
    { "ws://example.com:80/" },
    { "wss://example.com:443/chat" },
    { "ftp://example.com:21/f" },
    { "ftp://user:pass@example.com/" },
    { "ws://example.com:443/" },
    // backslashes and slashes
    { "http:\\\\example.com\\a\\b" },
    { "http:/example.com/" },
    { "http:example.com/" },
    { "https:////example.com///" },
    { "http:\\/example.com" },
    { "sc:\\\\example.com\\a" },
    // credentials
    { "https://user:pass@example.com/" },
    { "https://user@example.com/" },
    { "https://:pass@example.com/" },
    { "https://@example.com/" },
    { "https://:@example.com/" },
    { "https://a@b@example.com/" },
    { "https://us er:p@ss:w@example.com/" },
    { "https://u%41:%zz@example.com/" },
    { "https://\xc3\xbc:x@example.com/" },
    { "https://a;b=c[d]^|@example.com/" },
    { "https://user:pass@/" },
    { "https://@/" },
    // ports
    { "http://example.com:80/" },
    { "http://example.com:8080/" },
    { "https://example.com:443" },
    { "https://example.com:0443/" },
    { "http://example.com:00000000000080/" },
    { "http://example.com:65535/" },
    { "http://example.com:65536/" },
    { "http://example.com:/" },
    { "http://example.com:8a/" },
    { "http://example.com:-1/" },
    { "http://example.com: 80/" },
    { "http://:80/" },
    { "http://example.com:0/" },
    // hosts
    { "http://EXAMPLE.com./" },
    { "http://ex%41mple.com/" },
    { "http://ex%2Eample.com/" },
    { "http://%65%78.com/" },
    { "http://exa mple.com/" },
    { "http://exa<mple.com/" },
    { "http://exa^mple.com/" },
    { "http://exa|mple.com/" },
    { "http://exa%mple.com/" },
    { "http://exa%25mple.com/" },
    { "http://exa%00mple.com/" },
    { "http://ex%7Fa.com/" },
    { "http://a..b/" },
    { "http://./" },
    { "http://../" },
    { "http:///" },
    { "http://_under_score.com/" },
    { "http://a-.com/" },
    { "http://-a.com/" },
    { "http://ex!$&'()*+,;=ample.com/" },
    { "http://ex%ff.com/" },
    // IDNA
    { "http://m\xc3\xbcnchen.de/" },
    { "http://M\xc3\x9cNCHEN.DE/" },
    { "http://stra\xc3\x9f"
      "e.de/" },
    { "http://\xe4\xbe\x8b\xe5\xad\x90.\xe6\xb5\x8b\xe8\xaf\x95/" },
    { "http://xn--mnchen-3ya.de/" },
    { "http://XN--MNCHEN-3YA.DE/" },
    { "http://xn--a.com/" },
    { "http://xn--/" },
    { "http://\xef\xbd\x85xample.com/" },
    { "http://example\xe3\x80\x82"
      "com/" },
    // Every UTS 46 label separator ends a Punycode label as "." does: the host gets the verdict
    // its "." spelling gets.
    { "http://xn--mnchen-3ya\xef\xbc\x8e`a/" },
    { "http://xn--mnchen-3ya_\xef\xbc\x8e`a/" },
    { "http://xn--mnchen-3ya_\xe3\x80\x82`a/" },
    { "http://xn--mnchen-3ya_\xef\xbd\xa1`a/" },
    { "http://%E4%BE%8B.com/" },
    { "http://\xe2\x80\x8d.com/" },
    { "http://a\xc2\xad"
      "b.com/" },
    { "http://\xce\xb1\xce\xb2\xce\xb3.gr/" },
    { "http://\xef\xbf\xbd.com/" },
    { "http://\xd9\x85\xd8\xab\xd8\xa7\xd9\x84.\xd8\xa5\xd8\xae\xd8\xaa\xd8\xa8\xd8\xa7\xd8\xb1/" },
    // IPv4
    { "http://127.0.0.1/" },
    { "http://0x7f.1/" },
    { "http://0x7F.0.0.1/" },
    { "http://0177.0.0.1/" },
    { "http://2130706433/" },
    { "http://017700000001/" },
    { "http://0x7f000001/" },
    { "http://127.1/" },
    { "http://127.0.1/" },
    { "http://1.2.3.4./" },
    { "http://1.2.3.4../" },
    { "http://1.2.3.4.5/" },
    { "http://256.0.0.1/" },
    { "http://1.2.3.256/" },
    { "http://1.2.65536/" },
    { "http://1.16777216/" },
    { "http://4294967295/" },
    { "http://4294967296/" },
    { "http://0x/" },
    { "http://0x.0x.0/" },
    { "http://09/" },
    { "http://08.1/" },
    { "http://1.2.3.09/" },
    { "http://foo.09/" },
    { "http://foo.0x4/" },
    { "http://0xg/" },
    { "http://1.2.3.4x/" },
    { "http://%30x7f.1/" },
    { "http://\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97.0.0.1/" },
    { "http://999999999999999999999/" },
    { "sc://0x7f.1/" },
    // IPv6
    { "http://[::1]/" },
    { "http://[0:0:0:0:0:0:0:1]/" },
    { "http://[1:0:0:2:0:0:0:3]/" },
    { "http://[1:0:0:0:2:0:0:3]/" },
    { "http://[0:0:1:0:0:1:0:0]/" },
    { "http://[1:2:3:4:5:6:7:8]/" },
    { "http://[1:2:3:4:5:6:7::]/" },
    { "http://[::]/" },
    { "http://[1::]/" },
    { "http://[::ffff:192.168.0.1]/" },
    { "http://[::127.0.0.1]/" },
    { "http://[ABCD::EF01]:8080/" },
    { "http://[0001:0002::0003]/" },
    { "http://[1:2:3:4:5:6:7:8:9]/" },
    { "http://[1::2::3]/" },
    { "http://[:1]/" },
    { "http://[1:]/" },
    { "http://[::1.2.3]/" },
    { "http://[::1.2.3.4.5]/" },
    { "http://[::01.2.3.4]/" },
    { "http://[::256.0.0.1]/" },
    { "http://[1:2:3:4:5:6:1.2.3.4]/" },
    { "http://[1:2:3:4:5:6:7:1.2.3.4]/" },
    { "http://[12345::]/" },
    { "http://[::1/" },
    { "http://::1]/" },
    { "http://[g::]/" },
    { "http://[::%31]/" },
    { "http://[::1]x/" },
    // paths and dot segments
    { "http://example.com/a/./b/../c" },
    { "http://example.com/a/b/../../../c" },
    { "http://example.com/a/.." },
    { "http://example.com/a/." },
    { "http://example.com/a/%2e/b/%2E%2e/c" },
    { "http://example.com/a/.%2E/b" },
    { "http://example.com/a/%2e./b" },
    { "http://example.com/..a/b.../c" },
    { "http://example.com/a/..?q" },
    { "http://example.com/a/.#f" },
    { "http://example.com/a b/\"c\"/<d>/^e/`f`/{g}/|h|" },
    { "http://example.com/\xc3\xa9/%c3%a9/%zz" },
    { "http://example.com/a?b" },
    { "http://example.com//a//b" },
    { "http://example.com/a\\..\\b" },
    { "sc://h/a/../b/./c" },
    { "sc://h/a\\..\\b" },
    // query and fragment
    { "http://example.com/?a b\"c#d" },
    { "http://example.com/?'x'<y>" },
    { "sc://h/?'x'<y>" },
    { "http://example.com/?\xc3\xa9&%41" },
    { "http://example.com/#a b\"c<d>`e'f" },
    { "http://example.com/##x#" },
    { "http://example.com/?" },
    { "http://example.com/#" },
    { "http://example.com?q" },
    { "http://example.com#f" },
    { "http://example.com/?q#f?g" },
    { "http://example.com/#\xc3\xa9{}" },
    // file
    { "file:///tmp/a" },
    { "file://localhost/tmp/a" },
    { "file://LOCALHOST/tmp" },
    { "file://host/share/x" },
    { "file:/tmp/a" },
    { "file:tmp/a" },
    { "file:C:/x" },
    { "file:///C:/a/../../b" },
    { "file://C:/x" },
    { "file:///C|/x" },
    { "file:\\\\server\\share" },
    { "file://[::1]/x" },
    { "FILE:///X" },
    { "file:" },
    { "file:///a/%2e%2e/b" },
    { "file://h:80/x" },
    // relative references
    { "../c", "http://a/b/d" },
    { "?q", "http://a/b/d?x#y" },
    { "#f", "http://a/b/d?x#y" },
    { "", "http://a/b/d?x#y" },
    { "//other/p", "https://a/b" },
    { "/abs", "http://u:p@a:81/b/c" },
    { "\\x", "http://a/b/c" },
    { "g;x?y#s", "http://a/b/c/d;p?q" },
    { "../../../../g", "http://a/b/c/d;p?q" },
    { "http:g", "http://a/b/c" },
    { "https:g", "http://a/b/c" },
    { "#x", "mailto:a@b" },
    { "x", "mailto:a@b" },
    { "x", "sc://h/a/b" },
    { "C|/x", "file:///D:/y" },
    { "/x", "file:///D:/y" },
    { "..", "file:///C:/" },
    { "?q", "file:///a/b" },
    { "x", "file://h/a/b" },
};

std::vector<std::string> node_results(std::vector<std::string> const& lines)
{
    ProcessOptions options;
    options.program = "/usr/bin/node";
    options.arguments = { (vk::test::source_dir() / "tests/support/url_oracle.js").string() };
    options.standard_input = StdioMode::Pipe;
    options.standard_output = StdioMode::Pipe;
    options.standard_error = StdioMode::Inherit;
    auto child = spawn(options);
    if (!child)
        throw std::runtime_error("cannot start node: " + child.error().message);
    std::string input;
    for (auto const& line : lines)
        input += line + '\n';
    {
        // The whole table fits in a pipe's buffer, so writing it before reading cannot block forever.
        auto to_node = child->take_stdin();
        std::string_view rest = input;
        while (!rest.empty()) {
            auto const n = ::write(to_node.get(), rest.data(), rest.size());
            if (n <= 0)
                throw std::runtime_error("cannot write to node");
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    auto from_node = child->take_stdout();
    std::string output;
    char chunk[4096];
    for (;;) {
        auto const n = ::read(from_node.get(), chunk, sizeof chunk);
        if (n <= 0)
            break;
        output.append(chunk, static_cast<std::size_t>(n));
    }
    std::vector<std::string> results;
    std::istringstream stream(output);
    for (std::string line; std::getline(stream, line);)
        results.push_back(nlohmann::json::parse(line).get<std::string>());
    return results;
}

std::string ours(Case const& c)
{
    Result<Url> url = std::unexpected(Error {});
    if (c.base) {
        auto base = parse_url(c.base);
        if (!base)
            return "failure (base)";
        url = parse_url(c.input, *base);
    } else {
        url = parse_url(c.input);
    }
    return url ? url->href() : "failure";
}

} // namespace

TEST(UrlOracle, SerialisationsAgreeWithNode)
{
    std::vector<std::string> lines;
    for (auto const& c : cases) {
        // The table's own text (trusted), so the JSON writer may throw on a mistake in it.
        nlohmann::json const item
            = c.base ? nlohmann::json { { "input", c.input }, { "base", c.base } } : nlohmann::json(c.input);
        lines.push_back(item.dump());
    }
    auto const expected = node_results(lines);
    ASSERT_EQ(expected.size(), lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        EXPECT_EQ(ours(cases[i]), expected[i]);
    }
}
