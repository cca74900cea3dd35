#include <vk/engine/launch/automation_extension.hpp>

#include <vk/engine/browser_resources.hpp>

#include <vk/core/crypto.hpp>
#include <vk/core/encoding.hpp>
#include <vk/core/files.hpp>
#include <vk/core/utf8.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <system_error>

namespace vk::engine {

namespace {

namespace fs = std::filesystem;

namespace limits {
// The extension's files are scripts, pages and styles of a few hundred KiB at most.
constexpr std::size_t extension_file_bytes = 32u << 20;
} // namespace limits

std::optional<fs::path> from_environment(char const* name)
{
    if (char const* value = std::getenv(name))
        return fs::path(value);
    return std::nullopt;
}

std::expected<std::string, std::string> read_source(fs::path const& path)
{
    auto text = core::read_file(path, limits::extension_file_bytes);
    if (!text)
        return std::unexpected(text.error().message);
    return std::move(*text);
}

std::expected<void, std::string> write_copy(fs::path const& path, std::string_view bytes)
{
    if (auto written = core::write_private_file(path, bytes); !written)
        return std::unexpected(written.error().message);
    return {};
}

std::expected<core::Sha256Digest, std::string> nonce_digest(std::string_view nonce)
{
    auto digest = core::sha256(nonce);
    if (!digest)
        return std::unexpected(digest.error().message);
    return *digest;
}

} // namespace

std::optional<fs::path> automation_extension_source()
{
    if (auto configured = from_environment("VELLUMKITE_AUTOMATION_EXTENSION_PATH"))
        return configured;
    if (auto resources = browser_resources())
        return resources->automation_extension_dir;
#ifdef VK_DEV_AUTOMATION_EXTENSION_DIR
    return fs::path(VK_DEV_AUTOMATION_EXTENSION_DIR);
#else
    // An installed program never points a browser at a build-tree folder someone else may own.
    return std::nullopt;
#endif
}

std::optional<fs::path> native_host_program()
{
    if (auto configured = from_environment("VELLUMKITE_AUTOMATION_NATIVE_HOST_PATH"))
        return configured;
    if (auto resources = browser_resources())
        return resources->native_host_path;
#ifdef VK_DEV_NATIVE_HOST_PATH
    return fs::path(VK_DEV_NATIVE_HOST_PATH);
#else
    return std::nullopt;
#endif
}

std::string nonce_worker_file_name(std::string_view nonce)
{
    auto digest = core::sha256(nonce);
    return "service-worker-" + (digest ? core::hex_encode(*digest) : std::string()) + ".js";
}

std::expected<std::string, std::string> rewrite_extension_manifest(
    std::string_view manifest_text, std::string_view nonce, std::chrono::system_clock::time_point now)
{
    auto manifest = core::parse_json(manifest_text, manifest_text.size());
    if (!manifest)
        return std::unexpected(manifest.error().message);
    if (!manifest->is_object())
        return std::unexpected(std::string("automation extension manifest is not a JSON object"));
    auto& background = (*manifest)["background"];
    if (background.is_null())
        background = core::json::object();
    if (!background.is_object())
        return std::unexpected(std::string("automation extension manifest has a \"background\" that is not an object"));

    auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    if (seconds < 0)
        return std::unexpected(std::string("the system clock is before the Unix epoch"));
    auto digest = nonce_digest(nonce);
    if (!digest)
        return std::unexpected(digest.error());
    // Chromium compares versions numerically, part by part, each at most 65535: the clock makes
    // every launch's copy newer than the last, the nonce tells two launches within a second apart.
    auto const s = static_cast<std::uint64_t>(seconds);
    std::uint64_t const a = (s % (std::uint64_t { 1 } << 32)) / 65536;
    std::uint64_t const b = s % 65536;
    std::uint64_t const c = (std::uint64_t { (*digest)[0] } << 8) | (*digest)[1];

    background["service_worker"] = "service-worker-" + core::hex_encode(*digest) + ".js";
    (*manifest)["version"] = "1." + std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c);
    return core::to_text(*manifest);
}

std::expected<fs::path, std::string> prepare_automation_extension(
    fs::path const& source, fs::path const& cache_path, std::string_view nonce)
{
    fs::path const copy = cache_path / "automation-extension";
    if (auto created = core::create_private_dir(copy); !created)
        return std::unexpected(created.error().message);
    auto manifest_text = read_source(source / "manifest.json");
    if (!manifest_text)
        return std::unexpected(manifest_text.error());
    auto manifest = rewrite_extension_manifest(*manifest_text, nonce, std::chrono::system_clock::now());
    if (!manifest)
        return std::unexpected(manifest.error());
    if (auto written = write_copy(copy / "manifest.json", *manifest); !written)
        return std::unexpected(written.error());

    for (auto name : extension_copied_files) {
        auto bytes = read_source(source / name);
        if (!bytes)
            return std::unexpected(bytes.error());
        if (auto written = write_copy(copy / name, *bytes); !written)
            return std::unexpected(written.error());
    }

    auto worker = read_source(source / "service-worker.js");
    if (!worker)
        return std::unexpected(worker.error());
    if (!core::is_valid_utf8(*worker))
        return std::unexpected(std::string("stream did not contain valid UTF-8"));
    std::string text = "globalThis.vellumkitePairingNonce = " + core::to_text(core::json(std::string(nonce))) + ";\n";
    text += *worker;
    if (auto written = write_copy(copy / nonce_worker_file_name(nonce), text); !written)
        return std::unexpected(written.error());

    std::error_code ec;
    auto canonical = fs::canonical(copy, ec);
    if (ec)
        return std::unexpected(core::io_error_text(ec));
    return canonical;
}

std::string native_host_manifest_text(std::string_view canonical_host, std::string_view extension_id)
{
    core::json manifest = {
        { "allowed_origins", core::json::array({ "chrome-extension://" + std::string(extension_id) + "/" }) },
        { "description", "VellumKite automation bridge" },
        { "name", native_host_name },
        { "path", canonical_host },
        { "type", "stdio" },
    };
    return core::to_text(manifest);
}

std::expected<void, std::string> register_native_host(fs::path const& user_data_path)
{
    auto const not_installed = [] { return std::unexpected(std::string(extension_texts::host_not_installed)); };
    auto program = native_host_program();
    if (!program || program->empty())
        return not_installed();
    std::error_code ec;
    auto const host = fs::canonical(*program, ec);
    if (ec)
        return not_installed();
    // The browser executes whatever "path" names: only an executable regular file counts.
    struct stat info { };
    if (::stat(host.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || ::access(host.c_str(), X_OK) != 0)
        return not_installed();
    if (!core::is_valid_utf8(host.native()))
        return std::unexpected(std::string("automation native messaging host path is not valid UTF-8 text"));

    fs::path const folder = user_data_path / "NativeMessagingHosts";
    if (auto created = core::create_private_dir(folder); !created)
        return std::unexpected(created.error().message);
    return write_copy(
        folder / native_host_manifest_file_name, native_host_manifest_text(host.native(), configured_extension_id()));
}

} // namespace vk::engine
