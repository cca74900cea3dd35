/*
 * Carries a user's choice of save path to the webview download it is meant for, without handing
 * the path to the page. `ask_download_destination` shows the dialog and has `prepare_download`
 * store the path under a new token; `bind_download_url` then ties a blob URL to that token;
 * `handle_webview_download` finds the entry by URL and uses it up. The steps work only in that
 * order and within the entry's lifetime. Reservations sit in one map behind one lock, and the
 * dialog has a lock of its own.
 */
#include "desktop/downloads.hpp"
#include "dispatch/text_result.hpp"

#include <vk/core/async_one_shot.hpp>
#include <vk/core/utf8.hpp>
#include <vk/core/uuid.hpp>

#include <algorithm>
#include <exception>

namespace vk::desktop {

namespace {


} // namespace

void DownloadState::attach_dialog(std::shared_ptr<SaveDialog> dialog)
{
    std::lock_guard lock(m_dialog_mutex);
    m_dialog = std::move(dialog);
}

// Hands out a shared pointer, so the caller can use the dialog after the lock is released and even
// if another one is attached meanwhile.
std::shared_ptr<SaveDialog> DownloadState::dialog() const
{
    std::lock_guard lock(m_dialog_mutex);
    return m_dialog;
}

// Counts stale reservations too, since they stay in the map until something removes them.
std::size_t DownloadState::size() const
{
    std::lock_guard lock(m_mutex);
    return m_entries.size();
}

// Returns a copy, so the caller holds nothing that another thread could erase. It does not check
// the age, so an expired entry is still found.
std::optional<PendingDownload> DownloadState::find(std::string_view token) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_entries.find(token);
    return it == m_entries.end() ? std::nullopt : std::optional(it->second);
}

// Runs `body` on the map under the lock and returns `broken` if the map is, or now becomes,
// unusable. The body must not call `size`, `find` or `with_map`, which take the same lock. R comes
// from the second argument, so the body's result has to convert to that type.
template<typename F, typename R>
R DownloadState::with_map(F&& body, R broken)
{
    std::lock_guard lock(m_mutex);
    if (m_broken)
        return broken;
    try {
        return body(m_entries);
    } catch (...) {
        // The map may be half changed: nothing trusts it from now on.
        m_broken = true;
        return broken;
    }
}

bool DownloadState::is_live(PendingDownload const& entry) const
{
    // The cast drops fractions of a second. If `life` were 10 seconds, an entry aged 9.9 would
    // count as 9 and be live, and one aged exactly 10 would be stale.
    auto const age = std::chrono::duration_cast<std::chrono::seconds>(m_clock() - entry.created);
    return age < download_limits::life;
}

bool is_valid_download_name(std::string_view name)
{
    // The length limit counts bytes, not characters. Checking UTF-8 first lets the loop below rely
    // on complete sequences.
    if (name.empty() || name.size() > download_limits::max_name_bytes || !core::is_valid_utf8(name))
        return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        auto const byte = static_cast<unsigned char>(name[i]);
        if (byte < 0x20 || byte == 0x7F || byte == '/' || byte == '\\')
            return false;
        // U+0080..U+009F are the two-byte sequences C2 80..C2 9F.
        if (byte == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F)
            return false;
    }
    return true;
}

TextResult<std::string> prepare_download(DownloadState& state, std::filesystem::path path)
{
    return state.with_map(
        [&](auto& entries) -> TextResult<std::string> {
            // Stale entries go before the count, so abandoned choices do not use up the limit for
            // new ones.
            std::erase_if(entries, [&](auto const& item) { return !state.is_live(item.second); });
            if (entries.size() >= download_limits::max_entries)
                return refuse(download_texts::too_many);
            auto uuid = core::new_uuid_v4();
            // No entry has been added yet and the map is not marked broken, so a later call can
            // succeed although this one returns the same text.
            if (!uuid)
                return refuse(download_texts::broken);
            std::string token = uuid->to_string();
            entries.insert_or_assign(token, PendingDownload { std::move(path), std::nullopt, state.m_clock() });
            return token;
        },
        TextResult<std::string>(refuse(download_texts::broken)));
}

// The checks run in a fixed order, which decides the text. Once a token is bound to a URL, binding
// the same pair again reports the URL as in use, while a different URL for that token reports the
// token as in use.
TextResult<> bind_download_url(DownloadState& state, std::string_view token, std::string_view blob_url)
{
    if (blob_url.size() < download_limits::min_blob_url_bytes || blob_url.size() > download_limits::max_blob_url_bytes
        || !blob_url.starts_with("blob:"))
        return refuse(download_texts::invalid_url);
    return state.with_map(
        [&](auto& entries) -> TextResult<> {
            // Stale entries count here too, so a URL stays taken until its entry is removed. An
            // entry not yet bound has no URL and equals none.
            bool const bound = std::ranges::any_of(entries, [&](auto const& item) { return item.second.blob_url == blob_url; });
            if (bound)
                return refuse(download_texts::url_in_use);
            auto it = entries.find(token);
            // A stale entry stays: the next choice purges it before it counts the entries.
            if (it == entries.end() || !state.is_live(it->second))
                return refuse(download_texts::expired);
            if (it->second.blob_url)
                return refuse(download_texts::token_in_use);
            it->second.blob_url = std::string(blob_url);
            return {};
        },
        TextResult<>(refuse(download_texts::broken)));
}

// An unknown token, or a map already broken, is passed over silently. The `true` only gives the
// body a result of the type that `with_map` expects.
void forget_download(DownloadState& state, std::string_view token)
{
    state.with_map(
        [&](auto& entries) {
            if (auto it = entries.find(token); it != entries.end())
                entries.erase(it);
            return true;
        },
        false);
}

DownloadVerdict handle_webview_download(DownloadState& state, DownloadRequest& request)
{
    return state.with_map(
        [&](auto& entries) {
            auto it = std::ranges::find_if(entries, [&](auto const& item) { return item.second.blob_url == request.url; });
            if (it == entries.end())
                return DownloadVerdict::Refuse;
            // Taken out of the map before the erase, which would destroy the path. Erasing ahead
            // of the age check means a second request for the same URL finds nothing.
            PendingDownload entry = std::move(it->second);
            entries.erase(it); // each reservation serves one download, whatever its age
            if (!state.is_live(entry))
                return DownloadVerdict::Refuse;
            // The destination is set only on the way to Allow; a refused request keeps the one it
            // came with.
            request.destination = std::move(entry.path);
            return DownloadVerdict::Allow;
        },
        DownloadVerdict::Refuse);
}

asio::awaitable<TextResult<std::optional<std::string>>> ask_download_destination(
    DownloadState& state, std::string window_label, std::string name)
{
    if (!is_valid_download_name(name))
        co_return refuse(download_texts::invalid_name);
    // The local shared pointer keeps this dialog alive through the wait below, even if another is
    // attached meanwhile.
    auto dialog = state.dialog();
    if (!dialog)
        co_return refuse(download_texts::no_dialog);

    auto [sender, receiver] = core::make_one_shot<std::optional<std::filesystem::path>>();
    // Sharing the sender lets the callback be copied whatever the sender itself permits. The
    // pointer is then moved into the callback, because a copy left here would keep the receiver
    // waiting after the dialog dropped its answer.
    auto shared_sender = std::make_shared<core::OneShotSender<std::optional<std::filesystem::path>>>(std::move(sender));
    dialog->ask(SaveDialogRequest { std::move(window_label), std::string(download_texts::dialog_title), name, {} },
                // Only the answer holds the sender: an answer dropped unanswered wakes the receiver.
                [sender = std::move(shared_sender)](std::optional<std::filesystem::path> chosen) {
                    sender->send(std::move(chosen));
                });
    // Two layers come back: the outer one is empty when the sender vanished, the inner one when
    // the user cancelled. Both end as an empty optional, which is a success and not an error.
    auto chosen = co_await receiver.receive();
    // A dialog that went away without answering counts as a cancel.
    if (!chosen || !*chosen)
        co_return std::optional<std::string> {};
    // The reservation is made only now, so an open or cancelled dialog takes no place in the map
    // and the entry's lifetime starts at the choice.
    auto token = prepare_download(state, std::move(**chosen));
    if (!token)
        co_return std::unexpected(token.error());
    co_return std::optional<std::string>(std::move(*token));
}

} // namespace vk::desktop
