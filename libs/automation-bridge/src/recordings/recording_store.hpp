#pragma once

// The recording being filled for one browser session: its document as last saved, the ids of its
// events, and the file it is saved to after every batch.

#include <vk/bridge/automation_bridge.hpp>
#include <vk/core/async_semaphore.hpp>

#include <filesystem>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace vk::bridge::detail {

namespace recording_limits {
inline constexpr std::size_t batch_events = 100;
inline constexpr std::size_t recording_events = 2'000;
inline constexpr std::size_t max_event_id = 99;
inline constexpr std::size_t file_bytes = 1'000'000;
} // namespace recording_limits

struct RecordingStore {
    std::filesystem::path path;
    json document;
    std::unordered_set<std::string> seen_event_ids;
};

// A store for `document` with no events yet, "interrupted"; nothing is written.
[[nodiscard]] RecordingStore new_recording_store(std::filesystem::path path, json document);

// Appends the batch's new events and saves the whole document. On any failure the store keeps what
// was last saved, so the extension can send the same batch again. Error messages are the texts the
// extension receives in its "recordingAck".
[[nodiscard]] core::Result<void> append_recording_batch(RecordingStore& store, json const& batch);

// Saves through "<id>.tmp", forced to disk, renamed over "<id>.json", so a listing never sees half
// a document.
[[nodiscard]] core::Result<void> persist_recording(RecordingStore const& store);

[[nodiscard]] bool is_recording_completed(RecordingStore const& store);

// activeRecordings. The lock is held from the look-up of a session's store through its save and the
// writing of the acknowledgement, so a store is only touched under it.
class RecordingRegistry {
public:
    core::AsyncMutex mutex;
    std::unordered_map<std::string, RecordingStore> stores;
};

[[nodiscard]] std::shared_ptr<RecordingRegistry> make_recording_registry();

// The "recordingAck" line (with its line feed) for a batch, after its append succeeded or failed.
[[nodiscard]] std::string recording_ack_line(json const& batch, core::Result<void> const& appended);

} // namespace vk::bridge::detail
