// vk-asset-gen <web folder> <output .cpp>: writes the embedded asset table's source, and leaves the
// output untouched when its text would not change, so the program is not rebuilt for nothing.

#include "asset_gen.hpp"

#include <vk/core/files.hpp>

#include <cstdio>
#include <exception>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: vk-asset-gen <web folder> <output.cpp>\n");
        return 2;
    }
    try {
        auto table = vk::asset_gen::build_asset_table(argv[1]);
        if (!table) {
            std::fprintf(stderr, "vk-asset-gen: %s\n", table.error().message.c_str());
            return 1;
        }
        std::string const source = vk::asset_gen::asset_table_source(*table);
        if (auto old = vk::core::read_file(argv[2], 256 * 1024 * 1024); old && *old == source)
            return 0;
        if (auto written = vk::core::replace_file_atomically(argv[2], source); !written) {
            std::fprintf(stderr, "vk-asset-gen: %s\n", written.error().message.c_str());
            return 1;
        }
    } catch (std::exception const& e) {
        std::fprintf(stderr, "vk-asset-gen: %s\n", e.what());
        return 1;
    }
    return 0;
}
