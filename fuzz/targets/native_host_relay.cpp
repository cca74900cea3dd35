// The native host's two relay directions, fed from in-memory files so nothing blocks and nothing
// touches the disk.
// - Browser to bridge: every frame before the first refused one (empty, too large, cut short, not
//   JSON) becomes one JSON line with the same value, every hello carrying the browser's origin,
//   and nothing after a refused frame is sent.
// - Bridge to browser: the frames written are well formed and carry exactly the input's lines, in
//   order, up to the first line that is too long or not UTF-8, which ends the relay with an error.
// Input layout: bit 0 of the first byte picks the direction. For a quarter of its other values (the
// largest) a filler goes in front of the rest so that the rest reaches the relays' 64 KiB read
// boundaries (and, bridge to browser, the line limit), which short fuzz inputs would not. Fillers
// are slow to relay, so most inputs go without.

#include "../fuzz_target.hpp"

#include "relay/relay.hpp"

#include <vk/bridge/wire.hpp>
#include <vk/core/encoding.hpp>
#include <vk/core/files.hpp>
#include <vk/core/json.hpp>
#include <vk/core/utf8.hpp>

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace vk;
namespace limits = bridge::wire::limits;
using core::ErrorKind;

namespace {

// The size of the relays' reads.
constexpr std::size_t read_size = 64 * 1024;
constexpr std::string_view origin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";

core::UniqueFd memory_file(std::string_view bytes)
{
    core::UniqueFd fd(::memfd_create("vk-fuzz-relay", MFD_CLOEXEC));
    VK_FUZZ_CHECK(fd.valid());
    VK_FUZZ_CHECK(core::write_all(fd.get(), bytes).has_value());
    VK_FUZZ_CHECK(::lseek(fd.get(), 0, SEEK_SET) == 0);
    return fd;
}

std::string read_to_end(int fd)
{
    std::string out;
    char buffer[read_size];
    for (;;) {
        ssize_t const n = ::read(fd, buffer, sizeof buffer);
        VK_FUZZ_CHECK(n >= 0);
        if (n == 0)
            return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

std::string frame(std::string_view payload)
{
    std::string bytes;
    core::append_le32(bytes, static_cast<std::uint32_t>(payload.size()));
    return bytes.append(payload);
}

// 0..95: none; 96..119: a frame ending 1..24 bytes before a read boundary, so the next length or
// text is split across two reads; 120..127: a frame larger than two reads, read straight into
// place. Its text is a number after spaces, which every JSON reader skips quickly.
std::string browser_filler(unsigned choice)
{
    if (choice < 96)
        return {};
    std::size_t const size = choice < 120 ? read_size - 4 - (choice - 95) : 2 * read_size + (choice - 120) * 4093;
    return frame(std::string(size - 1, ' ') + '0');
}

bool is_hello(core::json const& value)
{
    if (!value.is_object())
        return false;
    auto const kind = value.find("kind");
    return kind != value.end() && kind->is_string() && kind->get_ref<std::string const&>() == "hello";
}

void browser_to_bridge(std::string const& stream)
{
    auto const input = memory_file(stream);
    int sockets[2];
    VK_FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) == 0);
    core::UniqueFd relay_end(sockets[0]);
    core::UniqueFd bridge_end(sockets[1]);
    // The bridge's side is drained as the relay writes, so a long run of lines never fills the socket.
    std::string sent;
    std::thread bridge([&] { sent = read_to_end(bridge_end.get()); });
    auto const relayed = native_host::relay_browser_to_bridge(input.get(), relay_end.get(), origin);
    relay_end.reset();
    bridge.join();

    // The frames the relay had to send, and how it had to end.
    std::vector<core::json> frames;
    std::optional<ErrorKind> refusal;
    std::string_view rest = stream;
    for (;;) {
        if (rest.size() < 4)
            break; // an end, also inside a length, is a clean one
        std::uint32_t const size = core::read_le32(rest);
        rest.remove_prefix(4);
        if (size == 0 || size > limits::max_frame) {
            refusal = ErrorKind::TooLarge;
            break;
        }
        if (rest.size() < size) {
            refusal = ErrorKind::Io;
            break;
        }
        auto value = core::parse_json(rest.substr(0, size), limits::max_frame);
        rest.remove_prefix(size);
        if (!value) {
            refusal = value.error().kind;
            break;
        }
        frames.push_back(std::move(*value));
    }
    VK_FUZZ_CHECK(relayed.has_value() == !refusal.has_value());
    if (refusal)
        VK_FUZZ_CHECK(relayed.error().kind == *refusal);

    VK_FUZZ_CHECK(sent.empty() || sent.back() == '\n');
    std::size_t count = 0;
    for (std::size_t at = 0; at < sent.size(); ++count) {
        std::size_t const end = sent.find('\n', at);
        auto const line = std::string_view(sent).substr(at, end - at);
        at = end + 1;
        VK_FUZZ_CHECK(line.size() <= limits::max_extension_line);
        auto value = core::parse_json(line, limits::max_extension_line);
        VK_FUZZ_CHECK(value.has_value());
        VK_FUZZ_CHECK(count < frames.size());
        auto& expected = frames[count];
        if (is_hello(*value)) {
            VK_FUZZ_CHECK(is_hello(expected));
            auto const given = value->find("origin");
            VK_FUZZ_CHECK(
                given != value->end() && given->is_string() && given->get_ref<std::string const&>() == origin);
            // Apart from the origin, the value is the one the browser sent.
            value->erase("origin");
            expected.erase("origin");
        }
        VK_FUZZ_CHECK(*value == expected);
    }
    VK_FUZZ_CHECK(count == frames.size());
}

// 0..95: none; 96..119: a line ending 1..24 bytes before a read boundary; 120..127: an unended
// line up to 7 bytes short of the line limit, which the rest of the input continues.
std::string bridge_filler(unsigned choice)
{
    if (choice < 96)
        return {};
    if (choice < 120)
        return std::string(read_size - (choice - 95) - 1, 'a') + '\n';
    return std::string(limits::max_bridge_line - (127 - choice), 'a');
}

void bridge_to_browser(std::string const& stream)
{
    auto const input = memory_file(stream);
    auto const output = memory_file({});
    auto const relayed = native_host::relay_bridge_to_browser(input.get(), output.get());
    VK_FUZZ_CHECK(::lseek(output.get(), 0, SEEK_SET) == 0);
    auto const written = read_to_end(output.get());

    // The lines the relay had to pass on, and how it had to end.
    std::vector<std::string_view> lines;
    std::optional<ErrorKind> refusal;
    std::string_view rest = stream;
    while (!rest.empty() && !refusal) {
        std::size_t const end = rest.find('\n');
        auto line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        // A carriage return before the line feed is part of the line ending; at the end of the
        // stream there is no line ending.
        if (end != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        if (line.size() > limits::max_bridge_line)
            refusal = ErrorKind::TooLarge;
        else if (!core::is_valid_utf8(line))
            refusal = ErrorKind::InvalidInput;
        else
            lines.push_back(line);
    }
    VK_FUZZ_CHECK(relayed.has_value() == !refusal.has_value());
    if (refusal)
        VK_FUZZ_CHECK(relayed.error().kind == *refusal);

    std::vector<std::string_view> payloads;
    std::string_view frames = written;
    while (!frames.empty()) {
        VK_FUZZ_CHECK(frames.size() >= 4);
        std::uint32_t const size = core::read_le32(frames);
        frames.remove_prefix(4);
        VK_FUZZ_CHECK(frames.size() >= size);
        payloads.push_back(frames.substr(0, size));
        VK_FUZZ_CHECK(core::is_valid_utf8(payloads.back()));
        frames.remove_prefix(size);
    }
    VK_FUZZ_CHECK(payloads == lines);
}

} // namespace

VK_FUZZ_TARGET(native_host_relay)
{
    if (size == 0)
        return 0;
    auto const rest = fuzz::as_text(data + 1, size - 1);
    unsigned const choice = data[0] >> 1;
    if (data[0] & 1)
        bridge_to_browser(bridge_filler(choice).append(rest));
    else
        browser_to_bridge(browser_filler(choice).append(rest));
    return 0;
}
