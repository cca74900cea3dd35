#pragma once

// Save-as downloads of window "main". The page first has the user pick a place (a token stands for
// it), then binds the blob: URL that holds the file to that token, then starts the download; the
// window's download hook lets a download through only for a bound URL, to its chosen place, once.

#include "dispatch/text_result.hpp"
#include <vk/core/async_common.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vk::desktop {

namespace download_limits {
inline constexpr std::size_t max_name_bytes = 1024;
inline constexpr std::size_t min_blob_url_bytes = 5; // "blob:" alone
inline constexpr std::size_t max_blob_url_bytes = 2048;
inline constexpr std::size_t max_entries = 32;
// An entry is live while its age in whole seconds is below this.
inline constexpr std::chrono::seconds life { 3600 };
} // namespace download_limits

namespace download_texts {
inline constexpr std::string_view invalid_name = "文件名无效";
inline constexpr std::string_view broken = "无法准备下载";
inline constexpr std::string_view too_many = "待处理的下载过多，请稍后重试";
inline constexpr std::string_view invalid_url = "下载地址无效";
inline constexpr std::string_view url_in_use = "下载地址已使用";
inline constexpr std::string_view expired = "保存位置已失效，请重新选择";
inline constexpr std::string_view token_in_use = "保存位置已使用，请重新选择";
inline constexpr std::string_view dialog_title = "选择下载保存位置";
inline constexpr std::string_view no_dialog = "无法显示保存对话框";
} // namespace download_texts

using DownloadClock = std::function<std::chrono::steady_clock::time_point()>;

// What the native save dialog is asked to show.
struct SaveFileFilter {
    std::string name;    // "Markdown"
    std::string pattern; // "*.md"
};

struct SaveDialogRequest {
    std::string window_label; // the owner, when that window exists
    std::string title;
    std::string suggested_name;
    std::optional<SaveFileFilter> filter;
};

// The native save-file dialog. `answer` is called exactly once, from any thread, with the chosen
// path or nothing when the user cancelled.
class SaveDialog {
public:
    virtual ~SaveDialog() = default;
    virtual void ask(SaveDialogRequest request, std::function<void(std::optional<std::filesystem::path>)> answer) = 0;
};

// One reserved save location.
struct PendingDownload {
    std::filesystem::path path;           // as the dialog returned it
    std::optional<std::string> blob_url;  // bound by register_download_destination
    std::chrono::steady_clock::time_point created;
};

// What the web view reports of one download.
struct DownloadRequest {
    std::string url;                  // the requested URL's full text
    std::filesystem::path destination; // replaced by the hook when it allows the download
};
struct DownloadFinished {
    std::string url;
    std::optional<std::filesystem::path> path;
    bool succeeded = false;
};
enum class DownloadVerdict : std::uint8_t { Allow, Refuse };

class DownloadState;

// Whether a suggested file name may be offered to the dialog.
[[nodiscard]] bool is_valid_download_name(std::string_view name);

// Reserves an entry for a chosen path; the token, or an error text.
[[nodiscard]] TextResult<std::string> prepare_download(DownloadState& state, std::filesystem::path path);

// The body of register_download_destination.
[[nodiscard]] TextResult<> bind_download_url(DownloadState& state, std::string_view token, std::string_view blob_url);

// The body of release_download_destination: removes the token's entry if there is one.
void forget_download(DownloadState& state, std::string_view token);

// The download hook of window "main" for a download request; it may replace the destination.
[[nodiscard]] DownloadVerdict handle_webview_download(DownloadState& state, DownloadRequest& request);
// A completion notice changes nothing.
[[nodiscard]] inline DownloadVerdict handle_webview_download(DownloadState&, DownloadFinished const&)
{
    return DownloadVerdict::Allow;
}

// The reservations of this process, by token. Never saved; a restart forgets every token.
class DownloadState {
public:
    explicit DownloadState(DownloadClock clock = &std::chrono::steady_clock::now) : m_clock(std::move(clock)) { }

    // The shell attaches its dialog once window "main" exists.
    void attach_dialog(std::shared_ptr<SaveDialog> dialog);
    [[nodiscard]] std::shared_ptr<SaveDialog> dialog() const;

    [[nodiscard]] std::size_t size() const;
    [[nodiscard]] std::optional<PendingDownload> find(std::string_view token) const;

private:
    friend TextResult<std::string> prepare_download(DownloadState&, std::filesystem::path);
    friend TextResult<> bind_download_url(DownloadState&, std::string_view, std::string_view);
    friend void forget_download(DownloadState&, std::string_view);
    friend DownloadVerdict handle_webview_download(DownloadState&, DownloadRequest&);

    // Runs `body` with the map under the lock. The lock counts as broken for good once a body has
    // ended abnormally while holding it; `broken` answers from then on.
    template<typename F, typename R>
    R with_map(F&& body, R broken);

    [[nodiscard]] bool is_live(PendingDownload const& entry) const;

    DownloadClock m_clock;
    mutable std::mutex m_mutex;
    bool m_broken = false;
    std::map<std::string, PendingDownload, std::less<>> m_entries;
    mutable std::mutex m_dialog_mutex;
    std::shared_ptr<SaveDialog> m_dialog;
};

// The body of choose_download_destination: checks the name, asks the dialog (no lock held while
// it is open) and reserves the chosen place. Nothing when the user cancelled.
[[nodiscard]] asio::awaitable<TextResult<std::optional<std::string>>> ask_download_destination(
    DownloadState& state, std::string window_label, std::string name);

} // namespace vk::desktop
