#include <vk/mcp/http_api.hpp>

namespace vk::mcp {

// Filled in from vellumkite-http-api.md by the build.
extern char const vk_http_api_document[];
extern std::size_t const vk_http_api_document_size;

std::string_view http_api_document()
{
    return { vk_http_api_document, vk_http_api_document_size };
}

} // namespace vk::mcp
