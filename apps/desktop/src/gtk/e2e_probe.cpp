/*
 * Exchanges plain files with a test through one folder. Once a page has loaded, a timer repeatedly
 * runs probe.js in it and writes the result to report.txt; the first result that says the page is
 * loaded also triggers a single snapshot. Evaluation and snapshot are asynchronous, and their
 * callbacks get the probe as a bare pointer, so it must outlive them and the timer.
 */
#include "gtk/e2e_probe.hpp"

#include <vk/core/files.hpp>

#include <cstdlib>
#include <fstream>
#include <mutex>

namespace vk::desktop {

namespace {

constexpr std::string_view foreign_scheme = "vellumkite-e2e";

class FileProbe final : public E2eProbe {
public:
    explicit FileProbe(std::filesystem::path folder)
        : m_folder(std::move(folder))
    {
    }

    void log(std::string_view line) override
    {
        // Keeps lines from different threads apart. The file is opened and closed for each line,
        // so a test can read a line as soon as log() has returned.
        std::lock_guard lock(m_mutex);
        std::ofstream out(m_folder / "shell.log", std::ios::app);
        // Each line starts with the time on the monotonic clock, in milliseconds, and a blank:
        // tests time the program's own steps by it.
        out << g_get_monotonic_time() / 1000 << ' ' << line << '\n';
    }

    std::string widen_policy(std::string policy) const override
    {
        constexpr std::string_view frames = "frame-src 'self'";
        // Turns "frame-src 'self'" into "frame-src 'self' vellumkite-e2e:". A policy without
        // exactly that text is returned unchanged.
        if (std::size_t at = policy.find(frames); at != std::string::npos)
            policy.insert(at + frames.size(), " " + std::string(foreign_scheme) + ":");
        return policy;
    }

    void register_foreign_scheme(WebKitWebContext* context) override
    {
        auto* security = webkit_web_context_get_security_manager(context);
        // Registered as secure so that WebKit does not treat the frame as mixed content.
        webkit_security_manager_register_uri_scheme_as_secure(security, std::string(foreign_scheme).c_str());
        webkit_web_context_register_uri_scheme(
            context, std::string(foreign_scheme).c_str(),
            [](WebKitURISchemeRequest* request, gpointer) { serve_foreign(request); }, nullptr, nullptr);
    }

    bool is_foreign_origin(std::string_view origin) const override
    {
        return origin.starts_with(foreign_scheme) && origin.substr(foreign_scheme.size()).starts_with("://");
    }

    void page_loaded(WebKitWebView* view) override
    {
        m_view = view;
        // A later load only replaces the view; a second timer would evaluate the script twice as
        // often.
        if (m_polling)
            return;
        m_polling = true;
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, 300,
            [](gpointer data) -> gboolean {
                static_cast<FileProbe*>(data)->evaluate();
                return G_SOURCE_CONTINUE;
            },
            this, nullptr);
    }

    std::optional<std::filesystem::path> save_answer() override
    {
        // A missing, unreadable or empty file stands for a cancelled dialog. The text is not
        // trimmed here, so a line break at its end would become part of the path.
        auto chosen = core::read_file(m_folder / "save-answer.txt", 4096);
        if (!chosen || chosen->empty())
            return std::nullopt;
        return std::filesystem::path(*chosen);
    }

private:
    static void serve_foreign(WebKitURISchemeRequest* request)
    {
        // The script sends a POST with the marker header, so the call gets past those two checks
        // in judge_ipc_request and is left to the ones on origin and window. The answer or failure
        // is posted to the parent frame. The text is static because the memory stream reads it in
        // place without copying.
        static constexpr std::string_view page = R"(<!doctype html><meta charset="utf-8"><body>foreign<script>
fetch('vellumkite-app://app/__vellumkite/ipc/health', { method: 'POST', headers: { 'X-VellumKite-IPC': '1' }, body: '{}' })
  .then(r => r.text().then(t => parent.postMessage({ foreign: 'answered', status: r.status, text: t }, '*')))
  .catch(e => parent.postMessage({ foreign: 'rejected', text: String(e) }, '*'));
</script>)";
        GInputStream* stream
            = g_memory_input_stream_new_from_data(page.data(), static_cast<gssize>(page.size()), nullptr);
        webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(page.size()), "text/html; charset=utf-8");
        g_object_unref(stream);
    }

    void evaluate()
    {
        // Read afresh on every tick, so a test can add or exchange the script while the program
        // runs. Until the file exists, a tick does nothing.
        auto script = core::read_file(m_folder / "probe.js", 1024 * 1024);
        if (!script || !m_view)
            return;
        webkit_web_view_evaluate_javascript(
            m_view, script->c_str(), static_cast<gssize>(script->size()), nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* self = static_cast<FileProbe*>(data);
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
                std::string text;
                // No value means the script threw or could not be run; the report then holds the
                // message after "error: ", so a test sees the failure too.
                if (value) {
                    char* s = jsc_value_to_string(value);
                    text = s ? s : "";
                    g_free(s);
                    g_object_unref(value);
                } else {
                    text = std::string("error: ") + (error ? error->message : "?");
                    g_clear_error(&error);
                }
                (void)core::replace_file_atomically(self->m_folder / "report.txt", text);
                // The match is on exact text: {"loaded":true} triggers it, but a blank after the
                // colon would not.
                if (!self->m_snapshot_taken && text.find("\"loaded\":true") != std::string::npos) {
                    // Set before the snapshot is requested, so later ticks do not ask again while
                    // it is pending.
                    self->m_snapshot_taken = true;
                    self->take_snapshot();
                }
            },
            this);
    }

    void take_snapshot()
    {
        webkit_web_view_get_snapshot(
            m_view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* self = static_cast<FileProbe*>(data);
                cairo_surface_t* surface
                    = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
                // A failed snapshot leaves no window.png and is not tried again, as the flag is
                // already set.
                if (!surface)
                    return;
                auto const png = self->m_folder / "window.png";
                cairo_surface_write_to_png(surface, png.c_str());
                cairo_surface_destroy(surface);
            },
            this);
    }

    std::filesystem::path m_folder;
    // Guards the log file only; the fields below are used without it.
    std::mutex m_mutex;
    WebKitWebView* m_view = nullptr;
    bool m_polling = false;
    bool m_snapshot_taken = false;
};

} // namespace

// An unset or empty variable gives no probe, so callers have to test the pointer before using it.
std::unique_ptr<E2eProbe> E2eProbe::from_environment()
{
    char const* folder = std::getenv("VELLUMKITE_E2E_DIR");
    if (!folder || !*folder)
        return nullptr;
    return std::make_unique<FileProbe>(folder);
}

} // namespace vk::desktop
