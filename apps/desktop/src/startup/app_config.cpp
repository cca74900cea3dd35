/*
 * Assembles the application context from values fixed at build time and the asset table passed in.
 * generate_app_context copies the constants into the configuration, derives the policy from the
 * platform host and parses the version; if that fails, the caller gets the error and no context.
 */
#include "startup/app_config.hpp"

namespace vk::desktop {

std::string_view platform_host() { return VK_PLATFORM_HOST; }
std::string_view updater_public_key() { return VK_UPDATER_PUBKEY; }

std::string content_security_policy(std::string_view host)
{
    std::string const h(host);
    // The host is pasted in unchanged, so it must be bare, without scheme or path. The https:
    // source already admits https connections to any host but not web sockets, which is why the
    // wss entry is needed.
    return "default-src 'self'; img-src 'self' asset: data: blob: https:; style-src 'self' 'unsafe-inline'; "
           "connect-src 'self' https: https://"
        + h + " wss://" + h + "; media-src 'self' blob: https:; frame-src 'self' blob: https:";
}

core::Result<std::shared_ptr<AppContext const>> generate_app_context(WebAssetTable assets)
{
    auto context = std::make_shared<AppContext>();
    auto& app = context->config;
    app.product_name = config::product_name;
    app.main_binary_name = config::main_binary_name;
    app.version = config::version;
    app.identifier = config::identifier;
    app.windows = { WindowConfig {} };
    app.csp = content_security_policy(platform_host());
    app.dev_url = config::dev_url;
    app.frontend_dist = config::frontend_dist;
    app.bundle = BundleConfig { true, { std::string(config::bundle_icon) },
                                { std::string(config::bundle_external_bin) } };
    app.plugins = core::ordered_json::object();
    app.plugins["deep-link"] = { { "desktop", { { "schemes", { config::deep_link_scheme } } } } };
    app.plugins["updater"] = { { "endpoints", core::ordered_json::array() },
                               { "pubkey", updater_public_key() },
                               { "windows", { { "installMode", "passive" } } } };

    auto& package = context->package;
    package.name = config::product_name;
    // The configuration keeps the version as text, while the package record needs it parsed.
    auto version = parse_semver(config::version);
    if (!version)
        return std::unexpected(std::move(version).error());
    package.version = std::move(*version);
    package.description = config::description;
    package.package_name = config::package_name;

    context->assets = std::move(assets);
    // From here on holders get a pointer to const, which is what lets threads share the record
    // without a lock.
    return std::shared_ptr<AppContext const>(std::move(context));
}

} // namespace vk::desktop
