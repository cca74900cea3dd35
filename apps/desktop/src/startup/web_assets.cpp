/*
 * Serves the embedded web UI from a table of Brotli streams. answer_asset_request turns a request
 * path into a list of candidate table keys, unpacks the first one present and adds its media type.
 * For an HTML entry it also joins the shared and per-page script hashes and writes them into the
 * script-src directive of the given policy. The functions only read the table and keep nothing
 * between calls, so each request pays for its own decompression.
 */
#include "startup/web_assets.hpp"

#include <vk/core/encoding.hpp>

#include <brotli/decode.h>

#include <array>
#include <memory>
#include <utility>

namespace vk::desktop {

namespace {

// The table is our own build output; the cap only keeps a damaged stream from eating memory.
constexpr std::size_t max_unpacked_bytes = 256 * 1024 * 1024;

bool ends_with(std::string_view text, std::string_view suffix)
{
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// A "%" not followed by two hex digits stays as it is, as browsers leave it.
std::string percent_decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = core::hex_value(text[i + 1]);
            int lo = core::hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

} // namespace

std::optional<std::string> unpack_asset(WebAssetTable const& table, std::string_view path)
{
    // The map's transparent comparator (std::less<>) lets the string_view be looked up without
    // building a std::string.
    auto it = table.assets.find(path);
    if (it == table.assets.end())
        return std::nullopt;
    // The null arguments select Brotli's default allocator; the unique_ptr destroys the decoder on
    // every return below.
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!decoder)
        return std::nullopt;
    std::string out;
    std::size_t available_in = it->second.size();
    std::uint8_t const* next_in = it->second.data();
    std::array<std::uint8_t, 64 * 1024> chunk {};
    for (;;) {
        // The output window is reset on each round, while available_in and next_in carry on, so
        // the decoder resumes where it stopped in the input.
        std::size_t available_out = chunk.size();
        std::uint8_t* next_out = chunk.data();
        auto result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out,
                                                    nullptr);
        // Only the filled part is taken: the decoder lowers available_out by what it wrote. With
        // 65536 offered and 60000 left over, 5536 bytes are appended.
        out.append(reinterpret_cast<char const*>(chunk.data()), chunk.size() - available_out);
        // Checked after the append, so out exceeds the cap by at most one chunk before the stream
        // is given up.
        if (out.size() > max_unpacked_bytes)
            return std::nullopt;
        // Bytes left behind the end of the stream mean the entry is not one clean stream, and it
        // counts as damaged.
        if (result == BROTLI_DECODER_RESULT_SUCCESS)
            return available_in == 0 ? std::optional(std::move(out)) : std::nullopt;
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT)
            continue;
        return std::nullopt; // an error, or a stream cut short
    }
}

std::vector<std::string> page_hashes(WebAssetTable const& table, std::string_view page)
{
    // Works on a copy, since the table is shared by all requests. A page without inline scripts
    // has no entry and gets the shared hashes alone.
    std::vector<std::string> hashes = table.script_hashes;
    if (auto it = table.page_script_hashes.find(page); it != table.page_script_hashes.end())
        hashes.insert(hashes.end(), it->second.begin(), it->second.end());
    return hashes;
}

std::string policy_with_script_src(std::string_view policy, std::vector<std::string> const& hashes)
{
    // Directives are split on ";"; names compare case-insensitively, sources are kept as written.
    std::vector<std::string> directives;
    std::size_t start = 0;
    // "<=" lets an empty policy or one ending in ";" run one last round with an empty part, which
    // is dropped below; the step past the end then stops the loop.
    while (start <= policy.size()) {
        std::size_t end = policy.find(';', start);
        if (end == std::string_view::npos)
            end = policy.size();
        std::string_view part = policy.substr(start, end - start);
        while (!part.empty() && (part.front() == ' ' || part.front() == '\t'))
            part.remove_prefix(1);
        while (!part.empty() && (part.back() == ' ' || part.back() == '\t'))
            part.remove_suffix(1);
        if (!part.empty())
            directives.emplace_back(part);
        start = end + 1;
    }

    auto is_script_src = [](std::string const& directive) {
        std::string name = directive.substr(0, directive.find(' '));
        for (auto& c : name)
            c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        return name == "script-src";
    };
    bool found = false;
    for (auto& directive : directives) {
        if (!is_script_src(directive))
            continue;
        found = true;
        // Appended, not built with "text" + string: g++ 12 at -O2 reports a false -Wstringop-overflow there.
        std::string sources(" ");
        // The sources get a space on both sides so that 'self' is matched as a whole word, even as
        // the last one: "script-src 'self'" becomes "  'self' " and nothing is added.
        sources.append(directive, std::string_view("script-src").size()).append(" ");
        if (sources.find(" 'self' ") == std::string::npos)
            directive += " 'self'";
        for (auto const& hash : hashes)
            directive.append(" ").append(hash);
    }
    // Without a script-src, browsers would judge scripts by default-src, where these hashes do not
    // appear.
    if (!found) {
        std::string directive = "script-src 'self'";
        for (auto const& hash : hashes)
            directive.append(" ").append(hash);
        directives.push_back(std::move(directive));
    }

    // Rejoining also normalises the separators: "a;; b ;" comes out as "a; b".
    std::string out;
    for (auto const& directive : directives) {
        if (!out.empty())
            out += "; ";
        out += directive;
    }
    return out;
}

std::string_view media_type_for(std::string_view path)
{
    static constexpr std::pair<std::string_view, std::string_view> types[] = {
        { ".html", "text/html; charset=utf-8" },
        { ".js", "text/javascript; charset=utf-8" },
        { ".mjs", "text/javascript; charset=utf-8" },
        { ".css", "text/css; charset=utf-8" },
        { ".json", "application/json" },
        { ".svg", "image/svg+xml" },
        { ".png", "image/png" },
        { ".jpg", "image/jpeg" },
        { ".jpeg", "image/jpeg" },
        { ".gif", "image/gif" },
        { ".webp", "image/webp" },
        { ".ico", "image/x-icon" },
        { ".woff2", "font/woff2" },
        { ".woff", "font/woff" },
        { ".ttf", "font/ttf" },
        { ".txt", "text/plain; charset=utf-8" },
        { ".wasm", "application/wasm" },
    };
    // The dot is searched in the last path segment only, so "/v1.2/readme" has no extension. Of
    // several dots the last counts. The returned view points into static data and stays valid for
    // the whole run.
    std::size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos)
        return "application/octet-stream";
    std::string extension(name.substr(dot));
    for (auto& c : extension)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    for (auto const& [ext, type] : types)
        if (ext == extension)
            return type;
    return "application/octet-stream";
}

std::optional<AssetResponse> answer_asset_request(WebAssetTable const& table, std::string_view policy,
                                                  std::string_view request_path)
{
    std::string_view raw = request_path;
    // The trailing slash goes before decoding, so an escaped one at the end ("%2F") is kept as
    // part of the name.
    if (!raw.empty() && raw.back() == '/')
        raw.remove_suffix(1);
    std::string path = percent_decode(raw);
    if (!path.empty() && path.front() == '/')
        path.erase(0, 1);
    if (path.empty())
        path = "index.html";

    // Table keys are absolute, hence the "/" put back in front. "/settings/" tries "/settings",
    // "/settings.html", "/settings/index.html" and then "/index.html"; the order decides which
    // entry wins when several exist.
    std::string const candidates[] = { "/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html" };
    for (auto const& candidate : candidates) {
        if (!table.assets.contains(candidate))
            continue;
        auto body = unpack_asset(table, candidate);
        // A candidate that is present but damaged ends the request; falling through would answer
        // with a different page under the same address.
        if (!body)
            return std::nullopt;
        AssetResponse response { candidate, std::move(*body), std::string(media_type_for(candidate)), std::nullopt };
        // Decided by the entry that answered, not by the request: an unknown path that falls back
        // to "/index.html" gets that page's hashes.
        if (ends_with(candidate, ".html"))
            response.content_security_policy = policy_with_script_src(policy, page_hashes(table, candidate));
        return response;
    }
    return std::nullopt;
}

} // namespace vk::desktop
