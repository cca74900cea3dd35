# Writes OUTPUT: a C++ source that holds the bytes of INPUT as vk::mcp::vk_http_api_document.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE ${OUTPUT} "#include <cstddef>\nnamespace vk::mcp {\nextern char const vk_http_api_document[];\nextern std::size_t const vk_http_api_document_size;\nchar const vk_http_api_document[] = { ${bytes} '\\0' };\nstd::size_t const vk_http_api_document_size = ${size};\n}\n")
