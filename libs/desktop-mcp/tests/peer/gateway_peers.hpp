#pragma once

// The two sides around a running agent gateway for tests with real clients: a web UI answering the
// relayed calls on a thread of its own, and one request sent by curl.

#include "agent_gateway_fixture.hpp"

#include <vk/core/process.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vk::mcp::test {

// The web UI's side of the relay: pulls every record with mcp_next_request and completes it with
// what `answer` gives for it, as the UI would after carrying the call out.
class ScriptedWebUi {
public:
    using Answer = std::function<core::ordered_json(core::ordered_json const& record)>;

    ScriptedWebUi(Gateway& gateway, Answer answer)
        : m_gateway(gateway)
        , m_answer(std::move(answer))
        , m_thread([this] { run(); })
    {
    }
    ~ScriptedWebUi()
    {
        m_stop = true;
        m_thread.join();
    }
    ScriptedWebUi(ScriptedWebUi const&) = delete;
    ScriptedWebUi& operator=(ScriptedWebUi const&) = delete;

    // Every record pulled so far, in order.
    std::vector<core::ordered_json> records()
    {
        std::lock_guard lock(m_mutex);
        return m_records;
    }

private:
    void run()
    {
        while (!m_stop) {
            auto record = expect_value(m_gateway.backend.run(mcp_next_request(m_gateway.slot)));
            if (record.is_null())
                continue;
            {
                std::lock_guard lock(m_mutex);
                m_records.push_back(record);
            }
            expect_value(m_gateway.backend.run(
                mcp_complete(m_gateway.slot, record["requestId"].get<std::string>(), m_answer(record))));
        }
    }

    Gateway& m_gateway;
    Answer m_answer;
    std::atomic<bool> m_stop { false };
    std::mutex m_mutex;
    std::vector<core::ordered_json> m_records;
    std::thread m_thread;
};

struct CurlReply {
    int status = 0;
    std::string head;
    std::string body;

    // Header names are case-insensitive; the value is read from the head as sent.
    [[nodiscard]] std::string header(std::string const& name) const
    {
        auto lowered = head;
        std::ranges::transform(lowered, lowered.begin(), [](unsigned char c) { return std::tolower(c); });
        auto const at = lowered.find("\r\n" + name + ": ");
        if (at == std::string::npos)
            return {};
        auto const start = at + name.size() + 4;
        return head.substr(start, head.find("\r\n", start) - start);
    }
};

// One request by curl to the gateway's `path` ("/mcp", "/api/v1/accounts"), with `arguments`
// (headers, method, body) as curl takes them.
inline CurlReply send_by_curl(Gateway const& gateway, std::string const& path, std::vector<std::string> arguments)
{
    core::ProcessOptions options;
    options.program = "/usr/bin/curl";
    options.arguments = { "--silent", "--show-error", "--max-time", "30", "--include", "--noproxy", "*" };
    for (auto& argument : arguments)
        options.arguments.push_back(std::move(argument));
    options.arguments.push_back("http://" + gateway.host() + path);
    auto output = core::run_program(std::move(options), 1024 * 1024, std::chrono::seconds(60));
    if (!output || !output->status.success()) {
        ADD_FAILURE() << (output ? output->standard_error : output.error().message);
        return {};
    }
    auto const& text = output->standard_output;
    CurlReply reply;
    reply.status = std::stoi(text.substr(text.find(' ') + 1, 3));
    auto const end = text.find("\r\n\r\n");
    reply.head = text.substr(0, end);
    reply.body = end == std::string::npos ? std::string() : text.substr(end + 4);
    return reply;
}

} // namespace vk::mcp::test
