/*
 * Uploads one local picture or video to the content service for a pending gateway request. The
 * request is first checked to be active and to name this very path; then the file is opened,
 * measured and sniffed on the blocking pool, and a form POST is built that streams from the same
 * descriptor. The transfer runs on the blocking pool while the coroutine polls whether the request
 * is still active, and stops the transfer once it is not. Results and refusals both travel in
 * CommandReply, and several refusals after sending has begun warn that the outcome is unknown.
 */
#include <vk/mcp/upload.hpp>

#include <vk/core/async_one_shot.hpp>
#include <vk/core/async_timeout.hpp>
#include <vk/core/files.hpp>
#include <vk/core/http_client.hpp>
#include <vk/core/url.hpp>
#include <vk/core/utf8.hpp>
#include <vk/core/uuid.hpp>
#include <vk/mcp/relay.hpp>

#include <boost/asio/post.hpp>

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <stop_token>
#include <sys/stat.h>
#include <unistd.h>

#include "refusal.hpp"

namespace vk::mcp {

namespace texts {
inline constexpr std::string_view upload_inactive = "连接已撤销或登录状态已变化";
inline constexpr std::string_view upload_not_for_this_file = "该请求不是针对此文件的上传请求";
inline constexpr std::string_view upload_not_absolute = "请提供 VellumKite 所在电脑上的文件绝对路径";
// The 200 here and the sizes in the texts below are written out by hand, while the checks compare
// with upload_limits, so both have to change together.
inline constexpr std::string_view upload_bad_name = "文件名无效或超过 200 字";
inline constexpr std::string_view upload_cannot_read = "无法读取上传文件";
inline constexpr std::string_view upload_not_regular = "仅支持普通图片或视频文件，不支持目录和符号链接";
inline constexpr std::string_view upload_cannot_open = "无法打开上传文件";
inline constexpr std::string_view upload_cannot_stat = "无法读取上传文件信息";
inline constexpr std::string_view upload_bad_size = "文件必须非空且不超过 100 MiB";
inline constexpr std::string_view upload_cannot_read_head = "无法读取文件头";
inline constexpr std::string_view upload_unsupported = "仅支持 JPEG、PNG、GIF、WebP、MP4、MOV 和 WebM 图片或视频";
inline constexpr std::string_view upload_image_too_large = "单张图片不能超过 20 MiB";
inline constexpr std::string_view upload_bad_base_url = "内容服务地址无效";
inline constexpr std::string_view upload_no_client = "无法建立上传连接";
inline constexpr std::string_view upload_bad_media_type = "媒体类型无效";
inline constexpr std::string_view upload_stopped
    = "上传已停止：连接已撤销、登录状态已变化或请求已超时；结果可能未知，请勿自动重复上传";
inline constexpr std::string_view upload_interrupted = "上传中断或超时，结果未知，请先检查内容库，勿自动重复上传";
inline constexpr std::string_view upload_bad_reply = "上传响应无效，结果未知，请勿自动重复上传";
inline constexpr std::string_view upload_failed = "媒体上传失败";
inline constexpr std::string_view upload_missing_id = "上传响应缺少有效媒体 ID";
} // namespace texts

namespace {

using detail::Refusal;
using detail::refuse;

// A head too short to hold the pattern is a mismatch and not an error: "ftyp" at offset 4 needs at
// least 8 bytes. The length test has to come before memcmp, which would otherwise read past the
// span.
bool bytes_at(std::span<std::uint8_t const> head, std::size_t offset, std::string_view expected)
{
    if (head.size() < offset + expected.size())
        return false;
    return std::memcmp(head.data() + offset, expected.data(), expected.size()) == 0;
}

// Counts the bytes that do not continue a character, which is right only for valid UTF-8, so the
// caller tests validity first. "é.png" is 6 bytes and counts as 5.
std::size_t count_scalars(std::string_view utf8)
{
    std::size_t count = 0;
    for (unsigned char const c : utf8)
        count += (c & 0xC0) != 0x80 ? 1 : 0;
    return count;
}

// The last component of an absolute path; nothing for a bare root or a path ending in "/", "."
// or "..", which name no file of their own.
std::optional<std::string> file_name_of(std::string_view path)
{
    auto const slash = path.rfind('/');
    // For "/a/b.png" the last slash is at 2 and the name starts at 3; for "/a/" nothing follows
    // the slash and the name is empty.
    auto const name = path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..")
        return std::nullopt;
    return std::string(name);
}

struct MediaFile {
    // Shared so that the body source can keep the descriptor open for the transfer, even after
    // this struct is gone.
    std::shared_ptr<core::UniqueFd> fd;
    std::uint64_t size = 0;
    MediaType type;
};

// The file checks that touch the disk; run on the blocking pool. A FIFO or device never blocks
// the open (O_NONBLOCK), and the opened descriptor is checked again, so a file swapped for a link
// or a folder after the first look is still refused.
std::expected<MediaFile, std::string> open_media_file(std::string const& path)
{
    struct stat seen { };
    // lstat looks at the link itself, so a symbolic link is not a regular file here and gets the
    // text that names links.
    if (::lstat(path.c_str(), &seen) != 0)
        return refuse(texts::upload_cannot_read);
    if (!S_ISREG(seen.st_mode))
        return refuse(texts::upload_not_regular);

    // O_NOFOLLOW covers only the last component of the path; links among the folders before it are
    // still followed.
    auto fd = std::make_shared<core::UniqueFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!*fd)
        return refuse(texts::upload_cannot_open);
    struct stat opened { };
    if (::fstat(fd->get(), &opened) != 0)
        return refuse(texts::upload_cannot_stat);
    // The test for less than 1 comes before the cast, since a negative size turned unsigned would
    // become a huge number.
    if (!S_ISREG(opened.st_mode) || opened.st_size < 1
        || static_cast<std::uint64_t>(opened.st_size) > upload_limits::any_file_bytes)
        return refuse(texts::upload_bad_size);
    auto const size = static_cast<std::uint64_t>(opened.st_size);

    std::array<std::uint8_t, upload_limits::sniffed_bytes> head {};
    // A file shorter than the head buffer is read only to its own end, so 10 bytes on disk ask for
    // 10 bytes and no more.
    std::size_t const wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size, head.size()));
    std::size_t got = 0;
    while (got < wanted) {
        ssize_t const n = ::pread(fd->get(), head.data() + got, wanted - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        // A zero before the wanted count means that the file shrank after fstat, and is refused
        // like a read error.
        if (n <= 0)
            return refuse(texts::upload_cannot_read_head);
        got += static_cast<std::size_t>(n);
    }
    // Only the bytes actually read are passed on, which keeps the zero padding of a short head out
    // of the comparison.
    auto const type = sniff_media_type(std::span(head.data(), got));
    if (!type)
        return refuse(texts::upload_unsupported);
    // The tighter image limit can be applied only once the kind is known. A PNG of 30 MiB passes
    // the general size check and is refused here, while an MP4 of that size goes on.
    if (type->kind == MediaKind::Image && size > upload_limits::image_bytes)
        return refuse(texts::upload_image_too_large);
    // file_source reads from the descriptor's own offset, so it has to stand at the start,
    // although pread does not move it.
    if (::lseek(fd->get(), 0, SEEK_SET) != 0)
        return refuse(texts::upload_cannot_read);
    return MediaFile { std::move(fd), size, *type };
}

// "<scheme>://<host>[:port]<base path without trailing slashes>/content-media".
std::expected<std::string, std::string> upload_url(std::string_view api_base_url)
{
    auto const url = core::parse_url(api_base_url);
    // Only the origin and the path are carried into the result, so a base address with a query, a
    // fragment or credentials is refused instead of losing them silently.
    if (!url || (url->scheme() != "http" && url->scheme() != "https") || !url->username().empty()
        || !url->password().empty() || url->query() || url->fragment() || !url->host())
        return refuse(texts::upload_bad_base_url);
    auto path = url->path();
    // A base path "/api//" becomes "/api" and ends as "/api/content-media", while a bare "/"
    // becomes empty and ends as "/content-media".
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    return url->origin() + path + "/content-media";
}

// Reads the open file from its current position; the HTTP client never asks past the declared size.
core::http::BodySource file_source(std::shared_ptr<core::UniqueFd> fd)
{
    // The closure shares ownership of the descriptor and reads forward only, so one source serves
    // a single pass over the file. Zero bytes tells the client that the file has ended, and an
    // interrupted read is simply tried again.
    return [fd = std::move(fd)](std::span<char> buffer) -> core::Result<std::size_t> {
        for (;;) {
            ssize_t const n = ::read(fd->get(), buffer.data(), buffer.size());
            if (n >= 0)
                return static_cast<std::size_t>(n);
            if (errno != EINTR)
                return std::unexpected(core::from_errno("cannot read the upload file", errno));
        }
    };
}

// The reply rules: any failure before a reply head may mean the platform stored the file, so the
// texts say that the outcome is unknown.
CommandReply interpret_reply(core::Result<core::http::Response> const& sent)
{
    if (!sent) {
        // Recognises a failure in the reply body by the wording of the HTTP client's error. If
        // that wording changes, such failures are reported as an interrupted upload instead.
        bool const after_head = sent.error().message.starts_with("error reading response body: ")
            || sent.error().kind == core::ErrorKind::TooLarge;
        return refuse(after_head ? texts::upload_bad_reply : texts::upload_interrupted);
    }
    // Parsed before the status is looked at, so an error page that is not JSON gives the
    // invalid-reply text even when the status is 500.
    auto const body = core::parse_ordered_json(sent->body, core::http::defaults::max_response_bytes);
    if (!body)
        return refuse(texts::upload_bad_reply);
    if (sent->status < 200 || sent->status > 299) {
        // When an error reply carries a text "message", it is passed to the caller word for word
        // in place of the general failure text.
        auto const message = body->is_object() ? body->find("message") : body->end();
        if (body->is_object() && message != body->end() && message->is_string())
            return std::unexpected(message->get<std::string>());
        return refuse(texts::upload_failed);
    }
    // A success status alone is not enough: without a UUID in "id" the reply is refused, since the
    // caller would have no media to refer to.
    auto const id = body->is_object() ? body->find("id") : body->end();
    if (!body->is_object() || id == body->end() || !id->is_string()
        || !core::is_uuid(id->get_ref<std::string const&>()))
        return refuse(texts::upload_missing_id);
    return *body;
}

// The lock is held just for this lookup, so the answer can be out of date once it returns. The
// path is compared exactly as text: "/a/./b.png" does not match a pending "/a/b.png".
bool is_upload_of(GatewayState& state, std::string const& request_id, std::string const& path)
{
    std::lock_guard lock(state.pendingLock);
    auto const found = state.pending.find(request_id);
    return found != state.pending.end() && found->second.tool == "upload_media" && found->second.filePath == path;
}

// Runs both before the file is touched and again before sending, and is_request_active is called
// without pendingLock held.
std::expected<void, std::string> check_call(GatewayState& state, std::string const& request_id, std::string const& path)
{
    if (!is_request_active(state, request_id))
        return refuse(texts::upload_inactive);
    if (!is_upload_of(state, request_id, path))
        return refuse(texts::upload_not_for_this_file);
    return {};
}

} // namespace

std::optional<MediaType> sniff_media_type(std::span<std::uint8_t const> head)
{
    // The shortest signature below is three bytes long, so a shorter head cannot match.
    if (head.size() < 3)
        return std::nullopt;
    if (bytes_at(head, 0, "\xFF\xD8\xFF"))
        return MediaType { "image/jpeg", MediaKind::Image };
    if (bytes_at(head, 0, std::string_view("\x89PNG\r\n\x1A\n", 8)))
        return MediaType { "image/png", MediaKind::Image };
    if (bytes_at(head, 0, "GIF8") && (bytes_at(head, 4, "7a") || bytes_at(head, 4, "9a")))
        return MediaType { "image/gif", MediaKind::Image };
    // The four bytes between the two words hold the chunk size, which differs from file to file
    // and is skipped.
    if (head.size() >= 12 && bytes_at(head, 0, "RIFF") && bytes_at(head, 8, "WEBP"))
        return MediaType { "image/webp", MediaKind::Image };
    // The brand follows at byte 8. The QuickTime one is "qt" padded with two spaces; other brands
    // are reported as MP4.
    if (head.size() >= 12 && bytes_at(head, 4, "ftyp"))
        return bytes_at(head, 8, "qt  ") ? MediaType { "video/quicktime", MediaKind::Video }
                                         : MediaType { "video/mp4", MediaKind::Video };
    if (bytes_at(head, 0, "\x1A\x45\xDF\xA3"))
        return MediaType { "video/webm", MediaKind::Video };
    return std::nullopt;
}

// The texts are taken by value, so they live in the coroutine's frame across each suspension,
// while state and runtime are references that must outlive the whole upload. Checks that need no
// disk come first.
asio::awaitable<CommandReply> upload_local_media(GatewayState& state, core::Runtime& runtime, std::string requestId,
    std::string filePath, std::string apiBaseUrl, std::string token, UploadTimings timings)
{
    if (auto checked = check_call(state, requestId, filePath); !checked)
        co_return std::unexpected(checked.error());
    if (!filePath.starts_with('/'))
        co_return refuse(texts::upload_not_absolute);
    auto const name = file_name_of(filePath);
    if (!name || !core::is_valid_utf8(*name) || count_scalars(*name) > upload_limits::name_characters)
        co_return refuse(texts::upload_bad_name);

    // Holds a refusal to begin with, because the result is assigned inside the try block and used
    // after it.
    std::expected<MediaFile, std::string> file = refuse(texts::upload_cannot_read);
    try {
        // The lambda borrows filePath from this frame, which stays suspended here until the result
        // is in.
        file = co_await runtime.run_blocking([&filePath] { return open_media_file(filePath); });
    } catch (std::exception const&) {
        co_return refuse(texts::upload_cannot_read);
    }
    if (!file)
        co_return std::unexpected(file.error());

    auto url = upload_url(apiBaseUrl);
    if (!url)
        co_return std::unexpected(url.error());
    std::string const authorization = "Bearer " + token;
    // A token with characters that a header cannot carry ends the command before a request is
    // built.
    if (!core::http::is_valid_header_value(authorization))
        co_return refuse(texts::upload_no_client);
    if (file->type.type.empty())
        co_return refuse(texts::upload_bad_media_type);

    // Owned jointly with the blocking task, which may still be finishing when this command ends.
    struct Upload {
        core::http::Request request;
        std::stop_source stop;
    };
    auto upload = std::make_shared<Upload>();
    upload->request.method = "POST";
    upload->request.url = std::move(*url);
    upload->request.headers = { { "Authorization", authorization } };
    // The source and the size come from the descriptor that was checked, so replacing the file at
    // that path afterwards does not change what is sent.
    upload->request.form_file = core::http::FormFilePart { .name = "file",
        .file_name = *name,
        .content_type = std::string(file->type.type),
        .source = file_source(file->fd),
        .size = file->size,
        .chunk_bytes = upload_limits::chunk_bytes };
    upload->request.timeout = timings.request_limit;
    upload->request.connect_timeout = timings.request_limit;
    // The body can be read only once, so it could not be sent again to a second address.
    upload->request.max_redirects = 0;
    upload->request.stop = upload->stop.get_token();

    // The coroutine was suspended while the file was opened, and the request may have been revoked
    // in that time, so it is checked again before anything is sent.
    if (auto checked = check_call(state, requestId, filePath); !checked)
        co_return std::unexpected(checked.error());

    auto [sender, receiver] = core::make_one_shot<core::Result<core::http::Response>>();
    // The task holds its own share of upload, which keeps the request and the stop source alive
    // while the blocking send runs.
    asio::post(runtime.blocking_pool(),
        [upload, sender = std::move(sender)]() mutable { sender.send(core::http::send(upload->request)); });
    for (;;) {
        // A timeout ends only this wait and leaves the transfer running; the next pass waits on
        // the same receiver again.
        auto received = co_await core::with_timeout(receiver.receive(), timings.activity_poll);
        // A reply that has arrived is used without asking again whether the request is active.
        if (received)
            co_return interpret_reply(*received);
        if (received.error().kind != core::ErrorKind::Timeout)
            co_return refuse(texts::upload_interrupted); // the blocking pool dropped the work
        if (is_request_active(state, requestId))
            continue;
        // Closing the transfer stops it wherever it is; the wait below ends within about 100 ms.
        upload->stop.request_stop();
        (void)co_await receiver.receive();
        // The answer awaited above is dropped even if it was a success, hence a text that calls
        // the result possibly unknown.
        co_return refuse(texts::upload_stopped);
    }
}

// The slot holds either the text of a failed start or the shared gateway state, and a failure text
// is returned as it is.
asio::awaitable<CommandReply> mcp_upload_media(McpServiceSlot const& slot, core::Runtime& runtime,
    std::string requestId, std::string filePath, std::string apiBaseUrl, std::string token)
{
    if (auto const* failure = std::get_if<std::string>(&slot))
        co_return std::unexpected(*failure);
    // A reference into the slot and not a share of its own, so the slot must keep its content
    // until the upload has ended.
    auto const& state = std::get<std::shared_ptr<GatewayState>>(slot);
    if (!state)
        co_return refuse(texts::start_failed);
    UploadTimings const timings;
    co_return co_await upload_local_media(
        *state, runtime, std::move(requestId), std::move(filePath), std::move(apiBaseUrl), std::move(token), timings);
}

} // namespace vk::mcp
