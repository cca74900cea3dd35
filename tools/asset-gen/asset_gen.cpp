#include "asset_gen.hpp"

#include <vk/core/crypto.hpp>
#include <vk/core/encoding.hpp>
#include <vk/core/files.hpp>

#include <brotli/encode.h>

#include <algorithm>
#include <cctype>
#include <regex>
#include <system_error>

namespace vk::asset_gen {

namespace {

namespace fs = std::filesystem;

// The UI is a few megabytes at most; anything larger is a mistake in the folder, not an asset.
constexpr std::size_t max_file_bytes = 64 * 1024 * 1024;

core::Result<std::string> brotli_compress(std::string_view bytes)
{
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
    std::size_t out_size = out.size();
    if (out.empty() // only for inputs so large that the bound overflows
        || BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                                 reinterpret_cast<std::uint8_t const*>(bytes.data()), &out_size,
                                 reinterpret_cast<std::uint8_t*>(out.data()))
            != BROTLI_TRUE)
        return core::fail(core::ErrorKind::InvalidInput, "brotli compression failed");
    out.resize(out_size);
    return out;
}

std::string lower(std::string_view text)
{
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool ends_with(std::string_view text, std::string_view suffix)
{
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

void append_cpp_string(std::string& out, std::string_view text)
{
    out += '"';
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            static constexpr char digits[] = "01234567";
            out += '\\';
            out += digits[(c >> 6) & 7];
            out += digits[(c >> 3) & 7];
            out += digits[c & 7];
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

} // namespace

core::Result<std::string> script_hash(std::string_view bytes)
{
    auto digest = VK_TRY(core::sha256(bytes));
    return "'sha256-" + core::base64_encode(std::span<std::uint8_t const>(digest.data(), digest.size())) + "'";
}

std::vector<std::string_view> inline_scripts(std::string_view html)
{
    std::vector<std::string_view> bodies;
    std::string const folded = lower(html);
    static std::regex const has_src(R"((^|[\s/])src\s*=)", std::regex::icase);
    std::size_t at = 0;
    for (;;) {
        std::size_t open = folded.find("<script", at);
        if (open == std::string::npos)
            break;
        std::size_t after_name = open + 7;
        // "<scripts>" or "<script-x>" are other elements.
        if (after_name < folded.size() && folded[after_name] != '>' && !std::isspace(static_cast<unsigned char>(folded[after_name]))
            && folded[after_name] != '/') {
            at = after_name;
            continue;
        }
        std::size_t tag_end = folded.find('>', after_name);
        if (tag_end == std::string::npos)
            break;
        std::size_t close = folded.find("</script", tag_end + 1);
        if (close == std::string::npos)
            break;
        std::string const attributes = folded.substr(after_name, tag_end - after_name);
        if (!std::regex_search(attributes, has_src))
            bodies.push_back(html.substr(tag_end + 1, close - tag_end - 1));
        at = close + 8;
    }
    return bodies;
}

core::Result<GeneratedTable> build_asset_table(fs::path const& folder)
{
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
        return core::fail(core::ErrorKind::NotFound, "web UI folder not found: " + folder.string());

    std::vector<std::pair<std::string, fs::path>> files;
    fs::recursive_directory_iterator it(folder, ec);
    if (ec)
        return std::unexpected(core::from_error_code("list " + folder.string(), ec));
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec)
            return std::unexpected(core::from_error_code("list " + folder.string(), ec));
        auto status = it->symlink_status(ec);
        if (ec)
            return std::unexpected(core::from_error_code("stat " + it->path().string(), ec));
        if (fs::is_directory(status))
            continue;
        if (!fs::is_regular_file(status))
            return core::fail(core::ErrorKind::Unsafe, "not a regular file: " + it->path().string());
        files.emplace_back("/" + it->path().lexically_relative(folder).generic_string(), it->path());
    }
    if (ec)
        return std::unexpected(core::from_error_code("list " + folder.string(), ec));
    std::ranges::sort(files, {}, &std::pair<std::string, fs::path>::first);

    GeneratedTable table;
    for (auto const& [path, file] : files) {
        auto bytes = VK_TRY(core::read_file(file, max_file_bytes));
        table.assets.push_back(GeneratedAsset { path, VK_TRY(brotli_compress(bytes)) });
        if (ends_with(path, ".js"))
            table.script_hashes.push_back(VK_TRY(script_hash(bytes)));
        if (ends_with(path, ".html")) {
            std::vector<std::string> hashes;
            for (auto body : inline_scripts(bytes))
                hashes.push_back(VK_TRY(script_hash(body)));
            table.page_script_hashes.emplace_back(path, std::move(hashes));
        }
    }
    return table;
}

std::string asset_table_source(GeneratedTable const& table)
{
    std::string out = "// Generated from the web UI's folder by vk-asset-gen; do not edit.\n"
                      "#include \"startup/web_assets.hpp\"\n\n"
                      "namespace vk::desktop {\n\nnamespace {\n\n";
    for (std::size_t i = 0; i < table.assets.size(); ++i) {
        auto const& bytes = table.assets[i].compressed;
        out += "constexpr unsigned char asset_" + std::to_string(i) + "[" + std::to_string(std::max<std::size_t>(bytes.size(), 1))
            + "] = {";
        for (std::size_t j = 0; j < bytes.size(); ++j) {
            if (j % 24 == 0)
                out += "\n    ";
            out += std::to_string(static_cast<unsigned char>(bytes[j]));
            out += ',';
        }
        out += "\n};\n";
    }
    out += "\n} // namespace\n\nWebAssetTable embedded_web_assets()\n{\n    WebAssetTable table;\n";
    for (std::size_t i = 0; i < table.assets.size(); ++i) {
        out += "    table.assets.emplace(";
        append_cpp_string(out, table.assets[i].path);
        out += ", std::span<std::uint8_t const>(asset_" + std::to_string(i) + ", "
            + std::to_string(table.assets[i].compressed.size()) + "));\n";
    }
    for (auto const& hash : table.script_hashes) {
        out += "    table.script_hashes.emplace_back(";
        append_cpp_string(out, hash);
        out += ");\n";
    }
    for (auto const& [page, hashes] : table.page_script_hashes) {
        out += "    table.page_script_hashes[";
        append_cpp_string(out, page);
        out += "] = {";
        for (std::size_t i = 0; i < hashes.size(); ++i) {
            if (i)
                out += ", ";
            append_cpp_string(out, hashes[i]);
        }
        out += "};\n";
    }
    out += "    return table;\n}\n\n} // namespace vk::desktop\n";
    return out;
}

} // namespace vk::asset_gen
