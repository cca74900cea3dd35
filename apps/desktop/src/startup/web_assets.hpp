#pragma once

// The web UI carried inside the program: every file as one Brotli stream, beside the script hashes
// the Content-Security-Policy names. The build generates the table (tools/asset-gen); lookups
// unpack anew each time and take no lock.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vk::desktop {

struct WebAssetTable {
    // "/index.html", "/assets/app.js", ...: absolute, case-sensitive, "/" separated.
    std::map<std::string, std::span<std::uint8_t const>, std::less<>> assets;
    std::vector<std::string> script_hashes; // "'sha256-…'" of every ".js" file, in path order
    std::map<std::string, std::vector<std::string>, std::less<>> page_script_hashes; // inline scripts per page
};

// The table the build generated from web/. Defined in the generated source; only programs that
// carry the UI link it.
[[nodiscard]] WebAssetTable embedded_web_assets();

// The uncompressed bytes of one entry, or nothing when the path is absent or its stream is damaged.
[[nodiscard]] std::optional<std::string> unpack_asset(WebAssetTable const& table, std::string_view path);

// The script hashes that apply to an HTML page: every script file's, then the page's own.
[[nodiscard]] std::vector<std::string> page_hashes(WebAssetTable const& table, std::string_view page);

// The policy sent with an HTML page: `policy` with its script-src holding 'self' (added when
// missing) followed by `hashes`; a script-src directive is appended when the policy has none.
[[nodiscard]] std::string policy_with_script_src(std::string_view policy, std::vector<std::string> const& hashes);

// A media type for a file name, from its extension; "application/octet-stream" when unknown.
[[nodiscard]] std::string_view media_type_for(std::string_view path);

struct AssetResponse {
    std::string path; // the table entry that answered, e.g. "/index.html" for a fallback
    std::string body;
    std::string media_type;
    std::optional<std::string> content_security_policy; // HTML pages only
};

// Answers a request path of the app origin: one trailing "/" dropped, percent-escapes decoded,
// one leading "/" dropped, the empty path read as "index.html"; then the path, the path + ".html",
// the path + "/index.html" and finally "index.html" are tried. Nothing when even that is absent.
[[nodiscard]] std::optional<AssetResponse> answer_asset_request(WebAssetTable const& table, std::string_view policy,
                                                                std::string_view request_path);

} // namespace vk::desktop
