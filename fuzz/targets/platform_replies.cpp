// What the platform answers to the two requests the program sends it, from a loopback stand-in
// that records the request and answers with the input's status, framing and body:
// - an extension's "mediaRequest" (serve_media_request): the platform is asked with GET for
//   exactly the URL the request calls for, with the session's bearer token; the "mediaResponse"
//   keeps the request's "requestId" and is ok with the body's JSON as "data" exactly when the status
//   is 2xx and the whole body is JSON; otherwise it gives the text for the expired login (401), the
//   status, a body that was cut short or one that is not JSON;
// - an agent's `upload_media` (upload_local_media): the platform gets a POST to the base path's
//   "content-media" with the token and a multipart body holding the file's name, type and bytes; the
//   reply is the platform's JSON object when the status is 2xx and its "id" is a UUID; otherwise the
//   platform's "message" (non-2xx), or the texts for a failed upload, a missing id, a reply that is
//   not JSON or cut short.
// Input layout: byte 0: bit 0 picks the request (media or upload), bit 1 the media request ("list"
// or "access"), bits 2-3 the framing (Content-Length, chunked, until close, a Content-Length past
// the end); byte 1 picks the status; byte 2 the chunk size; the rest is the body.

#include "../fuzz_target.hpp"

#include "media/media_relay.hpp"

#include <vk/core/async_runtime.hpp>
#include <vk/core/json.hpp>
#include <vk/core/uuid.hpp>
#include <vk/mcp/commands.hpp>
#include <vk/mcp/upload.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <thread>

using namespace vk;
using core::json;
using namespace std::string_view_literals;

namespace {

constexpr std::array<int, 14> statuses { 200, 201, 202, 206, 299, 301, 400, 401, 403, 404, 409, 500, 503, 599 };
enum class Framing : std::uint8_t { Length, Chunked, Close, CutShort };

constexpr std::string_view token = "tok-platform";
constexpr std::string_view media_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
// A JPEG's first bytes are all the upload looks at.
constexpr std::string_view file_bytes = "\xFF\xD8\xFF\xE0 not really a picture \r\n--\x00\x01"sv;

struct Platform {
    fuzz::ScratchFolder folder { "vk-fuzz-platform-replies" };
    int listener = -1;
    std::uint16_t port = 0;
    std::filesystem::path file;

    Platform()
    {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        VK_FUZZ_CHECK(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
        VK_FUZZ_CHECK(::listen(listener, 4) == 0);
        // A request that never comes fails the run instead of hanging it.
        timeval limit { 20, 0 };
        ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        socklen_t length = sizeof address;
        VK_FUZZ_CHECK(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0);
        port = ntohs(address.sin_port);
        file = folder.path() / "picture 中.jpg";
        int const fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        VK_FUZZ_CHECK(fd >= 0);
        VK_FUZZ_CHECK(::write(fd, file_bytes.data(), file_bytes.size()) == static_cast<ssize_t>(file_bytes.size()));
        ::close(fd);
    }
    ~Platform() { ::close(listener); }
};

Platform& platform()
{
    static Platform instance;
    return instance;
}

struct Reply {
    int status = 200;
    Framing framing = Framing::Length;
    std::size_t chunk = 1;
    std::string_view body;
};

std::string reply_bytes(Reply const& reply)
{
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Whatever\r\nContent-Type: application/json\r\n";
    switch (reply.framing) {
    case Framing::Length:
        out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
        out += reply.body;
        break;
    case Framing::CutShort:
        out += "Content-Length: " + std::to_string(reply.body.size() + 1) + "\r\n\r\n";
        out += reply.body;
        break;
    case Framing::Close:
        out += "Connection: close\r\n\r\n";
        out += reply.body;
        break;
    case Framing::Chunked: {
        out += "Transfer-Encoding: chunked\r\n\r\n";
        char size[32];
        for (std::size_t at = 0; at < reply.body.size(); at += reply.chunk) {
            auto const piece = reply.body.substr(at, reply.chunk);
            std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
            out += size;
            out += piece;
            out += "\r\n";
        }
        out += "0\r\n\r\n";
        break;
    }
    }
    return out;
}

// One exchange on the stand-in: reads the request (head, then a Content-Length body), answers and
// closes. Answers "100 Continue" first when asked to.
std::string serve_one(int listener, std::string const& answer)
{
    int const fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    VK_FUZZ_CHECK(fd >= 0);
    timeval limit { 20, 0 };
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string request;
    char buffer[16384];
    std::size_t head_end = std::string::npos;
    std::size_t wanted = 0;
    for (;;) {
        if (head_end == std::string::npos && (head_end = request.find("\r\n\r\n")) != std::string::npos) {
            head_end += 4;
            auto head = request.substr(0, head_end);
            for (auto& c : head)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (auto const at = head.find("\r\ncontent-length: "); at != std::string::npos)
                wanted = std::stoul(head.substr(at + 18));
            if (head.find("\r\nexpect: 100-continue") != std::string::npos) {
                constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
                VK_FUZZ_CHECK(
                    ::send(fd, go_on.data(), go_on.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(go_on.size()));
            }
        }
        if (head_end != std::string::npos && request.size() >= head_end + wanted)
            break;
        auto const n = ::recv(fd, buffer, sizeof buffer, 0);
        VK_FUZZ_CHECK(n > 0);
        request.append(buffer, static_cast<std::size_t>(n));
    }
    (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) { }
    ::close(fd);
    return request;
}

std::string header_value(std::string_view request, std::string_view name)
{
    auto const at = request.find("\r\n" + std::string(name) + ": ");
    if (at == std::string_view::npos)
        return {};
    auto const start = at + name.size() + 4;
    return std::string(request.substr(start, request.find("\r\n", start) - start));
}

void check_media(bool list, Reply const& reply)
{
    auto const& stand_in = platform();
    auto const base = "http://127.0.0.1:" + std::to_string(stand_in.port) + "/api/";
    json request { { "kind", "mediaRequest" }, { "requestId", json { { "n", 1 } } } };
    std::string target = "/api/content-media";
    if (list) {
        request["operation"] = "list";
        request["search"] = "a b&c/中";
        request["mediaKind"] = "image";
        request["offset"] = 5;
        target += "?search=a+b%26c%2F%E4%B8%AD&kind=image&offset=5&limit=24";
    } else {
        request["operation"] = "access";
        request["mediaId"] = media_id;
        target += "/" + std::string(media_id);
    }

    std::string seen;
    std::thread server([&] { seen = serve_one(stand_in.listener, reply_bytes(reply)); });
    asio::io_context io;
    bridge::detail::MediaRequestContext context;
    context.timeout = std::chrono::seconds(20);
    bridge::MediaSession session { base, core::Secret(std::string(token)) };
    auto answer = asio::co_spawn(io, bridge::detail::serve_media_request(session, request, context), asio::use_future);
    io.run();
    server.join();
    auto const response = answer.get();

    VK_FUZZ_CHECK(seen.starts_with("GET " + target + " HTTP/1.1\r\n"));
    VK_FUZZ_CHECK(header_value(seen, "Authorization") == "Bearer " + std::string(token));
    VK_FUZZ_CHECK(response["kind"] == "mediaResponse" && response["requestId"] == request["requestId"]);
    auto const failed = [&](std::string const& text) {
        VK_FUZZ_CHECK(response.size() == 4 && response["ok"] == false && response["error"] == text);
    };
    if (reply.status < 200 || reply.status > 299) {
        failed(reply.status == 401 ? "平台登录已过期，请回到 VellumKite 登录并重新打开浏览器"
                                   : "无法访问当前团队素材（" + std::to_string(reply.status) + "）");
        return;
    }
    if (reply.framing == Framing::CutShort) {
        failed("素材响应读取失败");
        return;
    }
    auto const data = core::parse_json(reply.body, bridge::detail::max_media_body);
    if (!data) {
        failed("素材响应无效");
        return;
    }
    VK_FUZZ_CHECK(response.size() == 4 && response["ok"] == true && response["data"] == *data);
}

struct Uploader {
    core::Runtime runtime { 1, 1 };
    std::shared_ptr<mcp::GatewayState> state;
    mcp::Identity const identity { "user-a", "org-1" };

    Uploader()
    {
        // The TLS library frees a thread's state when the thread ends, but no longer once its
        // own clean-up at exit has run: initialised first, that clean-up runs after this object
        // has joined its threads.
        curl_global_init(CURL_GLOBAL_DEFAULT);
        mcp::Config config;
        config.links["codex"] = mcp::Link { core::Secret(std::string("tok-a")), identity, std::nullopt };
        state = std::make_shared<mcp::GatewayState>(runtime.executor(), platform().folder.path() / "connections.json",
            std::move(config), mcp::RelayTimings {}, mcp::MonotonicClock {}, mcp::WallClock {});
    }
    ~Uploader()
    {
        state->drop_all_pending();
        runtime.stop();
        runtime.join();
    }
};

Uploader& uploader()
{
    static Uploader instance;
    return instance;
}

void check_upload(Reply const& reply)
{
    auto const& stand_in = platform();
    auto& up = uploader();
    // Signed in afresh each time: a heartbeat older than its freshness would end the call.
    mcp::McpServiceSlot const slot = up.state;
    VK_FUZZ_CHECK(asio::co_spawn(up.runtime.executor(), mcp::mcp_heartbeat(slot, up.identity), asio::use_future).get());
    // The agent's call that names the file, as the relay leaves it while the web UI works on it.
    auto [sender, receiver] = core::make_one_shot<core::ordered_json>();
    std::string const request_id = "call-1";
    {
        std::lock_guard lock(up.state->pendingLock);
        up.state->pending.insert_or_assign(request_id,
            mcp::PendingRequest { core::Secret(std::string("tok-a")), up.identity,
                std::chrono::steady_clock::now() + std::chrono::hours(1), std::move(sender), "upload_media",
                stand_in.file.string() });
    }
    std::string seen;
    std::thread server([&] { seen = serve_one(stand_in.listener, reply_bytes(reply)); });
    auto const base = "http://127.0.0.1:" + std::to_string(stand_in.port) + "/api//";
    mcp::UploadTimings timings;
    timings.request_limit = std::chrono::seconds(20);
    auto outcome = asio::co_spawn(up.runtime.executor(),
        mcp::upload_local_media(
            *up.state, up.runtime, request_id, stand_in.file.string(), base, std::string(token), timings),
        asio::use_future)
                       .get();
    server.join();
    up.state->drop_all_pending();

    VK_FUZZ_CHECK(seen.starts_with("POST /api/content-media HTTP/1.1\r\n"));
    VK_FUZZ_CHECK(header_value(seen, "Authorization") == "Bearer " + std::string(token));
    VK_FUZZ_CHECK(header_value(seen, "Content-Type").starts_with("multipart/form-data; boundary="));
    auto const body = std::string_view(seen).substr(seen.find("\r\n\r\n") + 4);
    VK_FUZZ_CHECK(body.find("name=\"file\"; filename=\"picture 中.jpg\"\r\nContent-Type: image/jpeg\r\n\r\n"
                      + std::string(file_bytes) + "\r\n")
        != std::string_view::npos);

    auto const refused = [&](std::string_view text) { VK_FUZZ_CHECK(!outcome && outcome.error() == text); };
    if (reply.framing == Framing::CutShort) {
        refused("上传响应无效，结果未知，请勿自动重复上传");
        return;
    }
    auto const parsed = core::parse_ordered_json(reply.body, 1 << 20);
    if (!parsed) {
        refused("上传响应无效，结果未知，请勿自动重复上传");
        return;
    }
    json const plain(*parsed);
    if (reply.status < 200 || reply.status > 299) {
        auto const message = plain.is_object() ? plain.find("message") : plain.end();
        if (plain.is_object() && message != plain.end() && message->is_string())
            refused(message->get_ref<std::string const&>());
        else
            refused("媒体上传失败");
        return;
    }
    auto const id = plain.is_object() ? plain.find("id") : plain.end();
    if (!plain.is_object() || id == plain.end() || !id->is_string()
        || !core::is_uuid(id->get_ref<std::string const&>())) {
        refused("上传响应缺少有效媒体 ID");
        return;
    }
    VK_FUZZ_CHECK(outcome && *outcome == *parsed);
}

} // namespace

VK_FUZZ_TARGET(platform_replies)
{
    if (size < 3)
        return 0;
    Reply reply;
    reply.status = statuses[data[1] % statuses.size()];
    reply.framing = static_cast<Framing>((data[0] >> 2) & 3);
    reply.chunk = std::size_t { data[2] } + 1;
    reply.body = fuzz::as_text(data + 3, size - 3);
    if ((data[0] & 1) == 0)
        check_media((data[0] & 2) != 0, reply);
    else
        check_upload(reply);
    return 0;
}
