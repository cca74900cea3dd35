/*
 * Fills a recording batch by batch and keeps the store in memory equal to its file.
 * append_recording_batch checks the whole batch, merges the new events into a copy, saves the copy
 * and only then puts it in the store's place. recording_ack_line turns the outcome into the reply
 * for the extension. Because events are told apart by id, a batch whose acknowledgement was lost
 * can be sent again without storing anything twice.
 */
#include "recordings/recording_store.hpp"

#include <vk/core/files.hpp>

#include <cerrno>
#include <cstdio>

namespace vk::bridge::detail {

namespace {

core::Error refuse(char const* text)
{
    return { core::ErrorKind::InvalidInput, text };
}

// The id must be a string of 1 to 99 bytes; the other members of an event are not checked.
bool is_valid_event(json const& event)
{
    if (!event.is_object())
        return false;
    auto it = event.find("id");
    if (it == event.end() || !it->is_string())
        return false;
    auto const& id = it->get_ref<std::string const&>();
    return !id.empty() && id.size() <= recording_limits::max_event_id;
}

// Needs an event that passed is_valid_event, since a missing id is not checked for. The reference
// points into the event.
std::string const& event_id(json const& event)
{
    return event.find("id")->get_ref<std::string const&>();
}

} // namespace

// Replaces any "events" and "state" the caller put in. The state stays "interrupted" until a batch
// says it is the last, so a recording that is cut short is already marked so on disk.
RecordingStore new_recording_store(std::filesystem::path path, json document)
{
    document["events"] = json::array();
    document["state"] = "interrupted";
    return RecordingStore { std::move(path), std::move(document), {} };
}

bool is_recording_completed(RecordingStore const& store)
{
    auto it = store.document.find("state");
    return it != store.document.end() && it->is_string() && it->get_ref<std::string const&>() == "completed";
}

core::Result<void> append_recording_batch(RecordingStore& store, json const& batch)
{
    auto const recording_id = batch.find("recordingId");
    if (recording_id == batch.end() || *recording_id != store.document["id"])
        return std::unexpected(refuse("recording mismatch"));
    auto const events_it = batch.find("events");
    if (events_it == batch.end() || !events_it->is_array())
        return std::unexpected(refuse("invalid events"));
    auto const& events = *events_it;
    if (events.size() > recording_limits::batch_events)
        return std::unexpected(refuse("batch too large"));
    bool const completed = is_recording_completed(store);
    for (auto const& event : events) {
        if (!is_valid_event(event))
            return std::unexpected(refuse("invalid event id"));
    }
    // After the end only repeats are accepted: a resent last batch succeeds, while one unknown id
    // refuses the whole batch.
    if (completed) {
        for (auto const& event : events) {
            if (!store.seen_event_ids.contains(event_id(event)))
                return std::unexpected(refuse("recording already finished"));
        }
    }
    // Nothing is recorded and nothing is new, so no file is created.
    if (events.empty() && store.seen_event_ids.empty())
        return {};

    // The store must equal what is on disk whatever fails below.
    auto document = store.document;
    auto seen = store.seen_event_ids;
    auto& stored = document["events"];
    // insert reports false for a known id, which also catches an id that occurs twice within this
    // batch.
    for (auto const& event : events) {
        if (seen.insert(event_id(event)).second)
            stored.push_back(event);
    }
    // Checked after repeats are dropped: 1,950 stored events and a batch of 100 with 50 repeats
    // make 2,000 and pass; with 49 repeats they make 2,001 and the batch is refused.
    if (stored.size() > recording_limits::recording_events)
        return std::unexpected(refuse("too many events"));
    auto const finished = batch.find("finished");
    if (finished != batch.end() && finished->is_boolean() && finished->get<bool>())
        document["state"] = "completed";

    RecordingStore candidate { store.path, std::move(document), std::move(seen) };
    if (auto saved = persist_recording(candidate); !saved)
        return saved;
    store = std::move(candidate);
    return {};
}

core::Result<void> persist_recording(RecordingStore const& store)
{
    auto const text = core::to_text(store.document);
    // The limit applies to the whole serialised document, not to the batch that was added.
    if (text.size() > recording_limits::file_bytes)
        return std::unexpected(refuse("recording size limit reached"));
    if (auto created = core::create_private_dir(store.path.parent_path()); !created)
        return created;
    // Same folder, other extension: the rename stays within one file system and can replace the
    // old file in one step.
    auto temporary = store.path;
    temporary.replace_extension(".tmp");
    // A temporary file left by a failed save is simply overwritten here.
    if (auto written = core::write_private_file(temporary, text, core::FileSync::ToDisk); !written)
        return written;
    if (std::rename(temporary.c_str(), store.path.c_str()) != 0)
        return std::unexpected(core::from_errno("cannot save " + store.path.native(), errno));
    return {};
}

std::shared_ptr<RecordingRegistry> make_recording_registry()
{
    return std::make_shared<RecordingRegistry>();
}

// Echoes "batchId" in whatever JSON type it came, or null if it is missing, so the extension can
// match the reply.
std::string recording_ack_line(json const& batch, core::Result<void> const& appended)
{
    auto const batch_id = batch.find("batchId");
    json ack { { "kind", "recordingAck" }, { "batchId", batch_id == batch.end() ? json(nullptr) : *batch_id },
        { "ok", appended.has_value() }, { "error", appended ? json(nullptr) : json(appended.error().message) } };
    return core::to_text(ack) + "\n";
}

} // namespace vk::bridge::detail
