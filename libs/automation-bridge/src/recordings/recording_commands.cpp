// Arming, listing and deleting recordings. The files sit in one folder per organisation and user,
// both ids in canonical form, so differently spelled ids of one user share the folder.

#include <vk/bridge/commands.hpp>

#include "recordings/recording_store.hpp"

#include <vk/core/files.hpp>
#include <vk/core/uuid.hpp>

#include <cerrno>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace vk::bridge {

namespace {

namespace fs = std::filesystem;

// Gives the failures of these commands one shared code, so only the message tells them apart.
std::unexpected<CommandError> recording_error(std::string message)
{
    return std::unexpected(CommandError { std::string(codes::recording_error), std::move(message) });
}

// A listing reads no more than a saved document can hold, with room for a hand-edited file.
constexpr std::size_t max_listed_file = 4 * detail::recording_limits::file_bytes;

// Builds the folder path without touching the disk. Both ids are parsed and written out again, so
// the text a caller passes never becomes a path component itself.
CommandResult<fs::path> recordings_dir(
    fs::path const& data_dir, std::string const& organization_id, std::string const& user_id)
{
    auto organization = core::parse_uuid(organization_id);
    if (!organization)
        return recording_error(organization.error().message);
    auto user = core::parse_uuid(user_id);
    if (!user)
        return recording_error(user.error().message);
    if (data_dir.empty())
        return recording_error("unknown path");
    return data_dir / "recordings" / organization->to_string() / user->to_string();
}

// The operation gate is not taken: arming only registers a store and tells the extension.
json arm_node(std::string const& recording_id)
{
    return json { { "type", "recording.arm" }, { "config", { { "recordingId", recording_id } } } };
}

} // namespace

// Registers a store for the session, then tells the extension to record into it, and returns the
// new recording's id once the extension reports that it has finished arming. No file is written
// here; the first saved batch creates it.
asio::awaitable<CommandResult<std::string>> arm_automation_recording(std::shared_ptr<AutomationBridge> bridge,
    RuntimeView& runtime, fs::path data_dir, std::string account_id, std::string session_id,
    std::string organization_id, std::string user_id, std::string name, std::string platform)
{
    // Parsed only to check it; the document below keeps the id as the caller spelled it.
    if (auto account = core::parse_uuid(account_id); !account)
        co_return recording_error(account.error().message);
    if (!co_await runtime.account_session_running(account_id, session_id))
        co_return recording_error("账号浏览器未运行");
    auto recording_uuid = core::new_uuid_v4();
    if (!recording_uuid)
        co_return recording_error(recording_uuid.error().message);
    auto const recording_id = recording_uuid->to_string();
    auto folder = recordings_dir(data_dir, organization_id, user_id);
    if (!folder)
        co_return std::unexpected(folder.error());
    // new_recording_store adds the "events" and "state" members.
    json document { { "accountId", account_id }, { "id", recording_id }, { "name", name }, { "platform", platform },
        { "sessionId", session_id } };

    auto& registry = bridge->recordings();
    {
        // The braces release the lock before the command is awaited. Batches are saved under the
        // same lock, so holding it for the whole wait would block the recordings of other
        // sessions.
        auto guard = co_await registry.mutex.lock();
        auto it = registry.stores.find(session_id);
        // A completed store may be replaced; one in any other state still belongs to a running
        // recording.
        if (it != registry.stores.end() && !detail::is_recording_completed(it->second))
            co_return recording_error("recording already active");
        // Registered before the extension hears of the recording, so its first batch finds the
        // store.
        registry.stores.insert_or_assign(
            session_id, detail::new_recording_store(*folder / (recording_id + ".json"), std::move(document)));
    }

    auto command_id = core::new_uuid_v4();
    if (!command_id)
        co_return recording_error(command_id.error().message);
    // Named before the co_await: g++ 12 may destroy temporaries of a co_await operand twice.
    auto arming = execute_bridge_command(bridge, session_id, command_id->to_string(), arm_node(recording_id), "");
    auto result = co_await std::move(arming);
    if (!result)
        co_return recording_error(result.error().message);
    // An answer alone is not enough: it must be an object whose "state" is "finished". On failure
    // the registered store stays, and a new attempt for this session is refused until
    // clear_media_session erases it, hence the advice to close the browser.
    auto const state = result->is_object() ? result->find("state") : result->end();
    if (!result->is_object() || state == result->end() || *state != "finished")
        co_return recording_error("无法启动录制控件，请关闭录制浏览器后重试");
    co_return recording_id;
}

// Returns the saved documents as they are, in the order the directory gives them, which is not
// sorted.
CommandResult<json> list_local_automation_recordings(fs::path const& data_dir, std::string const& organization_id,
    std::string const& user_id, std::string const& account_id)
{
    if (!account_id.empty()) {
        if (auto account = core::parse_uuid(account_id); !account)
            return recording_error(account.error().message);
    }
    auto folder = recordings_dir(data_dir, organization_id, user_id);
    if (!folder)
        return std::unexpected(folder.error());
    // The folder appears with the first save, so a user without recordings gets an empty list, not
    // an error.
    struct stat info { };
    if (::stat(folder->c_str(), &info) != 0)
        return json::array();

    json documents = json::array();
    std::error_code ec;
    fs::directory_iterator entries(*folder, ec);
    if (ec)
        return recording_error(core::io_error_text(ec));
    for (auto end = fs::directory_iterator(); entries != end; entries.increment(ec)) {
        if (ec)
            return recording_error(core::io_error_text(ec));
        auto const& path = entries->path();
        // Passes over the ".tmp" files that persist_recording writes before its rename.
        if (path.extension() != ".json")
            continue;
        // One file that cannot be read or parsed fails the whole listing instead of being left out
        // unnoticed.
        auto text = core::read_file(path, max_listed_file);
        if (!text)
            return recording_error(text.error().message);
        auto document = core::parse_json(*text, max_listed_file);
        if (!document)
            return recording_error(document.error().message);
        // With an account given, a document that is no object or has no "accountId" is left out;
        // without one it is listed too.
        if (!account_id.empty()) {
            auto const owner = document->is_object() ? document->find("accountId") : document->end();
            if (!document->is_object() || owner == document->end() || *owner != account_id)
                continue;
        }
        documents.push_back(std::move(*document));
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops and the error
    // shows up here.
    if (ec)
        return recording_error(core::io_error_text(ec));
    return documents;
}

// Removes the file only; a store registered for a session is not touched.
CommandResult<> delete_local_automation_recording(fs::path const& data_dir, std::string const& organization_id,
    std::string const& user_id, std::string const& recording_id)
{
    // Files are named by the canonical form, so another spelling of the id finds the same file,
    // and no other text reaches the path.
    auto recording = core::parse_uuid(recording_id);
    if (!recording)
        return recording_error(recording.error().message);
    auto folder = recordings_dir(data_dir, organization_id, user_id);
    if (!folder)
        return std::unexpected(folder.error());
    auto const path = *folder / (recording->to_string() + ".json");
    // A file that is already gone counts as deleted, so the call can be repeated.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return recording_error(core::io_error_text(errno));
    return {};
}

} // namespace vk::bridge
