#include <vk/mcp/http_api.hpp>

#include <vk/core/files.hpp>
#include <vk/core/utf8.hpp>

#include <cerrno>

namespace vk::mcp {

// Filled in from vellumkite-http-api.md by the build.
extern char const vk_http_api_document[];
extern std::size_t const vk_http_api_document_size;

std::string_view http_api_document()
{
    return { vk_http_api_document, vk_http_api_document_size };
}

std::expected<std::string, std::string> write_http_api_doc(std::filesystem::path const& path)
{
    constexpr std::string_view failed = "无法保存 HTTP API 文档：";
    auto const name = path.filename().string();
    if (name.empty() || name == "." || name == "..")
        return std::unexpected(std::string(failed) + core::io_error_text(EISDIR));
    if (auto written = core::replace_file_atomically(path, http_api_document(), 0644); !written) {
        // The message ends with the system's own text ("<reason> (os error N)"), which has no ": ".
        auto const& message = written.error().message;
        auto const cut = message.rfind(": ");
        return std::unexpected(std::string(failed) + (cut == std::string::npos ? message : message.substr(cut + 2)));
    }
    if (!core::is_valid_utf8(name))
        return std::string(http_api_document_name);
    return name;
}

} // namespace vk::mcp
