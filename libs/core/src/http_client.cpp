/*
 * Carries out one blocking HTTP request on a new libcurl easy handle and returns either the
 * complete reply or an error. A request is validated first, then translated into handle options;
 * during the transfer libcurl calls back into functions that share a single Transfer on the stack
 * of send(). Those callbacks collect the head and body, pull upload bytes from the caller and
 * record why they stopped, and that record takes precedence over libcurl's own result code. If a
 * stop can be requested, the transfer runs on the multi interface so that it can be woken. The
 * rest are helpers for headers, PEM text, status codes and URLs.
 */
#include <vk/core/http_client.hpp>

#include <vk/core/blocking_stop.hpp>

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

namespace vk::core::http {

namespace {

// Must run before any other libcurl call here, so both send() and parse_url() call it. When
// several threads arrive first together, one runs the initialisation and the others wait until it
// has finished.
void ensure_curl_initialised()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// These deleters give the C handles unique_ptr owners, so each early return releases whatever had
// been built up to that point.
struct EasyDeleter {
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};
struct MimeDeleter {
    void operator()(curl_mime* mime) const noexcept { curl_mime_free(mime); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};
struct X509Deleter {
    void operator()(X509* certificate) const noexcept { X509_free(certificate); }
};
struct BioDeleter {
    void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// Folds only the ASCII letters, so the result does not depend on the locale and bytes outside A-Z
// must match exactly. Texts of different lengths are never equal.
bool equal_ignoring_case(std::string_view a, std::string_view b)
{
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// Reads certificates one after another until OpenSSL finds no more, then uses the reason for the
// last failure to tell a normal end from a damaged entry. One bad certificate therefore rejects
// the whole text, even if good ones came before it.
Result<std::vector<X509Ptr>> load_pem_certificates(std::string_view pem)
{
    // The memory BIO takes its length as an int, and a negative length would make it look for a
    // terminating NUL, which a string_view need not have.
    if (pem.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return fail(ErrorKind::TooLarge, "certificate file too large");
    // The BIO reads straight from the caller's text without copying it, so `pem` has to stay valid
    // until the loop is done.
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio)
        return fail(ErrorKind::Io, "cannot read certificates: out of memory");
    std::vector<X509Ptr> certificates;
    // The error queue belongs to the thread and may still hold entries from earlier OpenSSL work.
    // It is emptied so that the error examined after the loop comes from this loop.
    ERR_clear_error();
    for (;;) {
        X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (!certificate)
            break;
        certificates.push_back(std::move(certificate));
    }
    // The loop ends with "no start line" once the text holds no further certificate; any other
    // error means a damaged certificate.
    auto const error = ERR_peek_last_error();
    // With two certificates in the text, the third read fails with "no start line" and both are
    // returned. A text without any certificate ends in the same way, which is why the empty list
    // is checked separately.
    bool const clean_end = ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE;
    // The expected end-of-text error must not stay queued, where later TLS work on this thread
    // could take it for its own failure.
    ERR_clear_error();
    if (!clean_end || certificates.empty())
        return fail(ErrorKind::InvalidInput, "no valid PEM certificate");
    return certificates;
}

// Replaces every occurrence of each secret in `text` by "***". Secrets shorter than three bytes
// are left alone: they would wipe out unrelated digits of the message and reveal nothing.
std::string redact(std::string text, std::vector<std::string_view> const& secrets)
{
    for (auto secret : secrets) {
        if (secret.size() < 3)
            continue;
        // The search resumes after the three stars just written, so replaced text is not scanned
        // again. With the secret "abc", "abcabc" becomes "***abc", the search goes on from index
        // 3, and the result is "******".
        for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
            text.replace(at, secret.size(), "***");
    }
    return text;
}

// State of one request, reached by the libcurl callbacks through their user pointer. It lives on
// the stack of send() for the length of the transfer and points to the caller's request without
// owning it.
struct Transfer {
    Request const* request = nullptr;
    Response response;
    // Set by a callback just before it aborts. libcurl then reports only a general code, so send()
    // returns this error in preference.
    std::optional<Error> callback_error;
    // Becomes true at the blank line of the final head, not at that of an interim reply or a
    // followed redirect. It also selects the wording in curl_error().
    bool head_complete = false;
    std::string current_status_line;
    // Headers of the head being read at the moment. They move into the response only if that head
    // proves to be the final one.
    std::vector<Header> current_headers;
    int current_status = 0;
    // Bytes of the form part already handed over. It never exceeds the declared size, so the
    // subtraction in form_part_bytes() cannot wrap.
    std::uint64_t form_sent = 0;
};

// libcurl's own sockets are not close-on-exec: a child started during a transfer (the web view's
// processes) would hold a connection that carries a bearer token.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address)
{
    // The flag is set as the socket is created, leaving no gap in which another thread could start
    // a child that inherits it. A failed call returns -1, which libcurl takes as a bad socket.
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Receives the head line by line. Returning the full length accepts a line, even one that is
// ignored; returning less makes libcurl abort the transfer.
std::size_t header_line(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (transfer.head_complete)
        return line.size(); // trailers of a chunked body
    // Several heads can arrive in one transfer: interim replies, redirects and the final reply. A
    // status line starts a new one, so whatever the previous head left behind is dropped.
    if (line.starts_with("HTTP/")) {
        transfer.current_headers.clear();
        transfer.current_status = 0;
        auto space = line.find(' ');
        // Makes sure three characters follow the space. In "HTTP/1.1 200 OK" the space is at index
        // 8, so at least 12 characters are needed and the code is read from indexes 9 to 11.
        if (space != std::string_view::npos && line.size() >= space + 4) {
            int status = 0;
            // A character that is not a digit makes the number negative, and later digits cannot
            // bring it back: "2x4" goes 2, -1000, -9996. The test below then stores 0 for an
            // unreadable status.
            for (auto c : line.substr(space + 1, 3))
                status = c >= '0' && c <= '9' ? status * 10 + (c - '0') : -1000;
            transfer.current_status = status > 0 ? status : 0;
        }
        return line.size();
    }
    // The blank line closes a head, and only now are all its headers known, so here it is decided
    // whether this reply is the one to report.
    if (line == "\r\n" || line == "\n") {
        int const status = transfer.current_status;
        bool const interim = status >= 100 && status < 200;
        bool followed = false;
        // A 3xx reply is skipped only when redirects are enabled and it names a location. A 304
        // without that header, for example, is a final reply and goes to the caller.
        if (transfer.request->max_redirects > 0 && status >= 300 && status < 400) {
            followed = std::ranges::any_of(
                transfer.current_headers, [](Header const& h) { return equal_ignoring_case(h.name, "location"); });
        }
        if (interim || followed)
            return line.size();
        // Set before the caller's on_head runs, and from here on further header lines are ignored.
        // The headers are moved into the response first because on_head is shown them there.
        transfer.head_complete = true;
        transfer.response.status = status;
        transfer.response.headers = std::move(transfer.current_headers);
        if (transfer.request->on_head) {
            auto verdict = transfer.request->on_head(ResponseHead { status, transfer.response.headers });
            if (!verdict) {
                transfer.callback_error = std::move(verdict.error());
                // The line is not empty, so a count of 0 tells libcurl to stop before any body is
                // delivered.
                return 0;
            }
        }
        return line.size();
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    auto colon = line.find(':');
    if (colon == std::string_view::npos)
        return size * count;
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
    transfer.current_headers.push_back(Header { std::string(line.substr(0, colon)), std::string(value) });
    return size * count;
}

// Passes the bytes to the caller's sink if there is one, otherwise collects them in the response.
// With a sink the response body stays empty and max_response_bytes is not applied.
std::size_t body_bytes(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    std::string_view bytes(data, size * count);
    if (transfer.request->response_sink) {
        auto accepted = transfer.request->response_sink(bytes);
        if (!accepted) {
            transfer.callback_error = std::move(accepted.error());
            return 0;
        }
        return bytes.size();
    }
    // The stored body never exceeds the limit, so the subtraction cannot wrap. With a limit of 10
    // and 7 bytes held, a piece of 4 is refused because only 3 fit; none of that piece is stored.
    if (bytes.size() > transfer.request->max_response_bytes - transfer.response.body.size()) {
        transfer.callback_error = Error { ErrorKind::TooLarge,
            "error reading response body: the body exceeds " + std::to_string(transfer.request->max_response_bytes)
                + " bytes" };
        return 0;
    }
    transfer.response.body.append(bytes);
    return bytes.size();
}

// Lets the caller's source fill libcurl's own buffer directly. A result of zero bytes tells
// libcurl that the body has ended, so a failure needs the separate abort code.
std::size_t request_bytes(char* buffer, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    auto produced = transfer.request->body_source(std::span<char>(buffer, size * count));
    if (!produced) {
        transfer.callback_error = std::move(produced.error());
        return CURL_READFUNC_ABORT;
    }
    // libcurl must not be told of more bytes than its buffer can hold, whatever count the source
    // reports.
    return std::min(*produced, size * count);
}

// Never hands libcurl more than the part's declared size, so a file that grows while it is sent
// cannot make the body longer than announced; a file that shrinks ends the transfer as an error
// instead of leaving the peer waiting for bytes that never come.
std::size_t form_part_bytes(char* buffer, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    auto const& part = *transfer.request->form_file;
    std::uint64_t const remaining = part.size - transfer.form_sent;
    // Zero here is the regular end of the part. A zero from the source while bytes remain is
    // handled below as an error.
    if (remaining == 0)
        return 0;
    // The smallest of three limits wins: with 100000 bytes left, room for 16384 and a chunk size
    // of 4096, the source is asked for 4096. A chunk size of 0 counts as 1, since an empty request
    // would look like a source that ended early.
    std::size_t const wanted = static_cast<std::size_t>(
        std::min<std::uint64_t>({ remaining, size * count, std::max<std::size_t>(part.chunk_bytes, 1) }));
    auto produced = part.source(std::span<char>(buffer, wanted));
    if (!produced) {
        transfer.callback_error = std::move(produced.error());
        return CURL_READFUNC_ABORT;
    }
    if (*produced == 0) {
        transfer.callback_error
            = Error { ErrorKind::Io, "HTTP request failed: the body ended before its declared size" };
        return CURL_READFUNC_ABORT;
    }
    // Counts the clamped number rather than the reported one, which keeps form_sent within the
    // declared size.
    std::size_t const given = std::min(*produced, wanted);
    transfer.form_sent += given;
    return given;
}

// libcurl gives the download figures first, while the caller's callback takes the upload figures
// first. The callback returns true to go on and false to cancel.
int progress_report(
    void* user, curl_off_t download_total, curl_off_t downloaded, curl_off_t upload_total, curl_off_t uploaded)
{
    auto& transfer = *static_cast<Transfer*>(user);
    // libcurl reports 0 for a total it does not know, so 0 is passed on as "no total". A transfer
    // whose total really is zero looks the same.
    auto known = [](curl_off_t total) {
        return total > 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(total)) : std::nullopt;
    };
    if (transfer.request->progress(static_cast<std::uint64_t>(uploaded), known(upload_total),
            static_cast<std::uint64_t>(downloaded), known(download_total)))
        return 0;
    transfer.callback_error = Error { ErrorKind::Cancelled, "HTTP request cancelled" };
    return 1;
}

// libcurl is C: an exception (a caller's sink or callback, an allocation) must not unwind through
// it. One that is thrown ends the transfer with its text as the request's error.
template<typename Abort, typename Fn>
Abort guarded(void* user, Abort abort, Fn&& fn) noexcept
{
    auto& transfer = *static_cast<Transfer*>(user);
    try {
        return fn();
    } catch (std::exception const& e) {
        // Building the message allocates and can throw in turn. The fallback uses an empty text,
        // because an exception leaving this noexcept function would end the program.
        try {
            transfer.callback_error = Error { ErrorKind::Io, std::string("HTTP transfer aborted: ") + e.what() };
        } catch (...) {
            transfer.callback_error = Error { ErrorKind::Io, {} };
        }
    } catch (...) {
        transfer.callback_error = Error { ErrorKind::Io, {} };
    }
    // What counts as an abort differs by callback, so each wrapper supplies its own value: 0 for
    // headers and body, CURL_READFUNC_ABORT for uploads and 1 for progress.
    return abort;
}

// This and the four wrappers after it are the functions registered with libcurl; the work is done
// in the functions they guard.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept
{
    return guarded(user, std::size_t { 0 }, [&] { return header_line(data, size, count, user); });
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept
{
    return guarded(user, std::size_t { 0 }, [&] { return body_bytes(data, size, count, user); });
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) noexcept
{
    return guarded(user, std::size_t { CURL_READFUNC_ABORT }, [&] { return request_bytes(buffer, size, count, user); });
}

std::size_t on_form_read(char* buffer, std::size_t size, std::size_t count, void* user) noexcept
{
    return guarded(user, std::size_t { CURL_READFUNC_ABORT }, [&] { return form_part_bytes(buffer, size, count, user); });
}

int on_progress(void* user, curl_off_t download_total, curl_off_t downloaded, curl_off_t upload_total,
    curl_off_t uploaded) noexcept
{
    return guarded(user, 1, [&] { return progress_report(user, download_total, downloaded, upload_total, uploaded); });
}

// Adds the extra roots to the store that libcurl has already filled with the default bundle. This
// keeps the default trust: CURLOPT_CAINFO and CURLOPT_CAINFO_BLOB would replace it instead.
CURLcode on_ssl_context(CURL*, void* context, void* user)
{
    // Points to the extra_roots vector in send(), which is declared before the easy handle and so
    // outlives it.
    auto const& certificates = *static_cast<std::vector<X509Ptr> const*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(context));
    for (auto const& certificate : certificates) {
        // The store takes its own reference to each certificate, so the vector still owns and
        // later frees its own.
        if (X509_STORE_add_cert(store, certificate.get()) != 1) {
            ERR_clear_error(); // an identical root already present is no failure
        }
    }
    return CURLE_OK;
}

// Builds the error text from libcurl's description and the detail buffer, then removes what the
// request may have carried in confidence. libcurl's messages can quote parts of the URL, so the
// text must pass through redact() before it leaves.
Error curl_error(CURLcode code, char const* detail, bool head_complete, Request const& request)
{
    std::string text = head_complete ? "error reading response body: " : "HTTP request failed: ";
    text += curl_easy_strerror(code);
    if (detail[0] != '\0') {
        text += " (";
        text += detail;
        text += ")";
    }
    std::vector<std::string_view> secrets;
    std::string_view url = request.url;
    // The whole URL comes first because redact() works in list order. If the query were replaced
    // first, the full URL would no longer match and its host and path would remain.
    secrets.push_back(url);
    if (auto query = url.find('?'); query != std::string_view::npos)
        secrets.push_back(url.substr(query + 1));
    if (auto at = url.find('@'); at != std::string_view::npos) {
        auto scheme_end = url.find("://");
        if (scheme_end != std::string_view::npos && scheme_end + 3 < at)
            secrets.push_back(url.substr(scheme_end + 3, at - scheme_end - 3));
    }
    // All header values are treated as secret, since the code cannot tell which of them carry
    // credentials.
    for (auto const& header : request.headers)
        secrets.push_back(header.value);
    text = redact(std::move(text), secrets);
    auto kind = code == CURLE_OPERATION_TIMEDOUT ? ErrorKind::Timeout : ErrorKind::Io;
    return Error { kind, std::move(text) };
}

bool is_token_char(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Rejects what libcurl would cut short, send as extra header lines or leave ambiguous. It runs
// before any handle exists, so a refused request causes no network traffic.
Result<void> check_request(Request const& request)
{
    // The method can be written into the request line as given, so a space or line break in it
    // would change the request itself.
    if (!is_token(request.method))
        return fail(ErrorKind::InvalidInput, "HTTP request refused: the method is not a valid token");
    // The URL is passed on as a C string, which would end silently at the first NUL.
    if (request.url.find('\0') != std::string::npos)
        return fail(ErrorKind::InvalidInput, "HTTP request refused: the URL contains NUL");
    for (auto const& header : request.headers) {
        if (!is_valid_header_name(header.name))
            return fail(ErrorKind::InvalidInput, "HTTP request refused: a header name is not a valid token");
        // Each header is handed over as one line of text; a line break inside the value would
        // start another header.
        if (!is_valid_header_value(header.value)) {
            return fail(ErrorKind::InvalidInput,
                "HTTP request refused: the value of header \"" + header.name + "\" contains CR, LF or NUL");
        }
    }
    // send() chooses a single kind of body in a fixed order, so a second one would be dropped
    // without notice.
    if (request.body && request.body_source)
        return fail(ErrorKind::InvalidInput, "HTTP request refused: both a body and a body stream were given");
    if (request.form_file && (request.body || request.body_source))
        return fail(ErrorKind::InvalidInput, "HTTP request refused: a form and another body were given");
    if (request.form_file && !request.form_file->source)
        return fail(ErrorKind::InvalidInput, "HTTP request refused: the form part has no source");
    return {};
}

bool has_header(Request const& request, std::string_view name)
{
    return std::ranges::any_of(request.headers, [&](Header const& h) { return equal_ignoring_case(h.name, name); });
}

// curl_easy_perform polls its sockets for up to a second at a time and cannot be interrupted from
// outside; the multi interface lets a stop request wake the transfer at once (and bounds each
// poll at 100 ms in case a wake-up is missed). Either the request's own stop or the program's
// leaving (blocking_stop()) ends it.
Result<CURLcode> perform_stoppable(CURL* easy, std::stop_token const& stop, std::stop_token const& leaving)
{
    // Declaration order matters in this function. On return the stop callbacks go first, and their
    // destructors wait for a callback running on another thread; then the easy handle is detached,
    // and last the multi handle is freed. A wake-up thus cannot reach a freed handle.
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!multi || curl_multi_add_handle(multi.get(), easy) != CURLM_OK)
        return fail(ErrorKind::Io, "HTTP request failed: cannot create a libcurl handle");
    CURLM* const m = multi.get();
    // Detaches the easy handle on every way out. send() still owns and uses that handle, and it
    // has to leave the multi handle before that one is cleaned up.
    struct Detach {
        CURLM* multi;
        CURL* easy;
        ~Detach() { curl_multi_remove_handle(multi, easy); }
    } const detach { m, easy };
    // curl_multi_wakeup may be called from another thread. If the stop was requested earlier, the
    // callback runs right here, and the check at the top of the loop then ends the request.
    std::stop_callback const wake(stop, [m] { curl_multi_wakeup(m); });
    std::stop_callback const wake_leaving(leaving, [m] { curl_multi_wakeup(m); });
    auto const stopped = [] { return fail(ErrorKind::Cancelled, "HTTP request stopped"); };
    for (;;) {
        // Checked before each step, so a request that is already stopped returns without opening a
        // connection.
        if (stop.stop_requested() || leaving.stop_requested())
            return stopped();
        int running = 0;
        if (curl_multi_perform(m, &running) != CURLM_OK)
            return fail(ErrorKind::Io, "HTTP request failed: libcurl's transfer loop failed");
        if (running == 0)
            break;
        if (curl_multi_poll(m, nullptr, 0, 100, nullptr) != CURLM_OK)
            return fail(ErrorKind::Io, "HTTP request failed: libcurl's transfer loop failed");
    }
    int queued = 0;
    // The loop's own return codes say only that the machinery worked. Whether the transfer
    // succeeded is in its "done" message, which is why the queue is read after the last step.
    while (CURLMsg* message = curl_multi_info_read(m, &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy)
            return message->data.result;
    }
    return fail(ErrorKind::Io, "HTTP request failed: the transfer ended without a result");
}

} // namespace

// Returns the first header of that name; later duplicates are seen only by walking the list. The
// view points into this response and is valid only while its headers are unchanged. A header with
// an empty value gives an empty view, not nullopt.
std::optional<std::string_view> Response::header(std::string_view name) const
{
    for (auto const& h : headers) {
        if (equal_ignoring_case(h.name, name))
            return std::string_view(h.value);
    }
    return std::nullopt;
}

bool is_token(std::string_view text)
{
    return !text.empty() && std::ranges::all_of(text, is_token_char);
}

bool is_valid_header_name(std::string_view name)
{
    return is_token(name);
}

bool is_valid_header_value(std::string_view value)
{
    // The length is given explicitly because the literal contains a NUL, where the view would
    // otherwise end and leave NUL unchecked. An empty value is valid.
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

Result<void> check_pem_certificates(std::string_view pem)
{
    // Uses the same parser as send() and discards the result, so text accepted here is also
    // accepted there as an extra CA.
    VK_TRY(load_pem_certificates(pem));
    return {};
}

// Blocks until the reply is complete, the request fails or a stop ends it. libcurl is given
// pointers into `request`, so the caller must keep it unchanged until this returns. A reply with
// an error status such as 404 is still a Response, not an Error.
Result<Response> send(Request const& request)
{
    VK_TRY(check_request(request));
    ensure_curl_initialised();

    std::vector<X509Ptr> extra_roots;
    // Parsed before a handle is created, so an unusable CA refuses the request instead of letting
    // it run with the default roots alone.
    if (request.extra_ca_pem) {
        auto loaded = load_pem_certificates(*request.extra_ca_pem);
        if (!loaded)
            return fail(ErrorKind::InvalidInput, "HTTP request refused: the extra CA holds no valid PEM certificate");
        extra_roots = std::move(*loaded);
    }

    // Declared first so it outlives the easy handle that refers to it.
    std::unique_ptr<curl_mime, MimeDeleter> mime;
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy)
        return fail(ErrorKind::Io, "HTTP request failed: cannot create a libcurl handle");
    CURL* h = easy.get();

    Transfer transfer;
    transfer.request = &request;
    // libcurl writes its detailed message here. It starts out empty so that curl_error() can tell
    // when nothing was written.
    char detail[CURL_ERROR_SIZE] = {};

    // Headers: "Name;" is libcurl's spelling of a header with an empty value ("Name:" would remove
    // it). libcurl's own Content-Type for a memory body and its Expect: 100-continue are dropped
    // unless the caller sets them: pre-signed uploads are checked against exactly what is sent.
    std::unique_ptr<curl_slist, ListDeleter> list;
    auto append = [&](std::string const& line) -> bool {
        // On failure this returns null and leaves the existing list intact, so the unique_ptr
        // still frees it.
        curl_slist* head = curl_slist_append(list.get(), line.c_str());
        if (!head)
            return false;
        // Only the first append yields a new head; later ones return the same pointer. Resetting
        // the owner to the pointer it already holds would free the list while it is in use.
        if (head != list.get()) {
            (void)list.release();
            list.reset(head);
        }
        return true;
    };
    for (auto const& header : request.headers) {
        // An empty value gives "X-Test;" and a filled one "X-Test: 1".
        if (!append(header.value.empty() ? header.name + ";" : header.name + ": " + header.value))
            return fail(ErrorKind::Io, "HTTP request failed: out of memory");
    }
    if (!has_header(request, "Expect") && !append("Expect:"))
        return fail(ErrorKind::Io, "HTTP request failed: out of memory");
    // A form's own Content-Type carries its boundary and must stay.
    if (!request.form_file && !has_header(request, "Content-Type") && !append("Content-Type:"))
        return fail(ErrorKind::Io, "HTTP request failed: out of memory");

    bool ok = true;
    // Once an option has been refused the remaining ones are skipped, and one check after the last
    // option reports it. curl_easy_setopt is variadic and converts nothing, so each value must
    // already have the type libcurl reads, hence the long literals and the casts.
    auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(h, option, value) == CURLE_OK; };
    set(CURLOPT_ERRORBUFFER, detail);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_OPENSOCKETFUNCTION, &open_socket);
    set(CURLOPT_URL, request.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_HTTPHEADER, list.get());
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    // An empty proxy text switches proxies off, the environment's http_proxy and friends included.
    set(CURLOPT_PROXY, request.proxy ? request.proxy->c_str() : "");
    // And a named proxy carries every request: no_proxy in the environment could otherwise send
    // some hosts around it.
    set(CURLOPT_NOPROXY, "");
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_FOLLOWLOCATION, request.max_redirects > 0 ? 1L : 0L);
    set(CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
    set(CURLOPT_WRITEFUNCTION, &on_body);
    // A body streamed to a sink is usually large (packages, archives): larger pieces mean fewer
    // calls into the sink and fewer writes behind it.
    if (request.response_sink)
        set(CURLOPT_BUFFERSIZE, 256L * 1024);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
    // libcurl reports no progress unless asked, so the callback is installed only when there is a
    // function for it to call.
    if (request.progress) {
        set(CURLOPT_NOPROGRESS, 0L);
        set(CURLOPT_XFERINFOFUNCTION, &on_progress);
        set(CURLOPT_XFERINFODATA, static_cast<void*>(&transfer));
    }
    if (!extra_roots.empty()) {
        // The store is changed per connection, so it must not be one libcurl keeps for later.
        set(CURLOPT_CA_CACHE_TIMEOUT, 0L);
        set(CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context);
        set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(&extra_roots));
    }

    // A GET that does carry a body must not take the plain GET path; it falls through to a body
    // branch, which sets the method by name.
    bool const bodyless_get = request.method == "GET" && !request.body && !request.body_source && !request.form_file;
    if (request.form_file) {
        auto const& form = *request.form_file;
        mime.reset(curl_mime_init(h));
        curl_mimepart* part = mime ? curl_mime_addpart(mime.get()) : nullptr;
        if (!part)
            return fail(ErrorKind::Io, "HTTP request failed: out of memory");
        // The declared size lets libcurl announce the length in advance. The bytes are not read
        // here but by on_form_read during the transfer.
        if (curl_mime_name(part, form.name.c_str()) != CURLE_OK
            || curl_mime_filename(part, form.file_name.c_str()) != CURLE_OK
            || curl_mime_data_cb(part, static_cast<curl_off_t>(form.size), &on_form_read, nullptr, nullptr,
                   static_cast<void*>(&transfer))
                != CURLE_OK)
            return fail(ErrorKind::Io, "HTTP request failed: libcurl refused the form part");
        // Checked apart from the calls above because a refusal here is reported as bad input from
        // the caller, not as an I/O failure.
        if (curl_mime_type(part, form.content_type.c_str()) != CURLE_OK)
            return fail(ErrorKind::InvalidInput, "HTTP request refused: the form part's content type is not valid");
        set(CURLOPT_MIMEPOST, mime.get());
        // A form is sent as POST by default, so only another method has to be named.
        if (request.method != "POST")
            set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method == "HEAD") {
        set(CURLOPT_NOBODY, 1L);
    } else if (bodyless_get) {
        set(CURLOPT_HTTPGET, 1L);
    } else if (request.body_source) {
        set(CURLOPT_UPLOAD, 1L);
        set(CURLOPT_READFUNCTION, &on_read);
        set(CURLOPT_READDATA, static_cast<void*>(&transfer));
        set(CURLOPT_INFILESIZE_LARGE,
            static_cast<curl_off_t>(request.body_source_size ? *request.body_source_size : -1));
        set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.body || request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
        // libcurl keeps the pointer until the transfer ends: it must point into the request itself.
        static char const empty[] = "";
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body ? request.body->size() : 0));
        set(CURLOPT_POSTFIELDS, request.body ? request.body->data() : empty);
        set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else {
        set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (!ok)
        return fail(ErrorKind::Io, "HTTP request failed: libcurl refused an option");

    CURLcode code = CURLE_OK;
    auto const leaving = blocking_stop();
    // Without a token that could ever be triggered there is nothing to wake, and the simpler
    // blocking call is enough.
    if (request.stop.stop_possible() || leaving.stop_possible()) {
        auto performed = perform_stoppable(h, request.stop, leaving);
        if (!performed)
            return std::unexpected(std::move(performed.error()));
        code = *performed;
    } else {
        code = curl_easy_perform(h);
    }
    // Comes before the check of the code: an abort by a callback also sets a libcurl error, but
    // that one would hide the actual reason.
    if (transfer.callback_error)
        return std::unexpected(std::move(*transfer.callback_error));
    if (code != CURLE_OK)
        return std::unexpected(curl_error(code, detail, transfer.head_complete, request));
    if (!transfer.head_complete) {
        // A reply without a blank line after its head cannot reach here; keep the status anyway.
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        transfer.response.status = static_cast<int>(status);
    }
    // The explicit move is needed because a member of a local variable is not moved automatically;
    // without it the whole body would be copied.
    return std::move(transfer.response);
}

// The views refer to string literals and so stay valid for the life of the program.
std::string_view reason_phrase(int status)
{
    switch (status) {
    case 100:
        return "Continue";
    case 101:
        return "Switching Protocols";
    case 102:
        return "Processing";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 203:
        return "Non-Authoritative Information";
    case 204:
        return "No Content";
    case 205:
        return "Reset Content";
    case 206:
        return "Partial Content";
    case 207:
        return "Multi-Status";
    case 208:
        return "Already Reported";
    case 226:
        return "IM Used";
    case 300:
        return "Multiple Choices";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 305:
        return "Use Proxy";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 402:
        return "Payment Required";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 406:
        return "Not Acceptable";
    case 407:
        return "Proxy Authentication Required";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 410:
        return "Gone";
    case 411:
        return "Length Required";
    case 412:
        return "Precondition Failed";
    case 413:
        return "Payload Too Large";
    case 414:
        return "URI Too Long";
    case 415:
        return "Unsupported Media Type";
    case 416:
        return "Range Not Satisfiable";
    case 417:
        return "Expectation Failed";
    case 418:
        return "I'm a teapot";
    case 421:
        return "Misdirected Request";
    case 422:
        return "Unprocessable Entity";
    case 423:
        return "Locked";
    case 424:
        return "Failed Dependency";
    case 426:
        return "Upgrade Required";
    case 428:
        return "Precondition Required";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 451:
        return "Unavailable For Legal Reasons";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    case 505:
        return "HTTP Version Not Supported";
    case 506:
        return "Variant Also Negotiates";
    case 507:
        return "Insufficient Storage";
    case 508:
        return "Loop Detected";
    case 510:
        return "Not Extended";
    case 511:
        return "Network Authentication Required";
    // Codes not listed, such as 299 or 306, give an empty view, which the caller has to expect.
    default:
        return {};
    }
}

Result<UrlParts> parse_url(std::string_view url)
{
    if (url.find('\0') != std::string_view::npos)
        return fail(ErrorKind::InvalidInput, "invalid URL: it contains NUL");
    ensure_curl_initialised();
    std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
    if (!handle)
        return fail(ErrorKind::Io, "cannot parse URL: out of memory");
    // A string_view need not end in NUL, so libcurl gets a copy that does.
    std::string const text(url);
    // The flag admits schemes libcurl cannot transfer, so the caller can judge them. No flag for
    // guessing a scheme is given, so "example.org/x" is refused.
    if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return fail(ErrorKind::InvalidInput, "invalid URL: not an absolute URL");
    // Returns an empty text for a part the URL lacks, so a missing user and an empty one look
    // alike. No decoding is requested: "%40" in a password stays as written.
    auto part = [&](CURLUPart which) -> std::string {
        char* value = nullptr;
        if (curl_url_get(handle.get(), which, &value, 0) != CURLUE_OK || !value)
            return {};
        std::string copy(value);
        // The text belongs to libcurl and has to be released with its own function once it has
        // been copied.
        curl_free(value);
        return copy;
    };
    UrlParts parts { part(CURLUPART_SCHEME), part(CURLUPART_USER), part(CURLUPART_PASSWORD), part(CURLUPART_HOST) };
    std::ranges::transform(parts.scheme, parts.scheme.begin(),
        [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    if (parts.scheme.empty())
        return fail(ErrorKind::InvalidInput, "invalid URL: not an absolute URL");
    return parts;
}

} // namespace vk::core::http
