// The generic half of the fake platform: test certificates and the routed HTTP(S) server.

#include <vk/test/fake_platform.hpp>

#include <vk/core/process.hpp>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace vk::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Awaited operations hand back their error code in a tuple instead of throwing, so the coroutines
// below test errors as plain values.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The first "openssl" in PATH order wins, and the fixed path is used only when PATH is unset or
// holds none.
fs::path find_openssl()
{
    if (char const* path = std::getenv("PATH")) {
        std::string_view rest(path);
        while (!rest.empty()) {
            auto colon = rest.find(':');
            // Without a colon substr(0, npos) takes the whole remainder, so the last entry needs
            // no special case. An empty entry gives the relative path "openssl".
            fs::path candidate = fs::path(std::string(rest.substr(0, colon))) / "openssl";
            std::error_code ec;
            if (fs::is_regular_file(candidate, ec))
                return candidate;
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        }
    }
    return "/usr/bin/openssl";
}

// Blocks until the program ends. Both a failed start and an unsuccessful exit become exceptions,
// the latter carrying what openssl wrote to standard error.
void run_openssl(fs::path const& folder, std::vector<std::string> arguments)
{
    core::ProcessOptions options;
    options.program = find_openssl();
    options.arguments = std::move(arguments);
    options.working_directory = folder;
    auto output = core::run_program(std::move(options), 64 * 1024, 60s);
    if (!output)
        throw std::runtime_error("openssl could not run: " + output.error().message);
    if (!output->status.success())
        throw std::runtime_error("openssl failed: " + output->standard_error);
}

// Texts of different length compare unequal. The casts matter because std::tolower is undefined
// for negative char values.
bool equal_ignoring_case(std::string_view a, std::string_view b)
{
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

// The segments are views into the argument, whose text must outlive them. "/a/b" gives "a" and
// "b", "/a/" gives "a" and an empty segment, and "/" gives one empty segment, so the result is
// never empty.
std::vector<std::string_view> split_path(std::string_view path)
{
    std::vector<std::string_view> segments;
    if (path.starts_with('/'))
        path.remove_prefix(1);
    for (;;) {
        auto slash = path.find('/');
        segments.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos)
            break;
        path.remove_prefix(slash + 1);
    }
    return segments;
}

std::optional<std::vector<std::string>> match(std::string_view pattern, std::string_view path)
{
    auto want = split_path(pattern);
    auto have = split_path(path);
    std::vector<std::string> captures;
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (want[i] == "**" && i + 1 == want.size()) {
            std::string rest;
            for (std::size_t j = i; j < have.size(); ++j)
                rest += (j > i ? "/" : "") + std::string(have[j]);
            captures.push_back(std::move(rest));
            return captures;
        }
        if (i >= have.size())
            return std::nullopt;
        if (want[i] == "*")
            captures.emplace_back(have[i]);
        else if (want[i] != have[i])
            return std::nullopt;
    }
    // The loop only proves that the path begins like the pattern; this rejects a path with
    // segments left over.
    if (want.size() != have.size())
        return std::nullopt;
    return captures;
}

} // namespace

// Makes a throwaway CA and a server certificate signed by it, all in a new folder that the caller
// removes with remove_certificates().
TestCertificates create_test_certificates()
{
    // mkdtemp replaces the X characters in place, so it needs a writable string, which afterwards
    // holds the folder's real path.
    std::string pattern = (fs::temp_directory_path() / "vk-test-tls-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    TestCertificates set { pattern, fs::path(pattern) / "ca.pem", fs::path(pattern) / "server.pem",
        fs::path(pattern) / "server.key" };
    {
        // The enclosing block closes the stream, which flushes the configuration to disk before
        // openssl reads it.
        std::ofstream config(set.folder / "openssl.cnf");
        config << "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = test\n"
                  "[ca_ext]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n"
                  "subjectKeyIdentifier = hash\n"
                  "[server_ext]\nbasicConstraints = critical,CA:FALSE\nkeyUsage = critical,digitalSignature\n"
                  "extendedKeyUsage = serverAuth\nsubjectAltName = IP:127.0.0.1,DNS:localhost\n"
                  "subjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid\n";
    }
    // "-nodes" leaves the private keys unencrypted, so neither openssl nor the server has to ask
    // for a passphrase.
    std::vector<std::string> const ec_key { "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes" };
    auto with_key = [&](std::vector<std::string> arguments) {
        // The key options go in after the first two words: "req -new -config ..." becomes "req
        // -new -newkey ec ... -config ...". The list must therefore hold at least two arguments.
        arguments.insert(arguments.begin() + 2, ec_key.begin(), ec_key.end());
        return arguments;
    };
    // The three runs depend on each other: the last one signs the second's request with the CA key
    // and certificate made here.
    run_openssl(set.folder,
        with_key({ "req", "-x509", "-config", "openssl.cnf", "-extensions", "ca_ext", "-keyout", "ca.key", "-out",
            "ca.pem", "-days", "2", "-subj", "/CN=Vellum Kite test CA" }));
    run_openssl(set.folder,
        with_key({ "req", "-new", "-config", "openssl.cnf", "-keyout", "server.key", "-out", "server.csr", "-subj",
            "/CN=127.0.0.1" }));
    run_openssl(set.folder,
        { "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
            "server.pem", "-days", "2", "-extfile", "openssl.cnf", "-extensions", "server_ext" });
    return set;
}

// Errors go into ec and are dropped, so this can run from a destructor.
void remove_certificates(TestCertificates const& certificates)
{
    std::error_code ec;
    fs::remove_all(certificates.folder, ec);
}

// The first call creates the set and later calls share it. Initialization of the local static is
// thread-safe, and its destructor deletes the folder at normal program exit. If creation throws,
// the next call tries again.
TestCertificates const& shared_test_certificates()
{
    struct Holder {
        TestCertificates set = create_test_certificates();
        ~Holder() { remove_certificates(set); }
    };
    static Holder holder;
    return holder.set;
}

// Returns a copy of the first match in arrival order; further fields of the same name are not
// reported.
std::optional<std::string> FakeRequest::header(std::string_view name) const
{
    for (auto const& [key, value] : headers) {
        if (equal_ignoring_case(key, name))
            return value;
    }
    return std::nullopt;
}

// The body is sent as given, without a check that it is valid JSON.
FakeResponse FakeResponse::json(unsigned status, std::string body)
{
    FakeResponse response;
    response.status = status;
    response.headers.emplace_back("Content-Type", "application/json");
    response.body = std::move(body);
    return response;
}

// One background thread runs the io_context and with it every coroutine, while the test's thread
// calls the public methods. The port and the TLS context are set before that thread starts, so
// they need no lock.
struct FakeHttpServer::Impl {
    struct Route {
        std::string method;
        std::string pattern;
        FakeHandler handler;
    };

    // Optional so that the destructor can end it early. Member order alone would destroy it last,
    // after the routes and the TLS context.
    std::optional<asio::io_context> io { std::in_place };
    std::optional<asio::ip::tcp::acceptor> acceptor;
    // Empty for plain HTTP; connection() and base_url() choose by it.
    std::optional<asio::ssl::context> tls;
    std::uint16_t port = 0;
    std::thread thread;

    mutable std::mutex mutex; // guards routes and log: tests read them from their own thread
    std::vector<Route> routes;
    std::vector<FakeRequest> log;

    // Finds the handler for a request and turns its result, its exception or the lack of a route
    // into a response. The request is logged first, so unrouted ones are recorded too, and the
    // logged copy has no captures from routing.
    FakeResponse dispatch(FakeRequest& request)
    {
        std::unique_lock lock(mutex);
        log.push_back(request);
        // Newest route first, so a test can override an earlier route by adding another that
        // matches the same request.
        for (auto route = routes.rbegin(); route != routes.rend(); ++route) {
            if (route->method != "*" && route->method != request.method)
                continue;
            auto captures = match(route->pattern, request.path);
            if (!captures)
                continue;
            request.captures = std::move(*captures);
            // The handler is copied and the lock released before the call. A handler may then call
            // route() or requests() without deadlock, and a growing vector cannot move it away
            // while it runs.
            auto handler = route->handler;
            lock.unlock();
            try {
                return handler(request);
            } catch (std::exception const& error) {
                return FakeResponse::json(500, nlohmann::json { { "message", error.what() } }.dump());
            }
        }
        return FakeResponse::json(404, R"({"message":"no route"})");
    }

    // Serves one connection, plain or TLS, request after request until a read or write fails or
    // keep-alive ends. Returning is what closes the connection, since the caller's stream is then
    // destroyed.
    template <typename Stream> asio::awaitable<void> serve(Stream& stream)
    {
        // Lives across requests because a read may already have taken in bytes of the next one.
        beast::flat_buffer buffer;
        for (;;) {
            // A parser handles a single message, so each round needs a new one. The limit is
            // raised because Beast's default for request bodies is 1 MB.
            http::request_parser<http::string_body> parser;
            parser.body_limit(256 * 1024 * 1024);
            // The deadline starts afresh here and also covers idle waiting for the next request on
            // a kept-alive connection.
            beast::get_lowest_layer(stream).expires_after(60s);
            auto [read_error, read_bytes] = co_await http::async_read(stream, buffer, parser, use_tuple);
            if (read_error)
                co_return;
            auto message = parser.release();

            FakeRequest request;
            request.method = std::string(message.method_string());
            request.target = std::string(message.target());
            auto question = request.target.find('?');
            // "/a?b=1&c" gives the path "/a" and the query entries b = "1" and c = "". Nothing is
            // percent-decoded, so handlers and patterns see the text as sent.
            request.path = request.target.substr(0, question);
            if (question != std::string::npos) {
                std::string_view query = std::string_view(request.target).substr(question + 1);
                while (!query.empty()) {
                    auto amp = query.find('&');
                    auto pair = query.substr(0, amp);
                    auto equals = pair.find('=');
                    request.query.emplace(std::string(pair.substr(0, equals)),
                        equals == std::string_view::npos ? std::string() : std::string(pair.substr(equals + 1)));
                    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
                }
            }
            for (auto const& field : message)
                request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
            request.body = std::move(message.body());

            // The handler runs on the io thread and holds up the other connections until it
            // returns. A delay in the reply does not, as it waits on a timer.
            FakeResponse reply = dispatch(request);
            if (reply.delay > 0ms) {
                asio::steady_timer timer(co_await asio::this_coro::executor, reply.delay);
                co_await timer.async_wait(use_tuple);
            }
            http::response<http::string_body> response;
            response.version(11);
            response.result(reply.status);
            // insert() adds a field without replacing one of the same name, so repeated headers
            // such as Set-Cookie all go out.
            for (auto const& [name, value] : reply.headers)
                response.insert(name, value);
            response.body() = reply.body;
            response.keep_alive(message.keep_alive());
            // Sets Content-Length from the full body, even when only part of it is sent below. A
            // body of 10 bytes cut at 4 still announces 10, which lets the client notice the gap.
            response.prepare_payload();

            beast::get_lowest_layer(stream).expires_after(60s);
            // Either option picks the cut-off. If both are set, the close count decides how much
            // is sent, but the connection then stalls instead of closing.
            if (auto const cut_at = reply.close_after_body_bytes ? reply.close_after_body_bytes : reply.stall_after_body_bytes) {
                // The header is written on its own so that the body can be sent by hand up to the
                // cut.
                http::response_serializer<http::string_body> serializer(response);
                auto [head_error, head_bytes] = co_await http::async_write_header(stream, serializer, use_tuple);
                if (head_error)
                    co_return;
                // A cut beyond the end of the body sends all of it.
                auto cut = std::min(*cut_at, reply.body.size());
                co_await asio::async_write(stream, asio::buffer(reply.body.data(), cut), use_tuple);
                if (reply.stall_after_body_bytes) {
                    beast::get_lowest_layer(stream).expires_never();
                    // This wait has no practical end: it keeps the coroutine, and so the open
                    // connection, alive until the destructor destroys the context.
                    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
                    co_await never.async_wait(use_tuple);
                }
                co_return; // dropping the stream closes the connection mid-body
            }
            auto [write_error, written] = co_await http::async_write(stream, response, use_tuple);
            if (write_error || !response.keep_alive())
                co_return;
        }
    }

    // Takes the socket by value so that the coroutine frame owns it for the whole connection. With
    // TLS, the handshake must succeed before the first request is read.
    asio::awaitable<void> connection(asio::ip::tcp::socket socket)
    {
        beast::tcp_stream stream(std::move(socket));
        if (!tls) {
            co_await serve(stream);
            co_return;
        }
        asio::ssl::stream<beast::tcp_stream> secure(std::move(stream), *tls);
        beast::get_lowest_layer(secure).expires_after(60s);
        auto [handshake_error] = co_await secure.async_handshake(asio::ssl::stream_base::server, use_tuple);
        if (handshake_error)
            co_return;
        co_await serve(secure);
    }

    asio::awaitable<void> accept_loop()
    {
        for (;;) {
            auto [ec, socket] = co_await acceptor->async_accept(use_tuple);
            if (ec == asio::error::operation_aborted || !acceptor->is_open())
                co_return;
            // Other accept errors, such as running out of descriptors, may pass. The pause keeps
            // the loop from spinning meanwhile.
            if (ec) {
                asio::steady_timer pause(*io, 50ms);
                co_await pause.async_wait(use_tuple);
                continue;
            }
            // Detached, so the loop returns to accepting at once and connections overlap.
            asio::co_spawn(*io, connection(std::move(socket)), asio::detached);
        }
    }
};

// Once this returns, clients can connect: the socket is already listening, and the kernel queues
// them until the thread accepts.
FakeHttpServer::FakeHttpServer(Transport transport, TestCertificates const* certificates)
    : m_impl(std::make_unique<Impl>())
{
    if (transport == Transport::Tls) {
        if (!certificates)
            throw std::invalid_argument("a TLS fake server needs certificates");
        m_impl->tls.emplace(asio::ssl::context::tls_server);
        m_impl->tls->use_certificate_chain_file(certificates->cert_file.string());
        m_impl->tls->use_private_key_file(certificates->key_file.string(), asio::ssl::context::pem);
    }
    // Port 0 lets the kernel choose a free port, which is read back after bind, so servers can run
    // side by side.
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    m_impl->acceptor.emplace(*m_impl->io);
    m_impl->acceptor->open(endpoint.protocol());
    m_impl->acceptor->bind(endpoint);
    m_impl->acceptor->listen();
    m_impl->port = m_impl->acceptor->local_endpoint().port();
    // Queued before the thread starts, because run() returns at once when the context has no work.
    asio::co_spawn(*m_impl->io, m_impl->accept_loop(), asio::detached);
    m_impl->thread = std::thread([impl = m_impl.get()] { impl->io->run(); });
}

FakeHttpServer::~FakeHttpServer()
{
    // stop() lets a handler that is already running finish, and join() waits for it. After that no
    // thread touches the coroutines.
    m_impl->io->stop();
    m_impl->thread.join();
    // Destroying the context destroys the suspended connection coroutines and their sockets while
    // the routes and the TLS context they refer to still exist.
    m_impl->acceptor.reset();
    m_impl->io.reset();
}

std::uint16_t FakeHttpServer::port() const
{
    return m_impl->port;
}

std::string FakeHttpServer::base_url() const
{
    return std::string(m_impl->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_impl->port);
}

// May be called while the server runs; the route applies from the next dispatch on.
void FakeHttpServer::route(std::string method, std::string pattern, FakeHandler handler)
{
    std::scoped_lock lock(m_impl->mutex);
    m_impl->routes.push_back(Impl::Route { std::move(method), std::move(pattern), std::move(handler) });
}

// Returns a snapshot copied under the lock, so later traffic does not change it.
std::vector<FakeRequest> FakeHttpServer::requests() const
{
    std::scoped_lock lock(m_impl->mutex);
    return m_impl->log;
}

void FakeHttpServer::clear_requests()
{
    std::scoped_lock lock(m_impl->mutex);
    m_impl->log.clear();
}

} // namespace vk::test
