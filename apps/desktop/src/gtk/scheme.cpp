/*
 * Answers the requests that pages make on the app scheme. serve_app sorts them by host and path: a
 * foreign host gets 404, an IPC path goes to serve_command, and the rest is looked up among the
 * embedded assets. serve_command has the request judged before it reads the body, then runs a
 * built-in operation at once or passes an Invocation to the dispatcher, whose reply returns to the
 * GTK thread through Shell::post. Answers go out through finish_request.
 */
#include "gtk/shell_impl.hpp"

#include "dispatch/ipc_request.hpp"
#include "startup/web_assets.hpp"

namespace vk::desktop {

void finish_request(WebKitURISchemeRequest* request, int status, std::string body, std::string_view media_type,
    std::optional<std::string> const& policy)
{
    // The body moves to the heap so that the GBytes can point at it without a copy; the free
    // function deletes the string when the last reference to the bytes goes.
    auto* bytes = new std::string(std::move(body));
    GBytes* data = g_bytes_new_with_free_func(
        bytes->data(), bytes->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
    GRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(data));
    GRef<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(data))));
    // The stream holds its own reference, so the bytes outlive this call; their size had to be
    // read before.
    g_bytes_unref(data);
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), std::string(media_type).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (policy)
        soup_message_headers_append(headers, "Content-Security-Policy", policy->c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response.get(), headers); // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

namespace {

// Reads a request body within the limit; nothing when it is larger.
std::optional<std::string> read_body(WebKitURISchemeRequest* request)
{
    GRef<GInputStream> stream(webkit_uri_scheme_request_get_http_body(request));
    std::string body;
    // A request without a body counts as an empty one; nullopt is kept for failure.
    if (!stream)
        return body;
    char chunk[64 * 1024];
    for (;;) {
        gssize n = g_input_stream_read(stream.get(), chunk, sizeof(chunk), nullptr, nullptr);
        // A failed read yields nothing too, so the caller answers 413 as for a body that is too
        // large.
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            return body;
        // Checked before the append, so the body never grows past the limit; one of exactly
        // max_command_body_bytes still passes.
        if (body.size() + static_cast<std::size_t>(n) > max_command_body_bytes)
            return std::nullopt;
        body.append(chunk, static_cast<std::size_t>(n));
    }
}

} // namespace

std::string js_string(std::string_view text)
{
    // JSON serialising adds the quotes and escapes: the three characters a"b become "a\"b".
    return core::to_text(core::json(std::string(text)));
}

void Shell::Impl::serve_app(WebKitURISchemeRequest* request)
{
    // Percent escapes stay as sent: /a%20b is looked up as /a%20b. An address that does not parse
    // gives path / and an empty host.
    GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr);
    std::string path = uri && g_uri_get_path(uri) ? g_uri_get_path(uri) : "/";
    std::string host = uri && g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
    if (uri)
        g_uri_unref(uri);
    if (host != app_host) {
        finish_request(request, 404, "", "text/plain", std::nullopt);
        return;
    }
    if (is_ipc_path(path)) {
        serve_command(request, path);
        return;
    }
    auto answer = answer_asset_request(options.context->assets, policy, path);
    if (!answer) {
        finish_request(request, 404, "", "text/plain", std::nullopt);
        return;
    }
    finish_request(request, 200, std::move(answer->body), answer->media_type, answer->content_security_policy);
}

void Shell::Impl::serve_command(WebKitURISchemeRequest* request, std::string const& path)
{
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    char const* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    char const* marker
        = headers ? soup_message_headers_get_one(headers, std::string(ipc_marker_header).c_str()) : nullptr;
    char const* method = webkit_uri_scheme_request_get_http_method(request);
    WebKitWebView* from = webkit_uri_scheme_request_get_web_view(request);
    char const* top = from ? webkit_web_view_get_uri(from) : nullptr;
    // Only the marker header's presence counts, not its value. from is tested for null because
    // view is null before the main window exists, and two nulls would pass as a match.
    IpcRequest const facts { method ? method : "", path,
        origin ? std::optional<std::string_view>(origin) : std::nullopt, marker != nullptr,
        from != nullptr && from == view, top ? top : "" };
    auto verdict = judge_ipc_request(facts);
    log((verdict.command ? "accepted " + *verdict.command : "refused " + verdict.refusal)
        + " origin=" + (origin ? origin : "-"));
    if (!verdict.command) {
        finish_request(request, 403, js_string(verdict.refusal), "application/json", std::nullopt);
        return;
    }
    auto body = read_body(request);
    if (!body) {
        finish_request(request, 413,
            js_string("command " + quoted_command_name(*verdict.command) + " refused: arguments too large"),
            "application/json", std::nullopt);
        return;
    }

    // A name that parses as built-in never reaches the dispatcher.
    if (auto operation = parse_builtin_name(*verdict.command)) {
        // A request from another view gets an empty label. The origin is the Origin header, else
        // that of the view's address, else empty.
        BuiltinCaller caller { from != nullptr && from == view ? std::string(main_window_label) : std::string(),
            origin ? std::string(origin) : origin_of(top ? top : "").value_or("") };
        serve_builtin(request, *operation, caller, *body);
        return;
    }

    Invocation invocation;
    invocation.command = *verdict.command;
    // Parsed by the dispatcher once the command is known: a task command parses in its task.
    invocation.arguments = UnparsedJson { std::move(*body) };
    invocation.caller = Caller { std::string(main_window_label), ViewKind::Window };
    invocation.app = options.app;
    invocation.states = options.states;
    // The reply may come from a backend thread; the request is finished on the GTK thread.
    g_object_ref(request);
    // The reference taken above keeps the request alive until the posted function drops it. Only
    // one was taken, so the reply may run once per call.
    invocation.reply = ReplyHandle([request](Reply reply) {
        Shell::post([request, reply = std::move(reply)]() mutable {
            finish_request(request, reply.kind == ReplyKind::Success ? 200 : 400, std::move(reply.json),
                "application/json", std::nullopt);
            g_object_unref(request);
        });
    });
    options.dispatcher->handle(std::move(invocation));
}

// The shell's own operations, answered here on the GTK thread. The allow-list is checked first;
// a granted operation this shell does not carry out answers so, plainly.
void Shell::Impl::serve_builtin(
    WebKitURISchemeRequest* request, BuiltinOperation operation, BuiltinCaller const& caller, std::string const& body)
{
    auto answer = [request](int status, std::string json) {
        finish_request(request, status, std::move(json), "application/json", std::nullopt);
    };
    if (!is_builtin_permitted(shell_allow_list(), operation, caller)) {
        log("builtin refused " + std::string(operation.group) + "." + std::string(operation.operation));
        answer(403, js_string(builtin_refusal(operation)));
        return;
    }
    // An empty body stands for no arguments and becomes {}; unlike one that is not JSON, it is no
    // error.
    core::json arguments = core::json::object();
    if (!body.empty()) {
        auto parsed = core::parse_json(body, max_command_body_bytes);
        if (!parsed) {
            answer(400,
                js_string("arguments of " + std::string(operation.group) + "." + std::string(operation.operation)
                    + " are not JSON"));
            return;
        }
        arguments = std::move(*parsed);
    }
    auto result = run_builtin(operation, arguments);
    if (!result)
        answer(400, js_string(result.error()));
    else
        answer(200, core::to_text(*result));
}

} // namespace vk::desktop
