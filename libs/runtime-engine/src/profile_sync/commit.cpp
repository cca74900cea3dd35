#include <vk/engine/profile_sync/profile_sync.hpp>

#include <vk/engine/profile_sync/cookie_transfer.hpp>
#include <vk/engine/profile_sync/profile_archive.hpp>
#include <vk/engine/profile_sync/sync_state.hpp>
#include <vk/engine/profile_sync/user_data_client.hpp>

#include <vk/core/crypto.hpp>
#include <vk/core/encoding.hpp>

#include <exception>
#include <limits>

// g++ 12 mistakes the sized operator delete of Asio's coroutine frames for a mismatch when a
// coroutine has many co_return paths (a false positive; the frame's new and delete are a pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vk::engine {

namespace {

namespace fs = std::filesystem;
namespace messages = profile_sync_messages;

std::unexpected<std::string> refuse(std::string_view text)
{
    return std::unexpected(std::string(text));
}

int fault(ProfileSyncHooks const& hooks, std::string_view step)
{
    return hooks.before ? hooks.before(step) : 0;
}

MessageResult<ArchiveBytes> pack_guarded(fs::path const& profile, ProfileSyncHooks const& hooks)
{
    if (int error = fault(hooks, "pack"); error != 0)
        return std::unexpected(core::io_error_text(error));
    try {
        return pack_profile_archive(profile);
    } catch (std::exception const& e) {
        return std::unexpected(std::string("packing task failed: ") + e.what());
    }
}

void write_state_ignoring_failure(fs::path const& profile, std::uint64_t revision, ProfileSyncHooks const& hooks)
{
    // The revision is stored on the platform either way; a state that stays "dirty" only makes
    // the profile count as pending.
    if (fault(hooks, "write-state") == 0)
        (void)write_sync_state(profile, std::to_string(revision));
}

} // namespace

asio::awaitable<MessageResult<std::uint64_t>> commit_account_user_data(
    RuntimeManager& manager, CommitRequest request, ProfileSyncHooks hooks)
{
    auto gate = co_await manager.operation_gate().acquire_shared();
    auto client = user_data_client(request.api_base_url, request.auth_token);
    if (!client)
        co_return std::unexpected(client.error());
    auto profile = check_account_profile_path(request.account_id, request.user_data_path);
    if (!profile)
        co_return std::unexpected(profile.error());
    auto profile_lock = co_await manager.profile_locks().lock(request.account_id);
    auto const& target = *profile;
    if (auto recovered = co_await run_blocking(manager, [&] { return recover_interrupted_restore(target); });
        !recovered)
        co_return std::unexpected(recovered.error());
    // A transfer the program ended during leaves nothing in the archive nor beside the profile.
    co_await run_blocking(manager, [&] { recover_cookie_transfer_leftovers(target); });

    (void)co_await export_cookies_for_commit(manager, request.account_id, request.lease, *profile);
    // Packing a profile the browser still writes would store a torn copy as the next revision.
    // Asked here whatever the export answered: an export refused for another reason (a lease that
    // differs from the runtime's) says nothing about the browser.
    if (auto in_use = co_await profile_in_use_refusal(manager, request.account_id, target))
        co_return std::unexpected(std::move(*in_use));

    if (request.base_revision == std::numeric_limits<std::uint64_t>::max())
        co_return refuse(messages::revision_limit);
    std::uint64_t const expected = request.base_revision + 1;

    // Filled in place: g++ 12 misreads a frame that carries the archive through the pool's result.
    MessageResult<ArchiveBytes> archive;
    co_await run_blocking(manager, [&] { archive = pack_guarded(target, hooks); });
    if (!archive)
        co_return std::unexpected(archive.error());
    auto md5 = core::md5(std::span<std::uint8_t const>(*archive));
    if (!md5)
        co_return std::unexpected(md5.error().message);

    UploadRequest upload;
    upload.base_revision = request.base_revision;
    upload.browser_version = request.browser_version;
    upload.content_md5 = core::base64_encode(std::span<std::uint8_t const>(*md5));
    upload.credentials = SyncCredentials { request.account_id, request.lease.device_id, request.lease.fencing_token,
        request.lease.lease_id, request.lease.session_id };
    upload.digest = sha256_digest_text(*archive);
    upload.size = archive->size();

    auto const& account_id = request.account_id;
    auto grant = co_await run_blocking(manager, [&] { return request_upload_grant(*client, account_id, upload); });
    if (!grant)
        co_return std::unexpected(grant.error());
    if (grant->revision) {
        if (*grant->revision != expected)
            co_return refuse(messages::unexpected_revision);
        write_state_ignoring_failure(target, expected, hooks);
        co_return expected;
    }
    if (!grant->transfer)
        co_return refuse(messages::grant_missing);

    if (int error = fault(hooks, "upload"); error != 0)
        co_return std::unexpected(core::io_error_text(error));
    std::string body(archive->begin(), archive->end());
    archive->clear();
    auto const& transfer = *grant->transfer;
    auto stored = co_await run_blocking(
        manager, [&] { return send_storage_transfer(*client, transfer, "PUT", std::move(body)); });
    if (!stored)
        co_return std::unexpected(stored.error());

    if (int error = fault(hooks, "commit"); error != 0)
        co_return std::unexpected(core::io_error_text(error));
    auto const& upload_id = grant->upload_id;
    auto committed = co_await run_blocking(
        manager, [&] { return commit_upload(*client, account_id, upload.credentials, upload_id); });
    if (!committed)
        co_return std::unexpected(committed.error());
    if (committed->revision != expected)
        co_return refuse(messages::unexpected_revision);
    write_state_ignoring_failure(target, expected, hooks);
    co_return expected;
}

} // namespace vk::engine
