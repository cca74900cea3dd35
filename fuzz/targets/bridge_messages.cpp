// The automation bridge's pairing and message loop over a real loopback connection: an extension
// sends the input, its first line as its "hello" (the host sets the origin, the extension the rest),
// then closes its sending side (web pages reach it through the extension: results and requests
// carry page content); a pairing nonce is prepared for "session-1" and waiters are registered for
// the command ids "cmd-a" and "cmd-b".
// Against a plain model of the lines (split at line feeds, one carriage return dropped, the last
// one taken at the end; a line over its limit, not UTF-8 or not JSON ends the connection):
// - the hello pairs only when it is a JSON object whose "kind" is the text "hello", whose "origin"
//   is exactly the extension's origin with or without its final slash, and whose "nonce" is the
//   text of the prepared nonce; any other first line, and no line at all, is refused and nothing
//   is written;
// - once paired, the bridge first writes "pair", then only "mediaResponse" lines: one for each
//   "mediaRequest" of the session, with its "requestId" (no media session is configured, so each
//   is a refusal), every one of them when the input ended cleanly and never one for a request it
//   did not read;
// - each waiter receives exactly the first "result" of the session with its "commandId", whole,
//   and nothing when there is none or the hello was refused; results of other sessions, other
//   kinds, non-objects and lines after the end reach no one;
// - a nonce pairs once: the same hello again on a new connection is refused once it has paired,
//   while a refused hello leaves the nonce to the extension's next, well-formed, hello.
// Input layout: the first line is the hello, in which every "@nonce@" stands for the prepared
// nonce; then what the extension sends after it.

#include "../fuzz_target.hpp"

#include <vk/bridge/automation_bridge.hpp>
#include <vk/core/json.hpp>
#include <vk/core/utf8.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <map>
#include <set>
#include <thread>
#include <vector>

using namespace vk;
using core::json;

namespace {

constexpr std::size_t max_line = 4096;
// Smaller than the paired limit, so that the switch from one to the other is tried too.
constexpr std::size_t max_first_line = 1024;
constexpr std::string_view session = "session-1";
constexpr std::array<std::string_view, 2> command_ids { "cmd-a", "cmd-b" };
constexpr std::string_view nonce_mark = "@nonce@";

struct Bridge {
    fuzz::ScratchFolder folder { "vk-fuzz-bridge-messages" };
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work { io.get_executor() };
    std::thread thread;
    std::shared_ptr<bridge::AutomationBridge> bridge;

    Bridge()
    {
        bridge::BridgeOptions options;
        options.port_file_path = folder.path() / "port.json";
        options.max_line = max_line;
        options.max_first_line = max_first_line;
        options.report = [](std::string_view) {};
        auto started = bridge::start_automation_bridge(io.get_executor(), options);
        VK_FUZZ_CHECK(started);
        bridge = *started;
        thread = std::thread([this] { io.run(); });
    }
    ~Bridge()
    {
        work.reset();
        io.stop();
        thread.join();
    }
};

Bridge& running_bridge()
{
    static Bridge instance;
    return instance;
}

struct Model {
    std::vector<json> messages; // the lines the bridge reads, as JSON
    bool clean = true; // false: a line ended the connection
};

// The lines after the hello.
Model model_lines(std::string_view input)
{
    Model model;
    for (;;) {
        auto const feed = input.find('\n');
        std::string_view line = input.substr(0, feed);
        if (feed == std::string_view::npos) {
            if (line.empty())
                return model;
        } else if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        if (line.size() > max_line || !core::is_valid_utf8(line)) {
            model.clean = false;
            return model;
        }
        auto value = core::parse_json(line, max_line);
        if (!value) {
            model.clean = false;
            return model;
        }
        model.messages.push_back(std::move(*value));
        if (feed == std::string_view::npos)
            return model;
        input.remove_prefix(feed + 1);
    }
}

std::string member_text(json const& message, char const* key)
{
    auto const found = message.find(key);
    return found != message.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::string with_nonce(std::string_view text, std::string const& nonce)
{
    std::string out;
    for (;;) {
        auto const mark = text.find(nonce_mark);
        out.append(text.substr(0, mark));
        if (mark == std::string_view::npos)
            return out;
        out.append(nonce);
        text.remove_prefix(mark + nonce_mark.size());
    }
}

struct Hello {
    std::string_view line; // as read, carriage return dropped
    std::string_view after; // what follows its line feed
    bool pairs = false;
};

// Whether the first line of `sent` pairs with `nonce`, the only one pending.
Hello model_hello(std::string_view sent, std::string const& nonce, std::string_view extension_id)
{
    Hello hello;
    auto const feed = sent.find('\n');
    hello.line = sent.substr(0, feed);
    if (feed != std::string_view::npos) {
        hello.after = sent.substr(feed + 1);
        if (hello.line.ends_with('\r'))
            hello.line.remove_suffix(1);
    } else if (hello.line.empty()) {
        return hello; // no hello at all
    }
    if (hello.line.size() > max_first_line || !core::is_valid_utf8(hello.line))
        return hello;
    auto const value = core::parse_json(hello.line, max_first_line);
    if (!value || !value->is_object())
        return hello;
    std::string const origin = "chrome-extension://" + std::string(extension_id);
    auto const said = member_text(*value, "origin");
    hello.pairs = member_text(*value, "kind") == "hello" && (said == origin || said == origin + "/")
        && member_text(*value, "nonce") == nonce;
    return hello;
}

} // namespace

VK_FUZZ_TARGET(bridge_messages)
{
    auto& running = running_bridge();
    auto& bridge = *running.bridge;
    auto nonce = bridge.prepare_pairing(std::string(session));
    VK_FUZZ_CHECK(nonce);
    std::vector<bridge::PendingCommand> waiters;
    for (auto const id : command_ids) {
        auto pending = bridge.expect_result(std::string(id));
        VK_FUZZ_CHECK(pending);
        waiters.push_back(std::move(*pending));
    }
    auto const input = fuzz::as_text(data, size);
    auto const hello_end = input.find('\n');
    std::string const sent = with_nonce(input.substr(0, hello_end), nonce->expose())
        + std::string(hello_end == std::string_view::npos ? std::string_view() : input.substr(hello_end));
    auto const output = fuzz::loopback_exchange(bridge.port(), sent);
    auto const hello = model_hello(sent, nonce->expose(), bridge.options().extension_id);

    // A nonce pairs once. A refused hello left it pending; the well-formed hello takes it, so
    // none is left over for the next input.
    json const well_formed { { "kind", "hello" }, { "nonce", nonce->expose() },
        { "origin", "chrome-extension://" + std::string(bridge.options().extension_id) + "/" } };
    auto const again = fuzz::loopback_exchange(
        bridge.port(), hello.pairs ? std::string(hello.line) + "\n" : core::to_text(well_formed) + "\n");
    json const pair { { "kind", "pair" }, { "mediaEnabled", false }, { "sessionId", session } };
    VK_FUZZ_CHECK(again == (hello.pairs ? std::string() : core::to_text(pair) + "\n"));

    if (!hello.pairs) {
        VK_FUZZ_CHECK(output.empty());
        for (auto& waiter : waiters)
            VK_FUZZ_CHECK(!asio::co_spawn(running.io, waiter.wait(std::chrono::milliseconds(0)), asio::use_future).get());
        return 0;
    }
    auto const model = model_lines(hello.after);
    std::multiset<std::string> requests;
    std::map<std::string, json> results;
    for (auto const& message : model.messages) {
        if (!message.is_object() || member_text(message, "sessionId") != session)
            continue;
        auto const kind = member_text(message, "kind");
        if (kind == "mediaRequest") {
            auto const id = message.find("requestId");
            requests.insert(core::to_text(id == message.end() ? json(nullptr) : *id));
        }
        auto const command = message.find("commandId");
        if (kind == "result" && command != message.end() && command->is_string())
            results.try_emplace(command->get<std::string>(), message);
    }

    std::string_view rest = output;
    VK_FUZZ_CHECK(rest.ends_with('\n'));
    std::vector<json> lines;
    while (!rest.empty()) {
        auto const feed = rest.find('\n');
        auto line = core::parse_json(rest.substr(0, feed), 1 << 20);
        VK_FUZZ_CHECK(line && line->is_object());
        lines.push_back(std::move(*line));
        rest.remove_prefix(feed + 1);
    }
    VK_FUZZ_CHECK(!lines.empty());
    VK_FUZZ_CHECK(lines[0] == pair);
    std::multiset<std::string> answered;
    for (std::size_t at = 1; at < lines.size(); ++at) {
        auto const& line = lines[at];
        VK_FUZZ_CHECK(line.size() == 4 && member_text(line, "kind") == "mediaResponse" && line["ok"] == false);
        auto const error = member_text(line, "error");
        VK_FUZZ_CHECK(error == "请从已登录的 VellumKite 客户端重新打开浏览器" || error == "素材请求繁忙，请重试");
        answered.insert(core::to_text(line["requestId"]));
    }
    VK_FUZZ_CHECK(std::includes(requests.begin(), requests.end(), answered.begin(), answered.end()));
    if (model.clean)
        VK_FUZZ_CHECK(answered == requests);

    for (std::size_t at = 0; at < waiters.size(); ++at) {
        auto received
            = asio::co_spawn(running.io, waiters[at].wait(std::chrono::milliseconds(0)), asio::use_future).get();
        auto const expected = results.find(std::string(command_ids[at]));
        if (expected == results.end()) {
            VK_FUZZ_CHECK(!received);
            continue;
        }
        VK_FUZZ_CHECK(received && *received == expected->second);
    }
    return 0;
}
