// The extension package unpack (gzip, tar reader, package rules, staging folder) into a private
// store, under small limits so that the limits themselves are reached. A package is unpacked only
// when its archive, read again on its own, holds at most the entry cap of regular files, each path
// once, within the total size, with a manifest.json; the package folder then holds exactly those
// files with exactly their bytes, and nothing else. Whatever happens, no staging folder remains in
// the store, and a refused package leaves nothing at all.
// Input layout: a first byte of 0 takes the rest as the gzip archive itself; anything else takes
// the rest as tar bytes and compresses them first, so the fuzzer reaches the tar reader directly.

#include "../fuzz_target.hpp"

#include "profile_sync/gzip.hpp"

#include <vk/engine/extensions/extension_packages.hpp>
#include <vk/engine/profile_sync/tar.hpp>


#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace vk;
namespace fs = std::filesystem;

namespace {

constexpr engine::UnpackLimits limits { .max_entries = 8, .max_unpacked_bytes = 4096 };

fs::path const& scratch()
{
    static fuzz::ScratchFolder const folder("vk-fuzz-extension");
    return folder.path();
}

struct Listed {
    std::string path;
    char type = '0';
    std::string content;
};

// The archive's entries and their bytes, read without any package rule; none when the archive
// cannot be read whole within a few MiB.
std::optional<std::vector<Listed>> list(std::span<std::uint8_t const> archive)
{
    engine::detail::GzipSource gzip_source(archive);
    engine::detail::LimitSource limited(gzip_source, 8u << 20);
    engine::tar::Reader reader(limited);
    std::vector<Listed> entries;
    std::vector<std::uint8_t> buffer(4096);
    for (;;) {
        auto next = reader.next();
        if (!next || limited.used_up())
            return std::nullopt;
        if (!*next)
            return entries;
        Listed entry { (*next)->path, (*next)->type, {} };
        auto const size = (*next)->size;
        while (entry.content.size() <= limits.max_unpacked_bytes) {
            auto n = reader.read_content(buffer);
            if (!n)
                return std::nullopt;
            if (*n == 0)
                break;
            entry.content.append(reinterpret_cast<char const*>(buffer.data()), *n);
        }
        if (entry.content.size() != size)
            return std::nullopt;
        entries.push_back(std::move(entry));
    }
}

// Every regular file under `folder` by its relative path; also fails on anything but plain folders
// and files.
std::map<std::string, std::string> files_under(fs::path const& folder)
{
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        struct stat info { };
        VK_FUZZ_CHECK(::lstat(it->path().c_str(), &info) == 0);
        VK_FUZZ_CHECK(S_ISREG(info.st_mode) || S_ISDIR(info.st_mode));
        if (!S_ISREG(info.st_mode))
            continue;
        std::ifstream file(it->path(), std::ios::binary);
        files[it->path().lexically_relative(folder).string()]
            = std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    VK_FUZZ_CHECK(!ec);
    return files;
}

} // namespace

VK_FUZZ_TARGET(extension_package)
{
    if (size == 0)
        return 0;
    auto const rest = fuzz::as_text(data + 1, size - 1);
    auto const archive
        = data[0] == 0 ? std::vector<std::uint8_t>(rest.begin(), rest.end()) : fuzz::gzip_bytes(rest);

    auto const store = scratch() / "store";
    auto const package = store / "package";
    auto unpacked = engine::unpack_extension_package(store, package, archive, limits);

    std::vector<fs::path> left;
    for (auto const& entry : fs::directory_iterator(store))
        left.push_back(entry.path());
    if (!unpacked) {
        VK_FUZZ_CHECK(left.empty());
        return 0;
    }
    VK_FUZZ_CHECK(left == std::vector<fs::path> { package });

    auto const entries = list(archive);
    VK_FUZZ_CHECK(entries);
    VK_FUZZ_CHECK(entries->size() <= limits.max_entries);
    std::map<std::string, std::string> expected;
    std::uint64_t total = 0;
    for (auto const& entry : *entries) {
        VK_FUZZ_CHECK(entry.type == '0' || entry.type == '\0');
        VK_FUZZ_CHECK(expected.emplace(entry.path, entry.content).second);
        total += entry.content.size();
    }
    VK_FUZZ_CHECK(total <= limits.max_unpacked_bytes);
    VK_FUZZ_CHECK(expected.contains("manifest.json"));
    VK_FUZZ_CHECK(files_under(package) == expected);

    std::error_code ignored;
    fs::remove_all(store, ignored);
    return 0;
}
