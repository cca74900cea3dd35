// Request rate of "/mcp" for initialize and tools/list over keep-alive HTTP, measured with wrk,
// against the same calls served by a reference MCP server built on the official TypeScript SDK
// (bench/mcp_reference_server.mjs, same catalogue). Our gateway runs on one io thread, like the
// single-threaded Node reference. Each round measures both calls on both servers, the order
// changing from round to round; prints the medians of the per-round ratios: ours against the
// reference for each call, and our tools/list against our own initialize.
//   mcp_endpoint_bench [--seconds N] [--connections N] [--rounds N]

#include "paired.hpp"

#include <vk/core/process.hpp>
#include <vk/mcp/agent_routes.hpp>
#include <vk/mcp/commands.hpp>
#include <vk/mcp/server.hpp>
#include <vk/mcp/tool_catalogue.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace vk;
using namespace vk::mcp;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Both sides of the exchange use this one value: the gateway's link is configured with it, and the
// curl check and the wrk scripts send it as the bearer token.
constexpr char const* token = "bench-token";

// The same body goes to both servers, first through curl as a check and then through wrk as load.
struct Call {
    char const* name;
    char const* body;
    char const* expect; // a text every correct reply holds
};

// The order matters: an index here also selects the script and the rates of that call, and main
// takes 0 as initialize and 1 as tools/list for the ratio between the two.
Call const calls[] = {
    { "initialize",
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
        R"("capabilities":{},"clientInfo":{"name":"bench","version":"1.0.0"}}})",
        "\"protocolVersion\":\"2025-06-18\"" },
    { "tools/list", R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", "\"name\":\"upload_media\"" },
};

// Turns a JSON body into a Lua string literal: {"id":2} becomes "{\"id\":2}". Line breaks are not
// escaped, so the text must hold none, since a Lua quoted string cannot span lines.
std::string lua_quoted(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

fs::path write_script(fs::path const& folder, Call const& call)
{
    // The name is compared as a string_view because == on two char pointers would compare
    // addresses. "tools/list" is shortened to "list" since its slash would name a subfolder that
    // does not exist.
    auto const path
        = folder / (std::string(call.name == std::string_view("initialize") ? "initialize" : "list") + ".lua");
    // The temporary stream closes at the end of this statement, so the script is completely
    // written before its path is returned.
    std::ofstream(path) << "wrk.method = \"POST\"\n"
                        << "wrk.body = " << lua_quoted(call.body) << "\n"
                        << "wrk.headers[\"Content-Type\"] = \"application/json\"\n"
                        << "wrk.headers[\"Accept\"] = \"application/json, text/event-stream\"\n"
                        << "wrk.headers[\"MCP-Protocol-Version\"] = \"2025-06-18\"\n"
                        << "wrk.headers[\"Authorization\"] = \"Bearer " << token << "\"\n";
    return path;
}

// Gives the program's standard output only when it ran and exited with success; otherwise prints
// the reason and gives nullopt, so callers need only one test.
std::optional<std::string> run(fs::path program, std::vector<std::string> arguments, std::chrono::seconds limit)
{
    core::ProcessOptions options;
    options.program = std::move(program);
    options.arguments = std::move(arguments);
    auto output = core::run_program(std::move(options), 1 << 20, limit);
    if (!output || !output->status.success()) {
        std::fprintf(stderr, "%s failed: %s\n", options.program.c_str(),
            output ? output->standard_error.c_str() : output.error().message.c_str());
        return std::nullopt;
    }
    return output->standard_output;
}

// One correct reply first: a rate of refusals would mean nothing.
bool answers_correctly(std::uint16_t port, Call const& call)
{
    // curl gives up after 10 s, well inside the 20 s limit on the process. The "*" for --noproxy
    // keeps a proxy set in the environment from taking the loopback request.
    auto reply = run("/usr/bin/curl",
        { "--silent", "--max-time", "10", "--noproxy", "*", "-H", "Content-Type: application/json", "-H",
            "Accept: application/json, text/event-stream", "-H", "MCP-Protocol-Version: 2025-06-18", "-H",
            std::string("Authorization: Bearer ") + token, "--data-binary", call.body,
            "http://127.0.0.1:" + std::to_string(port) + "/mcp" },
        20s);
    // Without --fail, curl exits with success even on an HTTP error status, so the expected text
    // is what tells a real answer from a refusal.
    if (!reply || reply->find(call.expect) == std::string::npos) {
        std::fprintf(
            stderr, "%s on port %u: unexpected reply %.200s\n", call.name, port, reply ? reply->c_str() : "(none)");
        return false;
    }
    return true;
}

// The median latency stays as the text wrk printed, unit included, because it is only shown and
// never calculated with.
struct Rate {
    double per_second = 0;
    std::string p50;
};

// The process limit leaves 30 s beyond the measuring time for wrk to start and report. With -t2,
// wrk refuses fewer than two connections, so a smaller --connections value ends in nullopt.
std::optional<Rate> measure(std::uint16_t port, fs::path const& script, int seconds, int connections)
{
    auto output = run("/usr/bin/wrk",
        { "-t2", "-c" + std::to_string(connections), "-d" + std::to_string(seconds) + "s", "--latency", "-s",
            script.string(), "http://127.0.0.1:" + std::to_string(port) + "/mcp" },
        std::chrono::seconds(seconds + 30));
    if (!output)
        return std::nullopt;
    // wrk still exits with success after failed requests and prints these lines only when there
    // were some, so the output has to be searched. One failure discards the measurement.
    if (output->find("Non-2xx or 3xx responses") != std::string::npos
        || output->find("Socket errors") != std::string::npos) {
        std::fprintf(stderr, "wrk saw failures:\n%s\n", output->c_str());
        return std::nullopt;
    }
    Rate rate;
    auto const at = output->find("Requests/sec:");
    if (at == std::string::npos)
        return std::nullopt;
    // 13 is the length of "Requests/sec:"; strtod skips the blanks that follow and stops after the
    // number.
    rate.per_second = std::strtod(output->c_str() + at + 13, nullptr);
    if (auto const p50 = output->find(" 50% "); p50 != std::string::npos) {
        // The search starts after the 5 characters of " 50% " and skips the padding, so a line
        // ending in "50%    1.20ms" yields "1.20ms".
        auto const begin = output->find_first_not_of(' ', p50 + 5);
        rate.p50 = output->substr(begin, output->find('\n', begin) - begin);
    }
    return rate;
}

} // namespace

int main(int argc, char** argv)
{
    int seconds = 5;
    int connections = 8;
    int rounds = 3;
    // Arguments are read as pairs of flag and value. An unknown flag is skipped together with its
    // value, and a last flag without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view const flag = argv[i];
        if (flag == "--seconds")
            seconds = std::atoi(argv[i + 1]);
        else if (flag == "--connections")
            connections = std::atoi(argv[i + 1]);
        else if (flag == "--rounds")
            rounds = std::atoi(argv[i + 1]);
    }
    fs::path const source = VK_BENCH_SOURCE_DIR;
    fs::path const node_tools = source / "tests/support/node";
    if (!fs::exists(node_tools / "node_modules")) {
        std::fprintf(stderr, "the npm test tools are missing: run scripts/install-deps\n");
        return 1;
    }
    // mkdtemp replaces the six X in place, so it needs this writable string, which afterwards
    // holds the real folder name.
    std::string folder_template = (fs::temp_directory_path() / "vk-mcp-bench-XXXXXX").string();
    if (!::mkdtemp(folder_template.data()))
        return 1;
    fs::path const folder = folder_template;

    asio::io_context context;
    // Without the guard, run() could return as soon as the context had nothing to do, and later
    // coroutines would never be run.
    auto work = asio::make_work_guard(context);
    std::thread io([&] { context.run(); });

    Config config;
    Identity const identity { "user", "org" };
    config.links["codex"] = Link { core::Secret(token), identity, std::nullopt };
    auto const connections_file = folder / "mcp-connections.json";
    GatewayOptions options;
    options.handlers = agent_route_handlers();
    std::shared_ptr<GatewayState> state;
    // A failure to write the file or to start the gateway leaves state null, which is tested
    // together with the reference server's port further down.
    if (!write_connection_file(config, connections_file)) {
        std::fprintf(stderr, "cannot write the connection file\n");
    } else if (auto started = start_gateway_server(context.get_executor(), connections_file, options)) {
        state = *started;
    }
    // The heartbeat runs on the io thread while main blocks on the future, so the renewal is over
    // before a measurement begins. It captures the slot by reference and must not be called after
    // the slot is cleared.
    McpServiceSlot slot = state;
    // The identity stays fresh for 29 s; each measurement renews it first.
    auto const heartbeat
        = [&] { (void)asio::co_spawn(context, mcp_heartbeat(slot, identity), asio::use_future).get(); };

    // The reference server gets the gateway's own catalogue text, so both list the same tools. The
    // file is closed here, before the process that reads it is started.
    std::ofstream(folder / "catalogue.json") << tool_catalogue_text();
    core::ProcessOptions reference_options;
    reference_options.program = "/usr/bin/node";
    reference_options.arguments = { (source / "bench/mcp_reference_server.mjs").string(), node_tools.string(),
        (folder / "catalogue.json").string() };
    reference_options.standard_output = core::StdioMode::Pipe;
    reference_options.standard_error = core::StdioMode::Inherit;
    auto reference = core::spawn(reference_options);
    std::uint16_t reference_port = 0;
    if (reference) {
        auto out = reference->take_stdout();
        std::string line;
        char c = 0;
        // The reference server announces its port as the first line of its output. Reading single
        // bytes stops exactly at the line end; if the process ends without printing anything, the
        // line stays empty and the port stays 0.
        while (::read(out.get(), &c, 1) == 1 && c != '\n')
            line += c;
        reference_port = static_cast<std::uint16_t>(std::atoi(line.c_str()));
    }

    int status = 0;
    if (!state || reference_port == 0) {
        std::fprintf(stderr, "could not start both servers\n");
        status = 1;
    }
    std::vector<fs::path> scripts;
    for (auto const& call : calls) {
        if (status != 0)
            break;
        // Scripts are added in the order of the calls, so scripts[call] below belongs to
        // calls[call].
        scripts.push_back(write_script(folder, call));
        heartbeat();
        if (!answers_correctly(state->port(), call) || !answers_correctly(reference_port, call))
            status = 1;
    }
    constexpr std::size_t call_count = std::size(calls);
    std::array<bench::PairedRatio, call_count> versus_reference;
    bench::PairedRatio list_versus_initialize;
    std::array<std::string, call_count> our_p50, their_p50;
    for (int round = 0; round < rounds && status == 0; ++round) {
        std::array<double, call_count> ours {}, theirs {};
        // Four measurements a round, each starting the round in turn.
        for (std::size_t step = 0; step < 2 * call_count && status == 0; ++step) {
            // Turns 0 to 3 are our initialize, the reference's initialize, our tools/list and the
            // reference's tools/list. Round 0 runs them as 0, 1, 2, 3 and round 1 as 1, 2, 3, 0,
            // so drift within a round does not always hit the same one.
            auto const turn = (step + static_cast<std::size_t>(round)) % (2 * call_count);
            auto const call = turn / 2;
            bool const our_side = turn % 2 == 0;
            heartbeat();
            auto const rate = measure(our_side ? state->port() : reference_port, scripts[call], seconds, connections);
            if (!rate) {
                status = 1;
                break;
            }
            (our_side ? ours : theirs)[call] = rate->per_second;
            (our_side ? our_p50 : their_p50)[call] = rate->p50;
        }
        // Ratios are added only from a round with all four rates; a zero left by a failed
        // measurement must not enter them.
        if (status != 0)
            break;
        for (std::size_t call = 0; call < call_count; ++call)
            versus_reference[call].add(ours[call], theirs[call]);
        list_versus_initialize.add(ours[1], ours[0]);
    }
    if (status == 0) {
        for (std::size_t call = 0; call < call_count; ++call) {
            std::printf("%-10s gateway p50 %s, SDK reference p50 %s (last round)\n", calls[call].name,
                our_p50[call].c_str(), their_p50[call].c_str());
            versus_reference[call].print((std::string(calls[call].name) + " gateway vs SDK").c_str(), "req/s");
        }
        list_versus_initialize.print("tools/list vs initialize", "req/s");
    }

    // The Child's destructor kills what is left of the reference server and reaps it.
    if (reference)
        (void)reference->kill_group(SIGTERM);
    // Both references to the gateway held here are dropped while the context still exists. stop()
    // then makes run() return even if handlers are pending, and the join must come before the
    // context is destroyed.
    slot = std::string();
    state.reset();
    work.reset();
    context.stop();
    io.join();
    // With an error code, a failed removal does not throw, and the exit status still tells how the
    // benchmark went.
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return status;
}
