#include "connection.hpp"

#include "media/media_relay.hpp"
#include "outbound.hpp"
#include "recordings/recording_store.hpp"

#include <vk/core/async_runtime.hpp>
#include <vk/core/async_semaphore.hpp>
#include <vk/core/async_timeout.hpp>
#include <vk/core/utf8.hpp>
#include <vk/core/uuid.hpp>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <array>

namespace vk::bridge {

using core::use_tuple;

namespace {

constexpr std::size_t read_buffer_size = 8192;
// Lines queued together are written together up to this size.
constexpr std::size_t batch_bytes = 64 * 1024;

core::Error io_error(boost::system::error_code ec)
{
    return { core::ErrorKind::Io, core::io_error_text(ec) };
}

// A member that is missing or not a text counts as empty.
std::string_view text_member(json const& message, char const* key)
{
    auto it = message.find(key);
    if (it == message.end() || !it->is_string())
        return {};
    return it->get_ref<std::string const&>();
}

} // namespace

namespace detail {

// Outside the coroutine: g++ 12 cannot build a braced JSON literal inside one.
std::string pair_message(std::string const& session_id, bool media_enabled)
{
    return core::to_text(json { { "kind", "pair" }, { "mediaEnabled", media_enabled }, { "sessionId", session_id } })
        + "\n";
}

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(asio::ip::tcp::socket socket, std::shared_ptr<AutomationBridge> bridge, BridgeOptions const& options)
        : m_socket(std::move(socket))
        , m_bridge(std::move(bridge))
        , m_options(options)
        , m_splitter(options.max_first_line)
    {
    }

    asio::awaitable<core::Result<void>> serve()
    {
        // Writes are tried in place first and only wait (under the write time-out) for what the
        // socket does not take at once.
        boost::system::error_code ec;
        m_socket.non_blocking(true, ec);
        if (ec)
            co_return std::unexpected(io_error(ec));
        auto paired = co_await pair();
        m_unpaired.reset();
        if (!paired) {
            close();
            if (m_closed_for_room)
                co_return core::fail(core::ErrorKind::Closed, "closed to make room for a newer connection");
            co_return paired;
        }

        // Whichever loop ends first ends the connection and cancels the other, also when it
        // throws: waiting for the other to finish too could wait for ever.
        auto self = shared_from_this();
        auto executor = co_await asio::this_coro::executor;
        auto [order, read_failure, read_outcome, write_failure, write_outcome]
            = co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, read_loop(), asio::deferred),
                asio::co_spawn(executor, write_loop(), asio::deferred))
                  .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);

        // The same clean-up after an error as after a clean end: a connection that can no longer
        // deliver must not count as paired, and its queue must fail its senders at once.
        m_bridge->unregister_connection(m_session_id, m_connection_id);
        m_outbound->close();
        m_abandoned->store(true);
        close();
        bool const read_first = order[0] == 0;
        if (auto const& failure = read_first ? read_failure : write_failure)
            std::rethrow_exception(failure);
        co_return read_first ? std::move(read_outcome) : std::move(write_outcome);
    }

    [[nodiscard]] bool paired() const { return !m_session_id.empty(); }

    // Counts this connection among the unpaired ones until it pairs or ends.
    void count_as_unpaired(std::shared_ptr<core::ConnectionCap::Ticket> ticket) { m_unpaired = std::move(ticket); }

    // On the connection's strand: the unpaired cap needs room for a newer connection.
    void close_for_room()
    {
        m_closed_for_room = true;
        close();
    }

private:
    asio::awaitable<core::Result<void>> pair()
    {
        auto line = co_await core::with_timeout(read_line(), m_options.hello_timeout);
        if (!line && line.error().kind == core::ErrorKind::Timeout)
            co_return core::fail(core::ErrorKind::Timeout, "no hello in time");
        if (!line)
            co_return std::unexpected(line.error());
        if (!*line)
            co_return core::fail(core::ErrorKind::InvalidInput, "missing hello");

        auto hello = core::parse_json(**line, m_options.max_first_line);
        if (!hello)
            co_return std::unexpected(hello.error());
        if (!hello->is_object() || text_member(*hello, "kind") != "hello"
            || !wire::is_accepted_origin(text_member(*hello, "origin"), m_options.extension_id))
            co_return core::fail(core::ErrorKind::InvalidInput, "invalid pairing");
        auto const nonce = text_member(*hello, "nonce");
        if (nonce.empty())
            co_return core::fail(core::ErrorKind::InvalidInput, "invalid pairing");

        // From here on the connection is no longer idle, so it cannot be closed to make room
        // after it has used its nonce; one already chosen to go does not use it.
        if (!m_unpaired->busy())
            co_return core::fail(core::ErrorKind::Closed, "closed to make room for a newer connection");
        // Removed before anything else can fail: a nonce is used at most once.
        auto session_id = m_bridge->take_pairing(std::string(nonce));
        if (!session_id)
            co_return core::fail(core::ErrorKind::InvalidInput, "unknown pairing nonce");
        // Paired from here on: the slot goes back before "pair" is written, so a peer that reads
        // it and connects again finds room. Only a paired connection may send long lines.
        m_unpaired.reset();
        m_splitter.set_max_line(m_options.max_line);
        m_session_id = std::move(*session_id);

        auto connection_id = core::new_uuid_v4();
        if (!connection_id)
            co_return std::unexpected(connection_id.error());
        m_connection_id = connection_id->to_string();
        m_outbound = std::make_shared<detail::OutboundQueue>(defaults::outbound_capacity);
        m_bridge->register_connection(m_session_id,
            BridgeConnection { m_connection_id, BridgeSender(std::make_shared<detail::SenderRef>(m_outbound)) });

        bool const media_enabled = m_bridge->media_session(m_session_id).has_value();
        // Written before the writer starts draining the queue, so "pair" is always the first line.
        auto pair_line = pair_message(m_session_id, media_enabled);
        auto written = co_await write_line(pair_line);
        if (!written) {
            m_bridge->unregister_connection(m_session_id, m_connection_id);
            m_outbound->close();
            co_return written;
        }
        co_return core::Result<void> {};
    }

    // The next line, or nothing at a clean end of the stream.
    asio::awaitable<core::Result<std::optional<std::string>>> read_line()
    {
        std::string line;
        for (;;) {
            auto status = m_splitter.next(line);
            if (status == wire::LineSplitter::Status::NeedMore && m_eof) {
                status = m_splitter.rest(line);
                if (status == wire::LineSplitter::Status::NeedMore)
                    co_return std::optional<std::string> {};
            }
            if (status == wire::LineSplitter::Status::TooLong)
                co_return core::fail(core::ErrorKind::TooLarge,
                    "line is longer than " + std::to_string(m_splitter.max_line()) + " bytes");
            if (status == wire::LineSplitter::Status::Line) {
                if (!core::is_valid_utf8(line))
                    co_return core::fail(core::ErrorKind::InvalidInput, "stream did not contain valid UTF-8");
                co_return std::optional<std::string>(std::move(line));
            }
            auto [ec, n] = co_await m_socket.async_read_some(asio::buffer(m_read_buffer), use_tuple);
            if (ec == asio::error::eof) {
                m_eof = true;
                continue;
            }
            if (ec)
                co_return std::unexpected(io_error(ec));
            m_splitter.feed(std::string_view(m_read_buffer.data(), n));
        }
    }

    asio::awaitable<core::Result<void>> read_loop()
    {
        for (;;) {
            auto line = co_await read_line();
            if (!line)
                co_return std::unexpected(line.error());
            if (!*line)
                co_return core::Result<void> {};
            auto message = core::parse_json(**line, m_options.max_line);
            if (!message)
                co_return std::unexpected(message.error());
            auto handling = handle(std::move(*message));
            if (auto handled = co_await std::move(handling); !handled)
                co_return handled;
        }
    }

    asio::awaitable<core::Result<void>> handle(json message)
    {
        if (!message.is_object() || text_member(message, "sessionId") != m_session_id)
            co_return core::Result<void> {};
        auto const kind = text_member(message, "kind");
        if (kind == "mediaRequest")
            co_return co_await start_media_request(std::move(message));
        if (kind == "recordingBatch")
            co_return co_await append_recording(std::move(message));
        if (kind == "result")
            m_bridge->deliver_result(std::move(message));
        // Every other kind, and a second "hello", is ignored without an answer.
        co_return core::Result<void> {};
    }

    // Runs beside the message loop; its answer is written when it is ready, in finishing order.
    asio::awaitable<core::Result<void>> start_media_request(json message)
    {
        if (m_media_in_flight >= defaults::max_media_tasks)
        {
            auto const busy = core::to_text(detail::media_busy_response(message)) + "\n";
            co_return co_await write_line(busy);
        }
        ++m_media_in_flight;
        detail::MediaRequestContext context { m_options.media_timeout, m_options.blocking, m_abandoned };
        auto executor = co_await asio::this_coro::executor;
        asio::co_spawn(executor,
                       answer_media_request(shared_from_this(), m_bridge->media_session(m_session_id), std::move(message),
                                            std::move(context)),
                       asio::detached);
        co_return core::Result<void> {};
    }

    static asio::awaitable<void> answer_media_request(std::shared_ptr<Connection> self,
                                                      std::optional<MediaSession> session, json message,
                                                      detail::MediaRequestContext context)
    {
        std::string line;
        try {
            auto serving = detail::serve_media_request(std::move(session), std::move(message), std::move(context));
            line = core::to_text(co_await std::move(serving)) + "\n";
        } catch (std::exception const&) {
            line.clear(); // a failed task answers nothing
        }
        --self->m_media_in_flight;
        // A write failure ends the connection through its own loops; nothing to add here.
        if (!line.empty() && !self->m_abandoned->load())
            (void)co_await self->write_line(line);
    }

    // The registry's lock is held through the save and the acknowledgement, so batches of one
    // recording are saved and answered in order.
    asio::awaitable<core::Result<void>> append_recording(json message)
    {
        auto& registry = m_bridge->recordings();
        auto guard = co_await registry.mutex.lock();
        auto it = registry.stores.find(m_session_id);
        if (it == registry.stores.end())
            co_return core::Result<void> {};
        auto* store = &it->second;
        auto appended = co_await core::run_blocking_on(
            m_options.blocking, [store, &message] { return detail::append_recording_batch(*store, message); });
        auto const ack = detail::recording_ack_line(message, appended);
        co_return co_await write_line(ack);
    }

    asio::awaitable<core::Result<void>> write_loop()
    {
        std::string batch;
        std::optional<std::string> carried;
        for (;;) {
            core::Result<std::string> line;
            if (carried) {
                line = std::move(*carried);
                carried.reset();
            } else {
                // Closed once every sender is gone, after what they queued has been written.
                line = co_await m_outbound->pop();
                if (!line)
                    co_return core::Result<void> {};
            }
            // Small lines queued meanwhile (commands sent at once) leave with this one in a single
            // write, so the host wakes once for them; a large line is never copied.
            batch.clear();
            if (line->size() < batch_bytes) {
                while (auto next = m_outbound->try_pop()) {
                    if ((batch.empty() ? line->size() : batch.size()) + next->size() > batch_bytes) {
                        carried = std::move(next);
                        break;
                    }
                    // Copied, not moved in: the batch keeps its room from one write to the next
                    // instead of growing a line's text into a large block every time.
                    if (batch.empty())
                        batch += *line;
                    batch += *next;
                }
            }
            auto written = co_await write_line(batch.empty() ? *line : batch);
            if (!written)
                co_return written;
        }
    }

    asio::awaitable<core::Result<void>> write_line(std::string_view line)
    {
        // Queued lines, media answers and acknowledgements come from different coroutines of this
        // connection; one whole line at a time.
        auto write_guard = co_await m_write_mutex.lock();
        // A line that fits the socket's buffer goes out at once, with no timer to arm and cancel.
        boost::system::error_code ec;
        std::size_t const taken = m_socket.write_some(asio::buffer(line), ec);
        if (ec && ec != asio::error::would_block)
            co_return std::unexpected(io_error(ec));
        line.remove_prefix(ec ? 0 : taken);
        if (line.empty())
            co_return core::Result<void> {};
        // A peer that stops reading must not hold this connection (and its senders) forever.
        auto outcome = co_await core::with_timeout(
            asio::async_write(m_socket, asio::buffer(line), use_tuple), m_options.write_timeout);
        if (!outcome)
            co_return core::fail(core::ErrorKind::Timeout, "write to the automation extension timed out");
        auto [write_error, n] = *outcome;
        if (write_error)
            co_return std::unexpected(io_error(write_error));
        co_return core::Result<void> {};
    }

    void close()
    {
        boost::system::error_code ignored;
        m_socket.shutdown(asio::socket_base::shutdown_both, ignored);
        m_socket.close(ignored);
    }

    asio::ip::tcp::socket m_socket;
    std::shared_ptr<AutomationBridge> m_bridge;
    BridgeOptions const& m_options;
    wire::LineSplitter m_splitter;
    std::array<char, read_buffer_size> m_read_buffer {};
    bool m_eof = false;
    bool m_closed_for_room = false;
    std::shared_ptr<core::ConnectionCap::Ticket> m_unpaired;
    std::string m_session_id;
    std::string m_connection_id;
    std::shared_ptr<detail::OutboundQueue> m_outbound;
    core::AsyncMutex m_write_mutex;
    std::size_t m_media_in_flight = 0; // touched only on this connection's strand
    std::shared_ptr<std::atomic<bool>> m_abandoned = std::make_shared<std::atomic<bool>>(false);
};

} // namespace detail

void ConnectionServer::spawn(asio::ip::tcp::socket socket, std::shared_ptr<AutomationBridge> bridge)
{
    boost::system::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    // Reader and writer of one connection take turns on one strand.
    auto executor = core::strand_of(socket.get_executor());
    auto connection = std::make_shared<detail::Connection>(std::move(socket), bridge, bridge->m_options);
    // At the cap the connection that has waited longest for its "hello" makes room. Every
    // unpaired connection only waits for its first line, so one is always there to go.
    auto ticket = bridge->m_unpaired.admit([executor, weak = std::weak_ptr<detail::Connection>(connection)] {
        asio::post(executor, [weak] {
            if (auto alive = weak.lock())
                alive->close_for_room();
        });
    });
    if (!ticket) {
        bridge->report_refusal("too many unpaired connections");
        return;
    }
    connection->count_as_unpaired(std::move(ticket));

    asio::co_spawn(
        executor, connection->serve(), [bridge, connection](std::exception_ptr error, core::Result<void> outcome) {
            if (error) {
                try {
                    std::rethrow_exception(error);
                } catch (std::exception const& e) {
                    bridge->report(std::string("internal error: ") + e.what());
                }
                return;
            }
            if (outcome)
                return;
            // Before pairing anyone may connect, so those ends are summed up rather than each logged.
            if (connection->paired())
                bridge->report(outcome.error().message);
            else
                bridge->report_refusal(outcome.error().message);
        });
}

} // namespace vk::bridge
