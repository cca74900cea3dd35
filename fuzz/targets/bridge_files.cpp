// The automation bridge's readers that write files from what the extension sends, in a private
// data folder:
// - recording batches (append_recording_batch), one JSON line each, into a freshly armed
//   recording: only the recording's own file is ever written, inside the recordings folder; it is
//   absent until a batch is saved and then always the whole document the store holds; a refused
//   batch changes neither; the limits on events hold.
// - screenshot evidence (save_automation_screenshot): a screenshot is saved exactly when its ids
//   are UUIDs and its data URL is the JPEG prefix and canonical base64 of at least one byte; a
//   saved file holds exactly the decoded bytes at <data>/automation-evidence/<run>/<command>.jpg,
//   the result names it with its size and digest, and a refused one writes nothing at all.
// Input layout: bit 0 of the first byte picks the reader. Evidence: with bit 1 set the ids are
// fixed UUIDs and the rest is the data URL; otherwise the first two lines are the run and command
// ids and the rest is the data URL.

#include "../fuzz_target.hpp"

#include "recordings/recording_store.hpp"

#include <vk/bridge/commands.hpp>
#include <vk/core/crypto.hpp>
#include <vk/core/encoding.hpp>
#include <vk/core/files.hpp>
#include <vk/core/json.hpp>
#include <vk/core/uuid.hpp>

#include <sys/stat.h>

#include <set>
#include <string>

using namespace vk;
namespace fs = std::filesystem;

namespace {

fs::path const& scratch()
{
    static fuzz::ScratchFolder const folder("vk-fuzz-bridge-files");
    return folder.path();
}

std::set<fs::path> tree(fs::path const& folder)
{
    std::set<fs::path> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        found.insert(it->path());
    VK_FUZZ_CHECK(!ec);
    return found;
}

constexpr std::string_view recording_id = "3f2b6c1e-8a4d-4e5f-9b7a-0c1d2e3f4a5b";

void recording_batches(std::string_view lines)
{
    auto const folder = scratch() / "recordings";
    auto const path = folder / (std::string(recording_id) + ".json");
    auto store = bridge::detail::new_recording_store(path,
        core::json { { "accountId", "a" }, { "id", recording_id }, { "name", "n" }, { "platform", "p" },
            { "sessionId", "s" } });
    bool saved = false;
    while (!lines.empty()) {
        auto const end = lines.find('\n');
        auto const line = lines.substr(0, end);
        lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
        auto batch = core::parse_json(line, 1 << 20);
        if (!batch)
            continue;
        auto const before = store.document;
        auto const seen_before = store.seen_event_ids;
        auto appended = bridge::detail::append_recording_batch(store, *batch);
        if (!appended)
            VK_FUZZ_CHECK(store.document == before && store.seen_event_ids == seen_before);
        // Only the very first batch, if it is empty, is acknowledged without a save.
        else if (!store.seen_event_ids.empty())
            saved = true;
        for (auto const& entry : tree(scratch()))
            VK_FUZZ_CHECK(entry == folder || entry == path);
        auto const& events = store.document["events"];
        VK_FUZZ_CHECK(events.is_array() && events.size() <= bridge::detail::recording_limits::recording_events);
        VK_FUZZ_CHECK(events.size() == store.seen_event_ids.size());
        struct stat info { };
        if (::lstat(path.c_str(), &info) != 0) {
            VK_FUZZ_CHECK(!saved);
            continue;
        }
        VK_FUZZ_CHECK(S_ISREG(info.st_mode) && (info.st_mode & 077) == 0);
        auto text = core::read_file(path, 2 * bridge::detail::recording_limits::file_bytes);
        VK_FUZZ_CHECK(text && text->size() <= bridge::detail::recording_limits::file_bytes);
        auto on_disk = core::parse_json(*text, 2 * bridge::detail::recording_limits::file_bytes);
        VK_FUZZ_CHECK(on_disk && *on_disk == store.document);
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

// Canonical standard base64 of at least one byte: whole quanta, "=" only as the last one or two
// characters, and the bits that padding leaves unused zero.
bool canonical_base64(std::string_view text)
{
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (text.empty() || text.size() % 4 != 0)
        return false;
    std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
    auto const body = text.substr(0, text.size() - padding);
    if (body.find_first_not_of(alphabet) != std::string_view::npos)
        return false;
    auto const last = alphabet.find(body.back());
    if (padding == 2)
        return (last & 0x0F) == 0;
    if (padding == 1)
        return (last & 0x03) == 0;
    return true;
}

constexpr std::string_view jpeg_prefix = "data:image/jpeg;base64,";

void screenshot_evidence(std::string const& run_id, std::string const& command_id, std::string const& data_url)
{
    auto const data_dir = scratch() / "data";
    auto saved = bridge::save_automation_screenshot(data_dir, run_id, command_id, data_url);
    bool const acceptable = core::is_uuid(run_id) && core::is_uuid(command_id) && data_url.starts_with(jpeg_prefix)
        && data_url.size() <= 8'000'000 && canonical_base64(std::string_view(data_url).substr(jpeg_prefix.size()));
    VK_FUZZ_CHECK(saved.has_value() == acceptable);
    if (!saved) {
        VK_FUZZ_CHECK(saved.error().code == "AUTOMATION_EVIDENCE_INVALID");
        VK_FUZZ_CHECK(!fs::exists(data_dir));
        return;
    }
    auto const folder = data_dir / "automation-evidence" / run_id;
    auto const path = folder / (command_id + ".jpg");
    auto const found = tree(scratch());
    VK_FUZZ_CHECK(found == (std::set<fs::path> { data_dir, data_dir / "automation-evidence", folder, path }));
    auto bytes = core::read_file(path, 8'000'000);
    VK_FUZZ_CHECK(bytes);
    VK_FUZZ_CHECK(core::base64_encode(*bytes) == std::string_view(data_url).substr(jpeg_prefix.size()));
    VK_FUZZ_CHECK(saved->path == path.native() && saved->bytes == bytes->size());
    auto digest = core::sha256(*bytes);
    VK_FUZZ_CHECK(digest && saved->sha256 == core::hex_encode(*digest));
    std::error_code ignored;
    fs::remove_all(data_dir, ignored);
}

} // namespace

VK_FUZZ_TARGET(bridge_files)
{
    if (size == 0)
        return 0;
    auto const rest = fuzz::as_text(data + 1, size - 1);
    if ((data[0] & 1) == 0) {
        recording_batches(rest);
        return 0;
    }
    if (data[0] & 2) {
        screenshot_evidence("0f8fad5b-d9cb-469f-a165-70867728950e", "7c9e6679-7425-40de-944b-e07fc1f90ae7",
            std::string(jpeg_prefix) + std::string(rest));
        return 0;
    }
    auto const first = rest.find('\n');
    auto const second = first == std::string_view::npos ? first : rest.find('\n', first + 1);
    if (second == std::string_view::npos)
        return 0;
    screenshot_evidence(std::string(rest.substr(0, first)), std::string(rest.substr(first + 1, second - first - 1)),
        std::string(rest.substr(second + 1)));
    return 0;
}
