// Round-trip latency of one agent call through the relay: the call is entered, a scripted web UI
// pulls it with mcp_next_request and completes it at once with mcp_complete, and the outcome comes
// back. Prints p50 and p99 over a fixed number of calls on a backend of two threads.

#include <vk/mcp/commands.hpp>
#include <vk/mcp/relay.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

using namespace vk;
using namespace vk::mcp;
using Clock = std::chrono::steady_clock;

namespace {

// The web UI: pulls and completes every record until told to stop.
asio::awaitable<void> scripted_ui(McpServiceSlot const& slot, std::atomic<bool>& stop)
{
    while (!stop) {
        auto record = co_await mcp_next_request(slot);
        if (!record || record->is_null())
            continue;
        core::ordered_json outcome = { { "state", "finished" }, { "output", (*record)["arguments"] } };
        (void)co_await mcp_complete(slot, (*record)["requestId"].get<std::string>(), std::move(outcome));
    }
}

asio::awaitable<std::vector<double>> run_calls(std::shared_ptr<GatewayState> state, int count)
{
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        auto const start = Clock::now();
        // Named first: g++ 12 cannot hold a string literal's array inside a co_await expression.
        std::string token = "bench-token";
        std::string tool = "list_accounts";
        core::ordered_json arguments = { { "page", i } };
        auto outcome = co_await dispatch_tool_call(state, std::move(token), std::move(tool), std::move(arguments));
        auto const elapsed = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        if (!outcome.is_object() || outcome["state"] != core::ordered_json("finished")) {
            std::fprintf(stderr, "call %d did not finish\n", i);
            co_return std::vector<double> {};
        }
        micros.push_back(elapsed);
    }
    co_return micros;
}

} // namespace

int main()
{
    asio::io_context context;
    auto work = asio::make_work_guard(context);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&] { context.run(); });

    Config config;
    config.links["codex"] = Link { core::Secret("bench-token"), Identity { "user", "org" }, std::nullopt };
    RelayTimings timings;
    timings.pull_wait = std::chrono::milliseconds(200); // so the UI notices the stop soon
    auto state = std::make_shared<GatewayState>(context.get_executor(), "/nonexistent/mcp-connections.json",
                                                std::move(config), timings, MonotonicClock {}, WallClock {});
    McpServiceSlot slot = state;
    asio::co_spawn(context, mcp_heartbeat(slot, Identity { "user", "org" }), asio::use_future).get();

    std::atomic<bool> stop { false };
    auto ui = asio::co_spawn(context, scripted_ui(slot, stop), asio::use_future);
    (void)asio::co_spawn(context, run_calls(state, 200), asio::use_future).get(); // warm-up
    auto micros = asio::co_spawn(context, run_calls(state, 5000), asio::use_future).get();
    stop = true;
    ui.get();

    if (micros.empty())
        return 1;
    std::sort(micros.begin(), micros.end());
    auto const at = [&](double q) { return micros[static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1))]; };
    std::printf("mcp relay round trip over %zu calls: p50 %.1f us, p99 %.1f us, max %.1f us\n", micros.size(), at(0.50),
                at(0.99), micros.back());

    slot = std::string();
    state.reset();
    work.reset();
    context.stop();
    for (auto& thread : threads)
        thread.join();
    return 0;
}
