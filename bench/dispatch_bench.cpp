// How long a large command call holds the thread that delivers the page's calls (the GTK thread
// in the program): the dispatch of a 16 MiB task call, and the wait of a `health` call made right
// after it, against parsing that body on the delivering thread (where it used to be parsed before
// the name was matched). Best of five runs each.

#include "commands/signatures.hpp"
#include "dispatch/dispatcher.hpp"

#include <vk/core/json.hpp>

#include <boost/asio.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vk::desktop;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

asio::awaitable<std::uint64_t> measure(vk::core::json result)
{
    co_return result.is_string() ? result.get_ref<std::string const&>().size() : 0;
}

} // namespace

int main()
{
    std::string const body = R"({"result":")" + std::string(16 * 1024 * 1024 - 64, 'x') + R"("})";

    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&io] { io.run(); });

    auto table = std::make_shared<CommandTable>();
    table->add(sync_command("health", [] { return std::string("ok"); }));
    table->add(task_command("mcp_complete", &measure, std::tuple { param::any_value("result") }));
    Dispatcher dispatcher(table, io.get_executor());

    double best_dispatch = 1e9, best_health = 1e9, best_parse = 1e9;
    for (int run = 0; run < 5; ++run) {
        std::promise<Reply> big;
        auto big_reply = big.get_future();
        Invocation call;
        call.command = "mcp_complete";
        call.arguments = UnparsedJson { body };
        call.reply = ReplyHandle([&big](Reply reply) { big.set_value(std::move(reply)); });

        auto const start = Clock::now();
        dispatcher.handle(std::move(call));
        auto const dispatched = Clock::now();
        std::promise<Reply> small;
        Invocation health;
        health.command = "health";
        health.reply = ReplyHandle([&small](Reply reply) { small.set_value(std::move(reply)); });
        dispatcher.handle(std::move(health));
        small.get_future().wait();
        auto const answered = Clock::now();
        big_reply.wait();

        auto const parse_start = Clock::now();
        auto parsed = vk::core::parse_json(body, body.size() + 1);
        auto const parse_end = Clock::now();
        if (!parsed)
            return 1;

        best_dispatch = std::min(best_dispatch, ms(dispatched - start));
        best_health = std::min(best_health, ms(answered - start));
        best_parse = std::min(best_parse, ms(parse_end - parse_start));
    }
    work.reset();
    for (auto& thread : threads)
        thread.join();

    std::printf("16 MiB task call: dispatch returns after %.3f ms; a health call made next is answered after %.3f ms\n",
        best_dispatch, best_health);
    std::printf("parsing the body on the delivering thread (the old path): %.1f ms\n", best_parse);
    std::printf("ratio (health wait / old parse): %.4f\n", best_health / best_parse);
    return 0;
}
