// Profile archive pack and unpack against GNU tar + gzip on the same synthetic profile.
//
// Usage: archive_bench [--files N] [--mib M] [--seed S] [--runs R]
// Builds a seeded synthetic profile (cookie database, Local Storage and IndexedDB LevelDB files,
// an incompressible IndexedDB blob folder, unsynced cache noise), then times each operation in a
// forked child so its peak resident memory is its own: our pack vs `tar --format=gnu ... | gzip -6
// -n`, our unpack vs `tar -xzf`. Prints the best wall time of R runs, the ratios and the sizes.

#include <vk/engine/profile_sync/profile_archive.hpp>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using vk::engine::ArchiveBytes;

namespace {

struct Options {
    std::size_t files = 2000;
    std::size_t mib = 20;
    std::uint64_t seed = 42;
    int runs = 3;
};

void write_file(fs::path const& path, std::string const& content)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Text-like bytes that compress about as well as LevelDB tables of web-site data do.
std::string compressible(std::mt19937_64& rng, std::size_t size)
{
    static char const* const words[] = { "session", "token", "user_id", "https://example.com/", "\"value\":",
        "timestamp", "{\"k\":", "locale=zh-CN", "theme", "cart", "0123456789", "expires", "path=/", "; " };
    std::string out;
    out.reserve(size + 32);
    while (out.size() < size) {
        out += words[rng() % std::size(words)];
        out += static_cast<char>('a' + rng() % 26);
        if (rng() % 8 == 0)
            out += std::to_string(rng() % 100000);
    }
    out.resize(size);
    return out;
}

std::string incompressible(std::mt19937_64& rng, std::size_t size)
{
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; i += 8) {
        auto const v = rng();
        std::memcpy(out.data() + i, &v, std::min<std::size_t>(8, size - i));
    }
    return out;
}

void make_profile(fs::path const& profile, Options const& options)
{
    std::mt19937_64 rng(options.seed);
    std::size_t const total = options.mib * 1024 * 1024;
    std::size_t const files = std::max<std::size_t>(options.files, 20);
    // About 60% of the bytes compress well, 40% (blobs) do not.
    std::size_t const blob_files = files / 10;
    std::size_t const table_files = files - blob_files - 4;
    std::size_t const blob_size = total * 4 / 10 / std::max<std::size_t>(blob_files, 1);
    std::size_t const table_size = total * 5 / 10 / std::max<std::size_t>(table_files, 1);

    write_file(profile / "Default/Cookies", compressible(rng, total / 10));
    write_file(profile / "Default/Cookies-journal", compressible(rng, 4096));
    write_file(profile / "Default/Network/Cookies", compressible(rng, 64 * 1024));
    write_file(profile / "vellumkite-cookies.json", compressible(rng, 16 * 1024));
    for (std::size_t i = 0; i < table_files; ++i) {
        // Sizes vary around the mean, as LevelDB tables and logs do.
        auto const size = table_size / 2 + rng() % (table_size + 1);
        char name[160];
        if (i % 3 == 0) {
            std::snprintf(name, sizeof name, "Default/Local Storage/leveldb/%06zu.ldb", i);
        } else {
            std::snprintf(name, sizeof name, "Default/IndexedDB/https_site%zu.example_0.indexeddb.leveldb/%06zu.ldb",
                i % 40, i);
        }
        write_file(profile / name, compressible(rng, size));
    }
    for (std::size_t i = 0; i < blob_files; ++i) {
        char name[160];
        std::snprintf(name, sizeof name, "Default/IndexedDB/https_site%zu.example_0.indexeddb.blob/1/%02zx/%zu", i % 10,
            i % 256, i);
        write_file(profile / name, incompressible(rng, blob_size));
    }
    // Unsynced noise the walk must skip.
    for (std::size_t i = 0; i < files / 4; ++i) {
        write_file(profile / ("Default/Cache/Cache_Data/f_" + std::to_string(i)), incompressible(rng, 4096));
        write_file(profile / ("Default/Code Cache/js/" + std::to_string(i)), compressible(rng, 2048));
    }
    write_file(profile / "Default/Preferences", compressible(rng, 8192));
    write_file(profile / "Local State", compressible(rng, 4096));
}

struct Measure {
    double seconds = 1e99;
    long peak_kib = 0;
};

// Runs `job` in a forked child R times; keeps the best time and the largest peak memory.
template<typename Job>
Measure measure(int runs, Job job)
{
    Measure m;
    for (int i = 0; i < runs; ++i) {
        auto const start = std::chrono::steady_clock::now();
        pid_t const pid = ::fork();
        if (pid == 0)
            std::_Exit(job(i) ? 0 : 1);
        int status = 0;
        rusage usage {};
        ::wait4(pid, &status, 0, &usage);
        double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "archive_bench: a run failed\n");
            std::exit(1);
        }
        m.seconds = std::min(m.seconds, seconds);
        m.peak_kib = std::max(m.peak_kib, usage.ru_maxrss);
    }
    return m;
}

bool shell(std::string const& command) { return std::system(command.c_str()) == 0; }

std::string quoted(fs::path const& path) { return "'" + path.string() + "'"; }

void row(char const* what, Measure const& ours, Measure const& gnu)
{
    std::printf("%-8s ours %8.1f ms %8ld KiB | GNU %8.1f ms %8ld KiB | time ratio %.2f  memory ratio %.2f\n", what,
        ours.seconds * 1000, ours.peak_kib, gnu.seconds * 1000, gnu.peak_kib, ours.seconds / gnu.seconds,
        static_cast<double>(ours.peak_kib) / static_cast<double>(gnu.peak_kib));
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string const key = argv[i];
        auto const value = std::strtoull(argv[i + 1], nullptr, 10);
        if (key == "--files")
            options.files = value;
        else if (key == "--mib")
            options.mib = value;
        else if (key == "--seed")
            options.seed = value;
        else if (key == "--runs")
            options.runs = static_cast<int>(value);
    }

    char pattern[] = "/tmp/vk-archive-bench-XXXXXX";
    if (!::mkdtemp(pattern))
        return 1;
    fs::path const work = pattern;
    fs::path const profile = work / "profile";
    make_profile(profile, options);

    std::vector<vk::engine::ProfileFile> files;
    if (auto walked = vk::engine::collect_profile_files(profile, profile, files); !walked) {
        std::fprintf(stderr, "archive_bench: %s\n", walked.error().c_str());
        return 1;
    }
    std::sort(files.begin(), files.end(), [](auto const& a, auto const& b) { return a.relative_path < b.relative_path; });
    std::uint64_t content = 0;
    std::string list;
    for (auto const& file : files) {
        content += fs::file_size(file.full_path);
        list += file.relative_path + '\0';
    }
    std::ofstream(work / "list", std::ios::binary) << list;

    auto const ours_archive = work / "ours.tar.gz";
    auto const gnu_archive = work / "gnu.tar.gz";
    auto const pack = measure(options.runs, [&](int) {
        auto archive = vk::engine::pack_profile_archive(profile);
        if (!archive) {
            std::fprintf(stderr, "archive_bench: pack: %s\n", archive.error().c_str());
            return false;
        }
        std::ofstream(ours_archive, std::ios::binary)
            .write(reinterpret_cast<char const*>(archive->data()), static_cast<std::streamsize>(archive->size()));
        return true;
    });
    auto const gnu_pack = measure(options.runs, [&](int) {
        return shell("tar -C " + quoted(profile) + " --format=gnu --no-recursion --null -T " + quoted(work / "list")
            + " --numeric-owner --owner=0 --group=0 --mode=0600 -cf - | gzip -6 -n > " + quoted(gnu_archive));
    });

    auto const unpack = measure(options.runs, [&](int run) {
        // The archive is read inside the child, so its memory counts for this side only.
        ArchiveBytes archive(fs::file_size(ours_archive));
        std::ifstream(ours_archive, std::ios::binary)
            .read(reinterpret_cast<char*>(archive.data()), static_cast<std::streamsize>(archive.size()));
        auto const out = work / ("ours-out-" + std::to_string(run));
        auto unpacked = vk::engine::unpack_profile_archive(archive, out);
        if (!unpacked)
            std::fprintf(stderr, "archive_bench: unpack: %s\n", unpacked.error().c_str());
        return static_cast<bool>(unpacked);
    });
    auto const gnu_unpack = measure(options.runs, [&](int run) {
        auto const out = work / ("gnu-out-" + std::to_string(run));
        fs::create_directories(out);
        return shell("tar -xzf " + quoted(gnu_archive) + " -C " + quoted(out));
    });

    std::printf("profile: %zu synced files, %.1f MiB synced content (seed %llu, best of %d runs)\n", files.size(),
        static_cast<double>(content) / 1048576.0, static_cast<unsigned long long>(options.seed), options.runs);
    row("pack", pack, gnu_pack);
    row("unpack", unpack, gnu_unpack);
    auto const ours_size = fs::file_size(ours_archive);
    auto const gnu_size = fs::file_size(gnu_archive);
    std::printf("size     ours %llu bytes | GNU %llu bytes | size ratio %.4f\n",
        static_cast<unsigned long long>(ours_size), static_cast<unsigned long long>(gnu_size),
        static_cast<double>(ours_size) / static_cast<double>(gnu_size));
    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
}
