/*
 * Checks the line splitter, the origin test and the port file reader that the bridge and the
 * native host share. The splitter tests feed the same bytes in different pieces and drain `next`
 * after each feed, then call `rest` once the stream has ended. The origin and limit tests walk
 * tables of cases, while the port file test works in one temporary folder whose file is replaced
 * as it goes, so its steps depend on their order.
 */
#include "bridge_test_support.hpp"

#include <vk/bridge/wire.hpp>

#include <gmock/gmock.h>

#include <sys/stat.h>

namespace vk::bridge::test {
namespace {

using ::testing::HasSubstr;
using Status = wire::LineSplitter::Status;

// `piece` must be above zero, or the loop would never advance. A TooLong also ends the draining,
// so a refused line shows up as a missing one.
std::vector<std::string> split_all(wire::LineSplitter& splitter, std::string_view bytes, std::size_t piece)
{
    std::vector<std::string> lines;
    std::string line;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        splitter.feed(bytes.substr(at, piece));
        // One piece can complete several lines: fed whole, the stream of the first test yields
        // three here and leaves only the last for `rest`.
        while (splitter.next(line) == Status::Line)
            lines.push_back(line);
    }
    if (splitter.rest(line) == Status::Line)
        lines.push_back(line);
    return lines;
}

TEST(LineSplitter, SameLinesWhereverTheStreamIsCut)
{
    // Covers CR LF, an empty line and an end without a line feed, where the carriage return stays
    // because `rest` strips nothing. A cut after 6 bytes parts CR from LF, so `next` must look
    // back at a byte it has already scanned.
    std::string const stream = "first\r\n\nthird line\nlast\r";
    std::vector<std::string> const expected { "first", "", "third line", "last\r" };
    for (std::size_t cut = 1; cut <= stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        wire::LineSplitter splitter(100);
        EXPECT_EQ(split_all(splitter, stream, cut), expected);
    }
    // Two reads cut at every pair of offsets.
    for (std::size_t a = 0; a <= stream.size(); ++a) {
        wire::LineSplitter splitter(100);
        std::vector<std::string> lines;
        std::string line;
        for (auto part : { std::string_view(stream).substr(0, a), std::string_view(stream).substr(a) }) {
            splitter.feed(part);
            while (splitter.next(line) == Status::Line)
                lines.push_back(line);
        }
        if (splitter.rest(line) == Status::Line)
            lines.push_back(line);
        EXPECT_EQ(lines, expected) << a;
    }
}

TEST(LineSplitter, LimitCountsTheLineWithoutItsTerminator)
{
    struct Case {
        char const* name;
        std::string bytes;
        Status status;
    };
    // With a limit of 10, `next` tolerates 11 pending bytes, as the last may be a carriage return.
    // The twelfth is refused without waiting for a line feed.
    Case const cases[] = {
        { "exactly the limit", std::string(10, 'a') + "\n", Status::Line },
        { "the limit and CR LF", std::string(10, 'a') + "\r\n", Status::Line },
        { "one over", std::string(11, 'a') + "\n", Status::TooLong },
        { "one over, no line feed yet", std::string(12, 'a'), Status::TooLong },
        { "limit plus a possible CR, no line feed yet", std::string(11, 'a'), Status::NeedMore },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        wire::LineSplitter splitter(10);
        std::string line;
        // Fed byte by byte: the refusal must come as soon as the limit has passed.
        Status status = Status::NeedMore;
        for (char byte : c.bytes) {
            splitter.feed(std::string_view(&byte, 1));
            status = splitter.next(line);
            // Keeps the first verdict, so a refusal that comes too early is not overwritten by
            // later bytes.
            if (status != Status::NeedMore)
                break;
        }
        EXPECT_EQ(status, c.status);
    }
    // At the end of the stream no line feed can follow, so `rest` gives no slack: 11 bytes are
    // TooLong here but NeedMore above.
    wire::LineSplitter splitter(10);
    std::string line;
    splitter.feed(std::string(11, 'a'));
    EXPECT_EQ(splitter.rest(line), Status::TooLong);
}

TEST(AcceptedOrigin, OnlyTheTwoExactForms)
{
    struct Case {
        std::string_view origin;
        bool accepted;
    };
    // One trailing slash at most is removed, so a doubled one leaves a slash that no longer
    // matches the id.
    Case const cases[] = {
        { "chrome-extension://hkapnjcgfbmdelioaphkgjncbmdefloi/", true },
        { "chrome-extension://hkapnjcgfbmdelioaphkgjncbmdefloi", true },
        { "chrome-extension://hkapnjcgfbmdelioaphkgjncbmdefloi//", false },
        { "chrome-extension://HKAPNJCGFBMDELIOAPHKGJNCBMDEFLOI/", false },
        { "Chrome-extension://hkapnjcgfbmdelioaphkgjncbmdefloi/", false },
        { "chrome-extension://hkapnjcgfbmdelioaphkgjncbmdefloi/x", false },
        { " chrome-extension://hkapnjcgfbmdelioaphkgjncbmdefloi/", false },
        { "chrome-extension:///", false },
        { "", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(wire::is_accepted_origin(c.origin, "hkapnjcgfbmdelioaphkgjncbmdefloi"), c.accepted) << c.origin;
    // Both sides are empty once the scheme and slash are gone; only the check for an empty id
    // refuses this.
    EXPECT_FALSE(wire::is_accepted_origin("chrome-extension:///", ""));
}

TEST(ReadPortFile, RefusesWhatAnotherUserCouldHavePlaced)
{
    TempDir folder;
    auto const path = folder.path() / wire::port_file_name("test");

    EXPECT_THAT(wire::read_port_file(path).error().message, HasSubstr("No such file or directory"));

    ASSERT_TRUE(write_port_file(path, 4242));
    auto text = wire::read_port_file(path);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({"port":4242})");

    // The target was just read successfully, so the refusal can only come from the link.
    auto const link = folder.path() / "link.json";
    std::filesystem::create_symlink(path, link);
    EXPECT_FALSE(wire::read_port_file(link));

    auto const fifo = folder.path() / "fifo.json";
    // A blocking open for reading would hang here, since the FIFO has no writer.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_THAT(wire::read_port_file(fifo).error().message, HasSubstr("not a regular file"));

    ASSERT_TRUE(core::replace_file_atomically(path, std::string(5000, ' ')));
    EXPECT_EQ(wire::read_port_file(path).error().kind, core::ErrorKind::TooLarge);

    // Changing the owner needs root, so other users skip this. The file still holds 5000 bytes,
    // over the limit of 4096, so the expected message also requires ownership to be checked before
    // size.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        EXPECT_THAT(wire::read_port_file(path).error().message, HasSubstr("not owned by the current user"));
    }
}

} // namespace
} // namespace vk::bridge::test
