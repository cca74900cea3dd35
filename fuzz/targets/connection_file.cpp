// The agent links file: any bytes on disk either read as a Config or are refused, and what is read
// is written and read back unchanged (tokens protected on the way, opened again on reading).

#include "../fuzz_target.hpp"

#include <vk/core/files.hpp>
#include <vk/mcp/connection_file.hpp>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

using namespace vk;
namespace fs = std::filesystem;

namespace {

fs::path const& scratch()
{
    static fuzz::ScratchFolder const folder("vk-fuzz-links");
    return folder.path();
}

bool same(mcp::Config const& a, mcp::Config const& b)
{
    if (a.port != b.port || a.links.size() != b.links.size())
        return false;
    for (auto const& [name, link] : a.links) {
        auto const other = b.links.find(name);
        if (other == b.links.end() || other->second.token != link.token || other->second.identity != link.identity
            || other->second.unopened_token != link.unopened_token)
            return false;
    }
    return true;
}

} // namespace

VK_FUZZ_TARGET(connection_file)
{
    auto const path = scratch() / mcp::connection_file_name;
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<char const*>(data), static_cast<std::streamsize>(size));
    }
    auto config = mcp::read_connection_file(path);
    if (!config)
        return 0;
    VK_FUZZ_CHECK(mcp::write_connection_file(*config, path));
    auto again = mcp::read_connection_file(path);
    VK_FUZZ_CHECK(again);
    VK_FUZZ_CHECK(same(*config, *again));
    return 0;
}
