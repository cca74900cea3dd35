#pragma once

// The update package that was downloaded and verified, and the lock that keeps one download or
// installation at a time.

#include "updater/updates.hpp"

#include <vk/core/async_semaphore.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace vk::desktop {

struct PendingUpdate {
    UpdateRelease release;
    std::string release_id; // as the page gave it to the download, compared byte for byte
    std::filesystem::path path; // ".../desktop-updates/pending-update.bin"
    std::string sha256; // of the package bytes, 64 lower-case hex digits
};

// One per process, in memory only. The lock is only ever tried, never waited for: a second update
// operation is refused at once instead of queueing behind a download of up to half an hour.
class UpdateState {
public:
    using Guard = core::AsyncMutex::Guard;

    [[nodiscard]] std::optional<Guard> try_lock() { return m_lock.try_lock(); }

    // The kept package; reachable only with the lock held.
    [[nodiscard]] std::optional<PendingUpdate>& pending(Guard const&) { return m_pending; }

private:
    core::AsyncMutex m_lock;
    std::optional<PendingUpdate> m_pending;
};

} // namespace vk::desktop
