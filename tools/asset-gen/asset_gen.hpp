#pragma once

// Turns the web UI's folder into the source of the embedded asset table: one Brotli stream per
// file, the hashes of the script files, and per page the hashes of its inline scripts, so the
// program never reads a file of its UI from disk.

#include <vk/core/result.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vk::asset_gen {

struct GeneratedAsset {
    std::string path;       // "/" + the path below the folder, "/" as separator
    std::string compressed; // one complete Brotli stream of the file's bytes
};

struct GeneratedTable {
    std::vector<GeneratedAsset> assets;  // ordered by path, byte order
    std::vector<std::string> script_hashes; // one per ".js" file, in path order
    std::vector<std::pair<std::string, std::vector<std::string>>> page_script_hashes; // per ".html" page
};

// "'sha256-" + base64 of the SHA-256 digest + "'", the form a Content-Security-Policy takes.
[[nodiscard]] core::Result<std::string> script_hash(std::string_view bytes);

// The bodies of the page's inline <script> elements (those without a src attribute), in order.
[[nodiscard]] std::vector<std::string_view> inline_scripts(std::string_view html);

// Reads every regular file below `folder`; symbolic links and other kinds are refused, because a
// link could pull a file from outside the UI into the program.
[[nodiscard]] core::Result<GeneratedTable> build_asset_table(std::filesystem::path const& folder);

// The C++ source that defines vk::desktop::embedded_web_assets() for the table.
[[nodiscard]] std::string asset_table_source(GeneratedTable const& table);

} // namespace vk::asset_gen
