// Screenshot evidence: one JPEG per run and command. Every check comes before anything is written,
// so a refused screenshot leaves no folder behind.

#include <vk/bridge/commands.hpp>

#include <vk/core/crypto.hpp>
#include <vk/core/encoding.hpp>
#include <vk/core/files.hpp>
#include <vk/core/uuid.hpp>

namespace vk::bridge {

namespace {

constexpr std::string_view jpeg_prefix = "data:image/jpeg;base64,";
constexpr std::size_t max_data_url = 8'000'000;

std::unexpected<CommandError> invalid()
{
    return std::unexpected(CommandError { std::string(codes::evidence_invalid), "invalid screenshot evidence" });
}

std::unexpected<CommandError> io_failure(std::string message)
{
    return std::unexpected(CommandError { std::string(codes::evidence_io), std::move(message) });
}

} // namespace

CommandResult<SavedEvidence> save_automation_screenshot(std::filesystem::path const& data_dir,
    std::string const& run_id, std::string const& command_id, std::string const& data_url)
{
    // The ids pass the UUID test before they become path components, so neither can climb out.
    if (!core::is_uuid(run_id) || !core::is_uuid(command_id))
        return invalid();
    if (data_url.size() < jpeg_prefix.size() || data_url.size() > max_data_url || !data_url.starts_with(jpeg_prefix))
        return invalid();
    auto image = core::base64_decode(std::string_view(data_url).substr(jpeg_prefix.size()));
    if (!image || image->empty())
        return invalid();

    if (data_dir.empty())
        return io_failure("unknown path");
    auto const folder = data_dir / "automation-evidence" / run_id;
    if (auto created = core::create_private_dir(folder); !created)
        return io_failure(created.error().message);
    auto const path = folder / (command_id + ".jpg");
    std::string_view const bytes(reinterpret_cast<char const*>(image->data()), image->size());
    if (auto written = core::write_private_file(path, bytes); !written)
        return io_failure(written.error().message);
    auto digest = core::sha256(bytes);
    if (!digest)
        return io_failure(digest.error().message);
    // The JSON writer shows bytes of the folder's name that are not UTF-8 as U+FFFD.
    return SavedEvidence { path.native(), core::hex_encode(*digest), image->size() };
}

core::ordered_json to_json(SavedEvidence const& evidence)
{
    return { { "path", evidence.path }, { "sha256", evidence.sha256 }, { "bytes", evidence.bytes } };
}

} // namespace vk::bridge
