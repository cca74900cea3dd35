#include <vk/engine/launch/browser_launch.hpp>

#include <vk/engine/browser_resources.hpp>
#include <vk/engine/launch/automation_extension.hpp>
#include <vk/engine/launch/fingerprint.hpp>

#include <vk/core/files.hpp>
#include <vk/core/url.hpp>
#include <vk/core/utf8.hpp>

#include <sys/stat.h>

#include <array>
#include <charconv>
#include <mutex>
#include <system_error>
#include <variant>

namespace vk::engine {

namespace {

namespace fs = std::filesystem;

namespace limits {
// Chromium's own "Preferences" stays far below this; a larger file is not one we can merge into.
constexpr std::size_t preferences_bytes = 64u << 20;
} // namespace limits

struct AuthorizationPage {
    std::string_view host;
    std::string_view path;
};

constexpr std::array authorization_pages {
    AuthorizationPage { VK_INSTAGRAM_AUTH_HOST, "/oauth/authorize" },
    AuthorizationPage { VK_TIKTOK_AUTH_HOST, "/v2/auth/authorize/" },
};

// Only the two "id" members are read; the pinned build's archives are not this program's concern.
constexpr std::string_view pinned_runtime_manifest = R"({
  "id": "153.0.8010.36-fp.9",
  "platforms": {
    "linux-x64": { "executable": "chrome" },
    "mac-arm64": { "executable": "Chromium.app/Contents/MacOS/Chromium" },
    "mac-x64": { "id": "150.0.7871.213-fp.2", "executable": "Chromium.app/Contents/MacOS/Chromium" },
    "win-x64": { "executable": "chrome.exe" }
  }
})";

// The parser drops tabs and line breaks anywhere and other controls at the ends, so text holding
// them means something other than what it shows: refused rather than judged.
bool has_control_character(std::string_view text)
{
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return true;
    return false;
}

// The page as the parser serialises it when it is one of the allowed authorization pages.
std::optional<std::string> allowed_authorization_page(std::string_view text)
{
    if (has_control_character(text))
        return std::nullopt;
    auto url = core::parse_url(text);
    if (!url || url->scheme() != "https" || !url->host() || url->port() || !url->username().empty()
        || !url->password().empty() || url->fragment())
        return std::nullopt;
    std::string const path = url->path();
    for (auto const& page : authorization_pages)
        if (*url->host() == page.host && path == page.path)
            return url->href();
    return std::nullopt;
}

bool is_existing_file(fs::path const& path)
{
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

std::unexpected<Error> launch_failed(std::string_view detail)
{
    return fail(ErrorKind::LaunchFailed, detail);
}

// The pairing nonce of a well-formed bootstrap URL.
std::optional<std::string_view> bootstrap_nonce(std::string_view url, std::string_view extension_id)
{
    std::string const prefix = "chrome-extension://" + std::string(extension_id) + "/bootstrap.html#";
    if (url.size() <= prefix.size() || !url.starts_with(prefix))
        return std::nullopt;
    return url.substr(prefix.size());
}

} // namespace

core::ProcessOptions BrowserCommand::process_options() const
{
    core::ProcessOptions options;
    options.program = program;
    options.arguments = arguments;
    options.ends_with_program = ends_with_program;
    return options;
}

std::expected<std::string, std::string_view> choose_start_url(StartAccountRequest const& request)
{
    if (request.authorization_url) {
        // Like the start-up URL below, the browser gets the page that was checked.
        auto page = allowed_authorization_page(*request.authorization_url);
        if (!page)
            return std::unexpected(launch_texts::invalid_authorization_url);
        return std::move(*page);
    }
    std::string_view const startup = request.startup_url ? core::trim_unicode_whitespace(*request.startup_url) : "";
    if (startup.empty())
        return std::string("about:blank");
    if (has_control_character(startup))
        return std::unexpected(launch_texts::invalid_startup_url);
    auto url = core::parse_url(startup);
    if (!url || (url->scheme() != "http" && url->scheme() != "https") || !url->host() || url->host()->empty()
        || !url->username().empty() || !url->password().empty())
        return std::unexpected(launch_texts::invalid_startup_url);
    // The browser gets what was checked: the parser's serialisation, in which a space or a quote
    // inside the text is percent-encoded rather than handed over raw.
    return url->href();
}

std::string merge_preferences(std::string_view existing, std::string_view download_path)
{
    core::json document = core::json::object();
    if (auto parsed = core::parse_json(existing, limits::preferences_bytes); parsed && parsed->is_object())
        document = std::move(*parsed);
    auto object_member = [](core::json& parent, char const* key) -> core::json& {
        auto& member = parent[key];
        if (!member.is_object())
            member = core::json::object();
        return member;
    };
    auto& download = object_member(document, "download");
    download["default_directory"] = std::string(download_path);
    download["prompt_for_download"] = false;
    document["credentials_enable_service"] = false;
    object_member(document, "profile")["password_manager_enabled"] = false;
    object_member(document, "autofill")["credit_card_enabled"] = false;
    return core::to_text(document);
}

bool is_branded_chrome(fs::path const& browser)
{
    std::string const& text = browser.native();
    // Linux installs branded Chrome under /opt/google/chrome (chrome-beta and chrome-unstable beside).
    return text.find("Google Chrome.app") != std::string::npos
        || text.find("Google/Chrome/Application") != std::string::npos
        || text.find("/opt/google/chrome") != std::string::npos;
}

std::uint32_t chromium_major_version(std::string_view platform_key)
{
    auto manifest = core::parse_json(pinned_runtime_manifest, pinned_runtime_manifest.size());
    if (!manifest || !manifest->is_object())
        return 0;
    std::string id;
    auto const platforms = manifest->find("platforms");
    if (platforms != manifest->end() && platforms->is_object()) {
        auto const platform = platforms->find(platform_key);
        if (platform != platforms->end() && platform->is_object()) {
            auto const own = platform->find("id");
            if (own != platform->end() && own->is_string())
                id = own->get<std::string>();
        }
    }
    if (id.empty()) {
        auto const top = manifest->find("id");
        if (top == manifest->end() || !top->is_string())
            return 0;
        id = top->get<std::string>();
    }
    std::string_view const major = std::string_view(id).substr(0, id.find('.'));
    std::uint32_t value = 0;
    auto const [end, ec] = std::from_chars(major.data(), major.data() + major.size(), value);
    if (ec != std::errc() || end != major.data() + major.size())
        return 0;
    return value;
}

std::uint32_t pinned_major_version()
{
    static std::uint32_t const version = chromium_major_version("win-x64");
    return version;
}

Result<BrowserCommand> build_browser_command(std::optional<fs::path> const& browser, StartAccountRequest const& request,
    std::optional<std::string> const& gateway_url, LaunchMode mode)
{
    auto start_url = choose_start_url(request);
    if (!start_url)
        return launch_failed(start_url.error());
    if (!browser)
        return fail(ErrorKind::NotConfigured);

    fs::path const user_data(request.user_data_path);
    // Profiles hold cookies and tokens: every folder made here is the user's alone.
    for (fs::path const& folder :
        { user_data, fs::path(request.cache_path), fs::path(request.download_path), user_data / "Default" }) {
        if (auto created = core::create_private_dir(folder); !created)
            return launch_failed(created.error().message);
    }

    fs::path const preferences = user_data / "Default" / "Preferences";
    std::string existing;
    if (auto read = core::read_file(preferences, limits::preferences_bytes))
        existing = std::move(*read);
    // Replaced atomically: the browser's own settings live in this file too, and a crash in the
    // middle of a plain rewrite would lose all of them.
    if (auto written = core::replace_file_atomically(preferences, merge_preferences(existing, request.download_path));
        !written)
        return launch_failed(written.error().message);

    fs::path const fingerprint = user_data / fingerprint_file_name;
    VK_TRY(write_fingerprint_profile(request, pinned_major_version(), fingerprint));

    bool const branded = is_branded_chrome(*browser);
    std::vector<std::string> extensions;
    if (mode != LaunchMode::CookieTransfer) {
        if (request.automation_bootstrap_url) {
            auto nonce = bootstrap_nonce(*request.automation_bootstrap_url, configured_extension_id());
            if (!nonce)
                return launch_failed(launch_texts::invalid_bootstrap_url);
            if (branded)
                return launch_failed(launch_texts::branded_browser);
            auto source = automation_extension_source();
            // An empty setting would name the working folder's manifest.json: not an installation.
            if (!source || source->empty() || !is_existing_file(*source / "manifest.json"))
                return launch_failed(launch_texts::extension_not_installed);
            auto copy = prepare_automation_extension(*source, request.cache_path, *nonce);
            if (!copy)
                return launch_failed(copy.error());
            if (auto registered = register_native_host(user_data); !registered)
                return launch_failed(registered.error());
            extensions.push_back(copy->native());
        }
        if (!request.extension_paths.empty() && branded)
            return launch_failed(launch_texts::branded_browser);
        for (auto const& path : request.extension_paths) {
            // Chromium splits --load-extension at commas.
            if (!fs::path(path).is_absolute() || path.find(',') != std::string::npos
                || !is_existing_file(fs::path(path) / "manifest.json"))
                return launch_failed(std::string(launch_texts::browser_extension_not_installed) + path);
            extensions.push_back(path);
        }
    }

    BrowserCommand command;
    command.program = *browser;
    command.ends_with_program = mode != LaunchMode::Window;
    auto& arguments = command.arguments;
    arguments = {
        "--user-data-dir=" + request.user_data_path,
        "--disk-cache-dir=" + request.cache_path,
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-sync",
        "--disable-component-update",
        "--fingerprint-profile=" + fingerprint.native(),
    };
    if (mode == LaunchMode::CookieTransfer) {
        // DevTools over inherited descriptors, so no other local user can reach the profile's
        // cookies through a port. Port 9 (discard) on loopback: a browser that only serves
        // DevTools must reach no site.
        arguments.insert(arguments.end(),
            { "--headless=new", "--remote-debugging-pipe", "--no-startup-window", "--disable-extensions",
                "--disable-background-networking", "--proxy-server=http://127.0.0.1:9",
                "--proxy-bypass-list=<-loopback>" });
        return command;
    }
    arguments.push_back(mode == LaunchMode::Headless ? "--headless=new" : "--new-window");
    arguments.push_back(std::move(*start_url));
    if (!extensions.empty()) {
        std::string list = "--load-extension=";
        for (std::size_t i = 0; i < extensions.size(); ++i)
            list += (i == 0 ? "" : ",") + extensions[i];
        arguments.push_back(std::move(list));
    }
    if (request.fingerprint_config.is_object()) {
        auto const locale = request.fingerprint_config.find("locale");
        if (locale != request.fingerprint_config.end() && locale->is_object()) {
            auto const primary = locale->find("primary");
            if (primary != locale->end() && primary->is_string())
                arguments.push_back("--lang=" + primary->get<std::string>());
        }
    }
    if (std::holds_alternative<ProxyConnection>(request.connection)) {
        if (!gateway_url)
            return launch_failed(launch_texts::gateway_unavailable);
        arguments.push_back("--proxy-server=" + *gateway_url);
    }
    return command;
}

Result<BrowserCommand> build_cookie_transfer_command(
    std::optional<fs::path> const& browser, StartAccountRequest const& request)
{
    return build_browser_command(browser, request, std::nullopt, LaunchMode::CookieTransfer);
}

Result<core::Child> spawn_browser(BrowserCommand const& command)
{
    auto child = core::spawn(command.process_options());
    if (!child)
        return launch_failed(child.error().message);
    return std::move(*child);
}

Result<core::Child> launch_browser(std::optional<fs::path> const& browser, StartAccountRequest const& request,
    std::optional<std::string> const& gateway_url)
{
    auto command = build_browser_command(
        browser, request, gateway_url, request.headless ? LaunchMode::Headless : LaunchMode::Window);
    if (!command)
        return std::unexpected(std::move(command).error());
    return spawn_browser(*command);
}

} // namespace vk::engine
