/*
 * Bounds the number of open connections and limits how often refusals are logged. Admission lists
 * an entry for the connection and hands back a ticket; when the list is full it evicts the
 * connection that has been idle longest, or returns null if none is idle. Tickets share the state
 * with the cap, so a ticket may outlive it, and close functions run only after the mutex is
 * released. The refusal log writes the first refusal at once, counts those that follow within the
 * interval, and leaves the total to a single timer.
 */
#include <vk/core/loopback_admission.hpp>

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <list>
#include <mutex>
#include <vector>

namespace vk::core {

using Clock = std::chrono::steady_clock;

struct ConnectionCap::Entry {
    std::function<void()> close;
    bool idle = true;
    Clock::time_point idle_since = Clock::now();
    // Set under the mutex and never cleared; from then on busy() returns false for this
    // connection.
    bool closed_for_room = false;
    // Its place in the state's list while it counts: leaving costs the same with 10 or 10,000.
    bool listed = false;
    // Valid only while listed is true.
    std::list<std::shared_ptr<Entry>>::iterator position;
};

struct ConnectionCap::State {
    explicit State(std::size_t max)
        : max_connections(max)
    {
    }

    std::size_t const max_connections;
    mutable std::mutex mutex;
    std::list<std::shared_ptr<Entry>> entries;

    // Under the mutex.
    void add(std::shared_ptr<Entry> const& entry)
    {
        entry->position = entries.insert(entries.end(), entry);
        entry->listed = true;
    }
    // Does nothing for an entry already taken out, so a ticket that leaves after an eviction or
    // close_all() does not erase through a dead iterator.
    void remove(std::shared_ptr<Entry> const& entry)
    {
        if (!entry->listed)
            return;
        entry->listed = false;
        entries.erase(entry->position);
    }
};

ConnectionCap::Ticket::Ticket(std::shared_ptr<State> state, std::shared_ptr<Entry> entry)
    : m_state(std::move(state))
    , m_entry(std::move(entry))
{
}

ConnectionCap::Ticket::~Ticket()
{
    leave();
}

void ConnectionCap::Ticket::idle()
{
    std::lock_guard lock(m_state->mutex);
    m_entry->idle = true;
    m_entry->idle_since = Clock::now();
}

// False means the connection was already chosen for closing, so the caller must not start work on
// it. Eviction takes the same mutex, so a connection marked busy here cannot be picked as idle.
bool ConnectionCap::Ticket::busy()
{
    std::lock_guard lock(m_state->mutex);
    if (m_entry->closed_for_room)
        return false;
    m_entry->idle = false;
    return true;
}

void ConnectionCap::Ticket::leave()
{
    // Declared before the lock so that it is destroyed after the unlock: its destructor may end a
    // connection and run further code.
    std::function<void()> close;
    std::lock_guard lock(m_state->mutex);
    m_state->remove(m_entry);
    // The close function may hold the connection's last reference; it goes with the ticket.
    close = std::move(m_entry->close);
}

ConnectionCap::ConnectionCap(std::size_t max_connections)
    : m_state(std::make_shared<State>(max_connections))
{
}

std::shared_ptr<ConnectionCap::Ticket> ConnectionCap::admit(std::function<void()> close)
{
    auto entry = std::make_shared<Entry>();
    entry->close = std::move(close);
    std::function<void()> close_oldest;
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->entries.size() >= m_state->max_connections) {
            std::shared_ptr<Entry> oldest;
            for (auto const& candidate : m_state->entries) {
                if (candidate->idle && (!oldest || candidate->idle_since < oldest->idle_since))
                    oldest = candidate;
            }
            // With a maximum of 0 the list stays empty, so this refuses each connection.
            if (!oldest)
                return nullptr;
            oldest->closed_for_room = true;
            close_oldest = std::move(oldest->close);
            m_state->remove(oldest);
        }
        // Under the same lock as the removal, so the list never grows past the maximum.
        m_state->add(entry);
    }
    if (close_oldest)
        close_oldest();
    return std::make_shared<Ticket>(m_state, std::move(entry));
}

void ConnectionCap::close_all()
{
    std::vector<std::function<void()>> closes;
    {
        std::lock_guard lock(m_state->mutex);
        closes.reserve(m_state->entries.size());
        for (auto const& entry : m_state->entries) {
            entry->closed_for_room = true;
            // Cleared by hand because clear() below invalidates the stored positions.
            entry->listed = false;
            closes.push_back(std::move(entry->close));
        }
        m_state->entries.clear();
    }
    for (auto& close : closes)
        if (close)
            close();
}

std::size_t ConnectionCap::size() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->entries.size();
}

namespace {

// 2000 ms gives "2 s", while 1500 ms stays "1500 ms".
std::string duration_text(Clock::duration duration)
{
    auto const millis = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    if (millis % 1000 == 0)
        return std::to_string(millis / 1000) + " s";
    return std::to_string(millis) + " ms";
}

} // namespace

struct RefusalLog::State {
    asio::any_io_executor executor;
    Clock::duration interval;
    std::string prefix;
    std::function<void(std::string_view)> write;

    std::mutex mutex;
    Clock::time_point quiet_until {};
    std::uint64_t counted = 0;
    // True while a timer is pending, so later refusals only raise the count.
    bool summary_due = false;
};

RefusalLog::RefusalLog(asio::any_io_executor executor, Clock::duration interval, std::string prefix,
    std::function<void(std::string_view)> write)
    : m_state(std::make_shared<State>())
{
    m_state->executor = std::move(executor);
    m_state->interval = interval;
    m_state->prefix = std::move(prefix);
    m_state->write = std::move(write);
}

// With a 10 s interval, refusals at 0, 2 and 5 s write one line at 0 s and a summary counting 2 at
// 10 s.
void RefusalLog::refused(std::string_view reason)
{
    auto const now = Clock::now();
    // Kept alive by its own handler, since destroying a timer cancels its wait.
    std::shared_ptr<asio::steady_timer> timer;
    {
        std::lock_guard lock(m_state->mutex);
        if (now >= m_state->quiet_until) {
            m_state->quiet_until = now + m_state->interval;
        } else {
            ++m_state->counted;
            if (m_state->summary_due)
                return;
            m_state->summary_due = true;
            timer = std::make_shared<asio::steady_timer>(m_state->executor, m_state->quiet_until);
        }
    }
    if (!timer) {
        m_state->write(m_state->prefix + std::string(reason));
        return;
    }
    // The timer keeps only a weak hold: a log destroyed meanwhile writes nothing more.
    timer->async_wait([timer, weak = std::weak_ptr<State>(m_state)](boost::system::error_code ec) {
        auto state = weak.lock();
        if (ec || !state)
            return;
        std::uint64_t counted = 0;
        {
            std::lock_guard lock(state->mutex);
            counted = std::exchange(state->counted, 0);
            state->summary_due = false;
        }
        state->write(state->prefix + std::to_string(counted) + " more connection" + (counted == 1 ? "" : "s")
            + " refused in the last " + duration_text(state->interval));
    });
}

} // namespace vk::core
