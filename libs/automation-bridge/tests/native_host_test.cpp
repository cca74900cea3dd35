/*
 * Runs the native host as a child process and checks both of its sides. The browser side speaks
 * frames on standard input and output, each a four-byte little-endian length followed by the
 * payload; the bridge side speaks lines over a loopback connection whose port the host reads from
 * a file. Most tests play the browser through pipes and the bridge through a plain listener, which
 * shows the exact bytes, while the last two use a real bridge. To end a host in good order a test
 * closes its input, lets the bridge side close, and then collects exit status and error output.
 */
#include "bridge_test_support.hpp"

#include <vk/core/encoding.hpp>
#include <vk/core/process.hpp>
#include <vk/test/scoped_env.hpp>

#include <gmock/gmock.h>

#include <csignal>

namespace vk::bridge::test {
namespace {

using ::testing::HasSubstr;

std::string const error_prefix = "VellumKite automation native host: ";
std::string const origin = "chrome-extension://" + std::string(default_extension_id()) + "/";

// Example: "[1]" becomes the bytes 3, 0, 0, 0 and then the three characters, seven bytes in all.
std::string frame(std::string_view payload)
{
    std::string bytes;
    core::append_le32(bytes, static_cast<std::uint32_t>(payload.size()));
    return bytes.append(payload);
}

// Reads from `fd` until `count` bytes have come, the stream ends or the deadline passes.
std::string read_bytes(int fd, std::size_t count, Clock::duration limit = deadline)
{
    auto const end = Clock::now() + limit;
    std::string bytes;
    char chunk[65536];
    while (bytes.size() < count) {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        pollfd p { fd, POLLIN, 0 };
        // A timeout or a poll error ends the loop like the end of the stream does. The caller gets
        // what has come so far and must check its size.
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        // Never asks for more than is still missing, so the bytes of a following frame stay in the
        // pipe for the next call.
        ssize_t const n = ::read(fd, chunk, std::min(sizeof chunk, count - bytes.size()));
        if (n <= 0)
            break;
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
    return bytes;
}

// A listener standing in for the bridge, so the tests see the host's bytes exactly.
class FakeBridge {
public:
    // The port is left at zero, so the kernel picks a free one on bind; getsockname then tells
    // which.
    FakeBridge()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr const*>(&address), sizeof address);
        ::listen(m_fd, 4);
        socklen_t length = sizeof address;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
    }
    FakeBridge(FakeBridge const&) = delete;
    FakeBridge& operator=(FakeBridge const&) = delete;
    ~FakeBridge() { close(); }

    [[nodiscard]] std::uint16_t port() const { return m_port; }
    // The descriptor is replaced by -1 as it is closed, so the destructor may run after an
    // explicit close without closing a reused number.
    void close()
    {
        if (m_fd >= 0)
            ::close(std::exchange(m_fd, -1));
    }

    // Waits up to 30 seconds for the host to connect. The returned Peer owns the accepted
    // connection, while the listener stays open for the next host.
    Peer accept()
    {
        pollfd p { m_fd, POLLIN, 0 };
        EXPECT_EQ(::poll(&p, 1, 30'000), 1) << "the host did not connect";
        return Peer(::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC));
    }

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

struct Ended {
    core::ExitStatus status;
    std::string error_output;
};

// The real host program as a child process. Its environment names its port file as the program's
// does for the browsers it starts, or names the folders the host finds the port file by.
class Host {
public:
    using Environment = std::vector<std::pair<std::string, std::string>>;

    Host(std::filesystem::path const& port_file, std::vector<std::string> arguments)
        : Host(Environment { { std::string(wire::port_file_variable), port_file.string() } }, std::move(arguments))
    {
    }

    Host(Environment environment, std::vector<std::string> arguments)
    {
        // This applies to the whole test process. A write to an ended host then fails with an
        // error, which send() returns as false.
        std::signal(SIGPIPE, SIG_IGN); // the host may end while we still write to it
        core::ProcessOptions options;
        options.program = VK_NATIVE_HOST_PATH;
        options.arguments = std::move(arguments);
        options.environment_additions = std::move(environment);
        // With all three streams piped, the test is both the browser and the reader of the host's
        // error text.
        options.standard_input = options.standard_output = options.standard_error = core::StdioMode::Pipe;
        auto child = core::spawn(options);
        if (!child)
            throw std::runtime_error(child.error().message);
        m_child.emplace(std::move(*child));
        m_in = m_child->take_stdin();
        m_out = m_child->take_stdout();
        m_err = m_child->take_stderr();
    }

    bool send(std::string_view bytes) { return core::write_all(m_in.get(), bytes).has_value(); }
    // The host sees the end of its input, as it does when the browser closes the port.
    void close_input() { m_in.reset(); }
    // Closes the reading end, so whatever the host writes afterwards fails with a broken pipe.
    void close_output() { m_out.reset(); }

    // One frame's payload, or nothing when the output ends or the deadline passes.
    std::optional<std::string> read_frame()
    {
        // A length of zero gives an empty payload, which is a frame of its own and not the same as
        // no frame.
        auto header = read_bytes(m_out.get(), 4);
        if (header.size() != 4)
            return std::nullopt;
        auto const size = core::read_le32(header);
        auto payload = read_bytes(m_out.get(), size);
        if (payload.size() != size)
            return std::nullopt;
        return payload;
    }

    // Reads the error output first, up to its end or 1 MiB, so a host with much to say cannot
    // block on a full pipe, and then polls for the exit. It leaves the input open: a test whose
    // host is still waiting for messages must close it before.
    Ended finish()
    {
        auto error_output = read_bytes(m_err.get(), 1 << 20);
        std::optional<core::ExitStatus> status;
        EXPECT_TRUE(eventually([&] {
            auto waited = m_child->try_wait();
            if (waited && *waited)
                status = **waited;
            return status.has_value();
        }));
        // If no exit was seen, the status stands for a signal and so equals none of the exit codes
        // the tests expect.
        return { status.value_or(core::ExitStatus { core::ExitStatus::Kind::Signalled, 0 }), error_output };
    }

private:
    // Declared first and so destroyed last, after the pipes have been closed.
    std::optional<core::Child> m_child;
    core::UniqueFd m_in;
    core::UniqueFd m_out;
    core::UniqueFd m_err;
};

core::ExitStatus exited(int code)
{
    return { core::ExitStatus::Kind::Exited, code };
}

// Each test gets its own folder, its own listener and a port file that leads to it. The file has
// to exist before a host is started, because the host learns the port from it.
class NativeHost : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(write_port_file(port_file(), m_bridge.port())); }

    [[nodiscard]] std::filesystem::path port_file() const { return m_folder.path() / wire::port_file_name("test"); }
    // A browser passes the calling extension's origin as the first argument; the default is one
    // the host accepts.
    Host start(std::vector<std::string> arguments = { origin }) { return Host(port_file(), std::move(arguments)); }

    TempDir m_folder;
    FakeBridge m_bridge;
};

// The host parses each message and prints it again, so the bridge sees one normal form. It sets
// "origin" from its own argument on messages of kind "hello" alone, whatever the browser side
// claimed.
TEST_F(NativeHost, RelaysNormalisedMessagesAndSetsTheOriginOfEveryHello)
{
    struct Case {
        char const* name;
        std::string payload;
        std::string line;
    };
    // Printing again drops spaces, sorts keys, shortens 2.50 to 2.5 and 1.5e0 to 1.5, and turns
    // the escaped é into its two UTF-8 bytes and the escaped slash into a plain one. Control
    // characters stay escaped.
    Case const cases[] = {
        { "hello without origin", R"({"kind":"hello","nonce":"n"})",
            R"({"kind":"hello","nonce":"n","origin":")" + origin + R"("})" },
        { "forged origin", R"({"origin":"chrome-extension://forged/","kind":"hello"})",
            R"({"kind":"hello","origin":")" + origin + R"("})" },
        { "other kinds keep theirs", R"({"origin":"x","kind":"result"})", R"({"kind":"result","origin":"x"})" },
        { "one byte", "7", "7" },
        { "array", " [1, 2.50, true] ", "[1,2.5,true]" },
        { "keys sorted at every level", R"({"b":1,"a":{"d":[{"z":0,"y":1}],"c":1.5e0}})",
            R"({"a":{"c":1.5,"d":[{"y":1,"z":0}]},"b":1})" },
        { "repeated key keeps the last", R"({"a":1,"a":2})", R"({"a":2})" },
        { "strings re-escaped", R"({"s":"\u00e9\/\u0001\""})", "{\"s\":\"\xc3\xa9/\\u0001\\\"\"}" },
        { "a later hello too", R"({"kind":"hello","origin":"chrome-extension://forged"})",
            R"({"kind":"hello","origin":")" + origin + R"("})" },
    };
    // One host serves all the cases, which is how the last one can be a later hello on the same
    // connection.
    auto host = start();
    auto bridge_side = m_bridge.accept();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(host.send(frame(c.payload)));
        EXPECT_EQ(bridge_side.read_line(), c.line);
    }
    // The two directions end separately: closing the input ends the one towards the bridge, and
    // the socket shutdown below ends the one back. The exit is awaited only after both.
    host.close_input();
    EXPECT_TRUE(bridge_side.wait_closed()); // the host shut its sending side
    ::shutdown(bridge_side.fd(), SHUT_RDWR);
    auto ended = host.finish();
    EXPECT_EQ(ended.status, exited(0));
    EXPECT_EQ(ended.error_output, "");
}

// Covers where the host draws the line between a clean end and an error, and that messages
// received before a bad one are not lost.
TEST_F(NativeHost, FrameSizesFromTheBrowser)
{
    struct Case {
        char const* name;
        std::string bytes; // written to the host, then its input is closed
        std::size_t relayed; // the size of the line that reaches the bridge first; 0: none
        char const* error; // nullptr: clean end
    };
    // The two quotes count too: max_frame - 2 letters make a payload of exactly max_frame bytes,
    // and the next string is one byte longer.
    std::string const largest = "\"" + std::string(wire::limits::max_frame - 2, 'a') + "\"";
    std::string const too_large = "\"" + std::string(wire::limits::max_frame - 1, 'a') + "\"";
    // Within the frame limit, but printed again each number is longer than it was written.
    std::string lengthened = "[";
    // Ten bytes are kept free: the last append adds five and the closing piece another five, so
    // the text ends below max_frame and is not refused for its size as a frame.
    while (lengthened.size() + 10 < wire::limits::max_frame)
        lengthened += "1e15,";
    lengthened += "1e15]";
    // An input that ends after two of the four length bytes counts as a clean end. The next case
    // keeps seven of nine bytes, a whole length but three of five payload bytes, and that is an
    // error. The figure 3 in the last two rows is the size of "[1]".
    Case const cases[] = {
        { "largest frame", frame(largest), wire::limits::max_frame, nullptr },
        { "one byte over", frame(too_large), 0, "message size out of range" },
        { "empty frame", frame(""), 0, "message size out of range" },
        { "longer than a line once rewritten", frame(lengthened), 0, "message size out of range" },
        { "end inside the length", std::string("\x05\x00", 2), 0, nullptr },
        { "end inside the frame", frame("[1,2]").substr(0, 7), 0, "input ended inside a message" },
        { "not JSON", frame("{nope}"), 0, "invalid JSON text at line 1, column 3" },
        { "nested too deeply", frame(std::string(200, '[') + std::string(200, ']')), 0,
            "JSON text is nested deeper than 128 levels" },
        // Read together: the good message still goes out before the host ends.
        { "a message, then one that is not JSON", frame("[1]") + frame("{nope}"), 3,
            "invalid JSON text at line 1, column 3" },
        { "a message, then an empty frame", frame("[1]") + frame(""), 3, "message size out of range" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A new host for each case, since a bad message ends it.
        auto host = start();
        auto bridge_side = m_bridge.accept();
        // Large input is written from a second thread: a pipe holds only a limited amount, so the
        // write may have to wait until the host has passed data on to the socket that this thread
        // reads.
        std::thread writer([&] {
            host.send(c.bytes);
            host.close_input();
        });
        if (c.relayed > 0) {
            auto line = bridge_side.read_line();
            ASSERT_TRUE(line);
            EXPECT_EQ(line->size(), c.relayed);
        }
        EXPECT_TRUE(bridge_side.wait_closed());
        ::shutdown(bridge_side.fd(), SHUT_RDWR);
        // The thread uses the host's input, so it must be done before the host is collected.
        writer.join();
        auto ended = host.finish();
        if (c.error) {
            EXPECT_EQ(ended.status, exited(1));
            EXPECT_EQ(ended.error_output, error_prefix + c.error + "\n");
        } else {
            EXPECT_EQ(ended.status, exited(0));
            EXPECT_EQ(ended.error_output, "");
        }
    }
}

// The way back is not parsed: a line of x is no JSON and still arrives. The host removes the line
// ending, checks length and UTF-8, and puts the rest in a frame.
TEST_F(NativeHost, LinesFromTheBridge)
{
    struct Case {
        char const* name;
        std::string bytes; // sent by the bridge, which then closes
        std::vector<std::size_t> frames;
        char const* error;
    };
    std::string const longest(wire::limits::max_bridge_line, 'x');
    // A carriage return before the line feed does not count towards the limit and is not passed
    // on. An empty line becomes a frame of length zero, and a last line without a line feed is
    // still delivered. In the last case the byte c3 needs a continuation byte and gets a
    // parenthesis; the good line before it comes through.
    Case const cases[] = {
        { "longest line", longest + "\n", { longest.size() }, nullptr },
        { "longest line with CR LF", longest + "\r\n", { longest.size() }, nullptr },
        { "one byte over", longest + "x\n", {}, "response too large" },
        { "empty line", "\n{}\n", { 0, 2 }, nullptr },
        { "last line without line feed", "{}\n[1]", { 2, 3 }, nullptr },
        { "not UTF-8", "{}\n\xc3(\n", { 2 }, "stream did not contain valid UTF-8" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto host = start();
        auto bridge_side = m_bridge.accept();
        // What has been sent is still delivered after the shutdown that follows, so the host meets
        // the end of the stream behind these bytes.
        ASSERT_TRUE(bridge_side.send(c.bytes));
        ::shutdown(bridge_side.fd(), SHUT_RDWR);
        for (auto size : c.frames) {
            auto payload = host.read_frame();
            ASSERT_TRUE(payload);
            EXPECT_EQ(payload->size(), size);
        }
        // The writer's error is reported only once the browser has closed its side.
        host.close_input();
        auto ended = host.finish();
        if (c.error) {
            EXPECT_EQ(ended.status, exited(1));
            EXPECT_EQ(ended.error_output, error_prefix + c.error + "\n");
        } else {
            EXPECT_EQ(ended.status, exited(0));
            EXPECT_EQ(ended.error_output, "");
        }
    }
}

TEST_F(NativeHost, BurstsKeepEveryMessageWholeAndInOrder)
{
    // Both directions read in large pieces: messages that share a read, and ones far larger than a
    // read, must come out whole, unchanged and in order.
    std::vector<std::string> const texts = { "1", "\"" + std::string(300 * 1000, 'b') + "\"", "[2]",
        "\"" + std::string(70 * 1000, 'c') + "\"", "{}", "\"" + std::string(64 * 1024 - 6, 'd') + "\"", "3" };
    auto host = start();
    auto bridge_side = m_bridge.accept();

    // The texts are already in the host's normal form, so each must come out exactly as it went
    // in. The sixth has 65,530 letters and two quotes, 65,532 bytes; with the four-byte length its
    // frame is exactly 64 KiB.
    std::string frames;
    std::string lines;
    for (auto const& text : texts) {
        frames += frame(text);
        lines += text + "\n";
    }
    // Writing and reading must overlap: the burst is over 400,000 bytes, more than a pipe usually
    // holds, and this thread has to drain the far end meanwhile.
    std::thread writer([&] { host.send(frames); });
    for (auto const& text : texts)
        EXPECT_EQ(bridge_side.read_line(), text);
    writer.join();

    // The same in the other direction, where the host can only go on taking lines while its output
    // is being read.
    std::thread sender([&] { bridge_side.send(lines); });
    for (auto const& text : texts)
        EXPECT_EQ(host.read_frame(), text);
    sender.join();

    host.close_input();
    EXPECT_TRUE(bridge_side.wait_closed());
    ::shutdown(bridge_side.fd(), SHUT_RDWR);
    EXPECT_EQ(host.finish().status, exited(0));
}

// A failure in the direction towards the browser leaves the other one working. The error is kept
// until the host ends and then gives exit status 1 and the message.
TEST_F(NativeHost, ClosedOutputIsReportedNotFatal)
{
    auto host = start();
    auto bridge_side = m_bridge.accept();
    // Done before the bridge sends its line, so the host's first write already finds the pipe
    // broken.
    host.close_output();
    ASSERT_TRUE(bridge_side.send("{}\n"));
    ASSERT_TRUE(host.send(frame("1"))); // still relayed after the writer failed
    EXPECT_EQ(bridge_side.read_line(), "1");
    host.close_input();
    EXPECT_TRUE(bridge_side.wait_closed());
    ::shutdown(bridge_side.fd(), SHUT_RDWR);
    auto ended = host.finish();
    EXPECT_EQ(ended.status, exited(1));
    EXPECT_EQ(ended.error_output, error_prefix + "Broken pipe (os error 32)\n");
}

TEST_F(NativeHost, RefusesBadPortFilesAndOrigins)
{
    struct Case {
        char const* name;
        std::optional<std::string> port_file; // nothing: no file
        std::vector<std::string> arguments;
        std::string error;
    };
    // A port that was just bound and then released has no listener, so connecting to it is
    // refused; a fixed number could happen to be in use.
    FakeBridge closed;
    auto const closed_port = closed.port();
    closed.close();
    // The first case has two things wrong and expects the file's error, so the file is looked at
    // before the origin. Only a whole number in the range of a port is accepted: 8080.0, text, -1
    // and 70000 all count as missing. The half-written file has five characters, and the error
    // points just past them.
    Case const cases[] = {
        { "missing file, wrong origin too", std::nullopt, { "chrome-extension://wrong/" },
            "No such file or directory (os error 2)" },
        { "half-written file", R"({"por)", { origin }, "invalid JSON text at line 1, column 6" },
        { "fractional port", R"({"port":8080.0})", { origin }, "missing bridge port" },
        { "negative port", R"({"port":-1})", { origin }, "missing bridge port" },
        { "text port", R"({"port":"8080"})", { origin }, "missing bridge port" },
        { "port out of range", R"({"port":70000})", { origin }, "missing bridge port" },
        { "no port", R"({"other":1})", { origin }, "missing bridge port" },
        { "upper-case extension id", std::nullopt, { "chrome-extension://HKAPNJCGFBMDELIOAPHKGJNCBMDEFLOI/" },
            "invalid extension origin" },
        { "no argument", std::nullopt, {}, "invalid extension origin" },
        { "nobody listening", R"({"port":)" + std::to_string(closed_port) + "}", { origin },
            "Connection refused (os error 111)" },
    };
    auto const path = port_file();
    auto const good = R"({"port":)" + std::to_string(m_bridge.port()) + "}";
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without the file the previous one left; removing one that is not there
        // is no error.
        std::filesystem::remove(path);
        // The cases about a bad origin need a good port file, or the missing file would be
        // reported instead. The first case has no file either but expects another error, so it
        // stays without one.
        bool const keep_valid = !c.port_file && c.error == "invalid extension origin";
        if (c.port_file || keep_valid) {
            ASSERT_TRUE(core::replace_file_atomically(path, c.port_file.value_or(good)));
        }
        auto host = start(c.arguments);
        // The input is still open here: the host has to give up by itself, without waiting for the
        // browser.
        auto ended = host.finish();
        EXPECT_EQ(ended.status, exited(1));
        EXPECT_EQ(ended.error_output, error_prefix + c.error + "\n");
    }

    // A link to a good file, and a good file of another user, are both refused.
    std::filesystem::remove(path);
    ASSERT_TRUE(core::replace_file_atomically(m_folder.path() / "real.json", good));
    // The link leads to a file with the right content, so the link itself is the only reason to
    // refuse it.
    std::filesystem::create_symlink(m_folder.path() / "real.json", path);
    auto linked = start().finish();
    EXPECT_EQ(linked.status, exited(1));
    EXPECT_THAT(linked.error_output, HasSubstr("is a symbolic link"));
    // Giving a file to another user takes root rights, so this part runs only as root; otherwise
    // the test ends with the link.
    if (::geteuid() == 0) {
        std::filesystem::remove(path);
        ASSERT_TRUE(core::replace_file_atomically(path, good));
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        auto foreign = start().finish();
        EXPECT_EQ(foreign.status, exited(1));
        EXPECT_THAT(foreign.error_output, HasSubstr("not owned by the current user"));
    }
}

TEST(NativeHostWithBridge, PairsThroughTheHostDespiteAForgedOrigin)
{
    RunningBridge bridge;
    auto nonce = bridge->prepare_pairing("s1");
    ASSERT_TRUE(nonce);
    Host host(bridge->port_file_path(), { origin });
    ASSERT_TRUE(host.send(frame(core::to_text(
        json { { "kind", "hello" }, { "nonce", nonce->expose() }, { "origin", "chrome-extension://forged/" } }))));
    // The bridge answers with the pair line although the hello named a forged origin, which shows
    // that the host had replaced it.
    EXPECT_EQ(host.read_frame(), R"({"kind":"pair","mediaEnabled":false,"sessionId":"s1"})");

    // Started without waiting, because the result depends on the frame this thread sends further
    // down. Waiting here would block until the deadline.
    auto pending = bridge.start(bridge->send_and_await_result(
        "s1", json { { "kind", "execute" }, { "sessionId", "s1" }, { "commandId", "c1" } }, deadline));
    auto execute = host.read_frame();
    ASSERT_TRUE(execute);
    EXPECT_EQ(*execute, R"({"commandId":"c1","kind":"execute","sessionId":"s1"})");
    // Session and command id repeat those of the command, so that the bridge can match the result
    // to the pending call.
    ASSERT_TRUE(host.send(frame(R"({"kind":"result","sessionId":"s1","commandId":"c1","ok":true})")));
    auto answer = pending.get();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["ok"], true);

    host.close_input();
    auto ended = host.finish();
    EXPECT_EQ(ended.status, exited(0));
    EXPECT_EQ(ended.error_output, "");
    // The bridge learns of the closed connection on its own threads, perhaps a moment after the
    // host has exited, hence the polling.
    EXPECT_TRUE(eventually([&] { return !bridge->is_paired("s1"); }));
    EXPECT_TRUE(bridge.reports().lines().empty());
}

// Two instances on two data folders share the session's private folder. Before, both published
// their port in one file, and the host started from the first instance's browser reached the
// second instance's bridge. Each host must reach the bridge of its own data folder: by the port
// file the program names for its browsers, or else by the data folder its environment names,
// through a link or not.
TEST(NativeHostWithBridge, ReachesTheBridgeOfItsOwnDataFolder)
{
    TempDir root;
    auto const runtime = root / "runtime";
    std::filesystem::create_directory(runtime);
    // A runtime folder as the XDG rules want it, open to its owner alone.
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    std::filesystem::path const data_homes[] = { root / "one", root / "two" };
    for (auto const& home : data_homes)
        std::filesystem::create_directory(home);
    std::filesystem::create_directory_symlink(data_homes[0], root / "link-to-one");

    // Each started as the program starts its bridge: the port file from the environment.
    vk::test::ScopedEnv runtime_dir("XDG_RUNTIME_DIR", runtime.c_str());
    std::unique_ptr<RunningBridge> bridges[2];
    // The data folder is set only while its own bridge starts. Each bridge settles its port file
    // path then, so restoring the variable afterwards does not move it.
    for (std::size_t i = 0; i < 2; ++i) {
        vk::test::ScopedEnv data_home("XDG_DATA_HOME", data_homes[i].c_str());
        bridges[i] = std::make_unique<RunningBridge>(BridgeOptions {}, PortFile::OfTheInstance);
    }
    // Both files lie in the shared folder, so the names have to differ; equal paths would mean
    // that the second bridge had overwritten the first one's port.
    ASSERT_NE((*bridges[0])->port_file_path(), (*bridges[1])->port_file_path());
    EXPECT_EQ((*bridges[0])->port_file_path().parent_path(), runtime);

    // What the host is given and the index of the bridge it must find. In the last case the two
    // variables point to different bridges, and the named port file wins.
    struct Case {
        char const* name;
        Host::Environment environment;
        std::size_t reaches;
    } const cases[] = {
        { "the first data folder", { { "XDG_DATA_HOME", data_homes[0].string() } }, 0 },
        { "the second data folder", { { "XDG_DATA_HOME", data_homes[1].string() } }, 1 },
        { "the first through a link", { { "XDG_DATA_HOME", (root / "link-to-one").string() } }, 0 },
        { "the port file the program named, whatever the data folder",
            { { std::string(wire::port_file_variable), (*bridges[0])->port_file_path().string() },
                { "XDG_DATA_HOME", data_homes[1].string() } },
            0 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto& bridge = *bridges[c.reaches];
        std::string const session = std::string("s-") + c.name;
        // Only the expected bridge knows this nonce and session, so a host that reached the other
        // one could not get the pair line checked below.
        auto nonce = bridge->prepare_pairing(session);
        ASSERT_TRUE(nonce);
        auto environment = c.environment;
        // The shared runtime folder is the same for every host; the case's own variables are what
        // tells the bridges apart.
        environment.emplace_back("XDG_RUNTIME_DIR", runtime.string());
        Host host(std::move(environment), { origin });
        ASSERT_TRUE(host.send(frame(core::to_text(json { { "kind", "hello" }, { "nonce", nonce->expose() } }))));
        EXPECT_EQ(host.read_frame(),
            core::to_text(json { { "kind", "pair" }, { "mediaEnabled", false }, { "sessionId", session } }));
        host.close_input();
        auto ended = host.finish();
        EXPECT_EQ(ended.status, exited(0)) << ended.error_output;
    }
}

} // namespace
} // namespace vk::bridge::test
