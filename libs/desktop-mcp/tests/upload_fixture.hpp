#pragma once

// A gateway on a real runtime with alice signed in and one link, where a test dispatches an
// agent's `upload_media` call, pulls it as the web UI would and then runs the upload command.

#include <vk/mcp/commands.hpp>
#include <vk/mcp/relay.hpp>
#include <vk/mcp/upload.hpp>
#include <vk/test/loopback.hpp>
#include <vk/test/temp_dir.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <string>

namespace vk::mcp::test {

inline Identity const uploader { "user-a", "org-1" };

class UploadTest : public vk::test::LoopbackTest {
protected:
    UploadTest()
    {
        Config config;
        config.links["codex"] = Link { core::Secret("tok-a"), uploader, std::nullopt };
        state = std::make_shared<GatewayState>(executor(), folder / "mcp-connections.json", std::move(config),
            RelayTimings {}, MonotonicClock {}, WallClock {});
        slot = state;
        EXPECT_TRUE(run(mcp_heartbeat(slot, uploader)));
    }
    ~UploadTest() override
    {
        // Signing out ends every waiting call, so no coroutine outlives the state.
        (void)run(mcp_heartbeat(slot, std::nullopt));
        for (auto& call : calls)
            call.wait();
    }

    // Dispatches `tool` with {"filePath": path} and returns the request id the web UI pulled.
    // One agent operation runs at a time: the previous call is answered first.
    std::string pull_call(std::string const& path, std::string tool = "upload_media")
    {
        finish_call();
        calls.push_back(asio::co_spawn(executor(),
            dispatch_tool_call(state, "tok-a", std::move(tool), core::ordered_json { { "filePath", path } }),
            asio::use_future));
        for (int attempt = 0; attempt < 50; ++attempt) {
            auto record = run(mcp_next_request(slot));
            if (record && !record->is_null())
                return current = (*record)["requestId"].get<std::string>();
        }
        ADD_FAILURE() << "the call never reached the web UI";
        return {};
    }

    void finish_call()
    {
        if (current.empty())
            return;
        (void)run(mcp_complete(slot, current, core::ordered_json { { "state", "finished" } }));
        calls.back().wait();
        current.clear();
    }

    CommandReply upload(
        std::string const& id, std::string const& path, std::string const& base, UploadTimings timings = {})
    {
        return run(upload_local_media(*state, runtime(), id, path, base, "platform-token", timings));
    }

    // Dispatches an upload call for `path` and uploads it at once.
    CommandReply upload_path(std::string const& path, std::string const& base = "ftp://unused/")
    {
        return upload(pull_call(path), path, base);
    }

    // A file of `size` bytes whose first bytes are `head` (the rest a hole: sizes cost no disk).
    std::string make_file(std::string const& name, std::string_view head, std::uint64_t size)
    {
        auto const path = (folder / name).string();
        int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
        EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
        ::close(fd);
        return path;
    }

    vk::test::TempDir folder { "vk-upload" };
    std::shared_ptr<GatewayState> state;
    McpServiceSlot slot;
    std::vector<std::future<core::ordered_json>> calls;
    std::string current; // the request id of the call in progress
};

inline std::string const png_head { "\x89PNG\r\n\x1A\n", 8 };
inline std::string const jpeg_head { "\xFF\xD8\xFF\xE0", 4 };
inline std::string const mp4_head { "\0\0\0\x18"
                                    "ftypisom",
    12 };

} // namespace vk::mcp::test
