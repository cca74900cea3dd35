// Profile archive pack and unpack against GNU tar + gzip on the same synthetic profile.
//
// Usage: archive_bench [--files N] [--mib M] [--seed S] [--runs R]
// Builds a seeded synthetic profile (cookie database, Local Storage and IndexedDB LevelDB files,
// an incompressible IndexedDB blob folder, unsynced cache noise), then runs each side as whole
// processes: our pack (archive_driver, a small program beside this one) vs `tar --format=gnu ... |
// gzip -6 -n` (and, where installed, piped to `pigz` with a thread per usable processor), our unpack
// vs `tar -xzf`. Ours and GNU's alternate within each of R rounds; the
// figures are medians of the per-round ratios of wall time, of CPU time, and of peak resident
// memory (each process's own peak; for the pack pipeline, tar's and gzip's added up). Every process
// is started through rusage_shim, which reports its peak: a process forked from this one, large
// with the profile it made, would count this one's memory as its own.

#include "paired.hpp"

#include <vk/core/files.hpp>
#include <vk/engine/profile_sync/profile_archive.hpp>

#include <fcntl.h>
#include <sched.h>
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
    static char const* const words[]
        = { "session", "token", "user_id", "https://example.com/", "\"value\":", "timestamp", "{\"k\":", "locale=zh-CN",
              "theme", "cart", "0123456789", "expires", "path=/", "; " };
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
            std::snprintf(
                name, sizeof name, "Default/IndexedDB/https_site%zu.example_0.indexeddb.leveldb/%06zu.ldb", i % 40, i);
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
    double seconds = 0;
    double peak_kib = 0;
    double cpu_seconds = 0; // user and system time of every process of the side
};

// CPU time of the processes finish() has reaped since timed() began (a process's own figure
// includes the children it waited for, as tar's gzip).
double reaped_cpu_seconds = 0;

// rusage_shim, beside this program: each measured process is started through it.
std::string shim;

struct Started {
    pid_t pid;
    int report; // the shim's report of the process's peak memory and processor time
};

// Starts `arguments` with the given standard input and output (-1: inherited), through the shim:
// a process forked from this one would count this process's memory towards its own peak.
Started start(std::vector<std::string> const& arguments, int in = -1, int out = -1, int close_also = -1)
{
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        std::exit(1);
    pid_t const pid = ::fork();
    if (pid == 0) {
        if (in >= 0)
            ::dup2(in, 0);
        if (out >= 0)
            ::dup2(out, 1);
        for (int fd : { in, out, close_also })
            if (fd > 2)
                ::close(fd);
        ::fcntl(report[1], F_SETFD, 0);
        std::string const report_fd = std::to_string(report[1]);
        std::vector<char*> argv { const_cast<char*>(shim.c_str()), const_cast<char*>(report_fd.c_str()) };
        for (auto const& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        std::_Exit(127);
    }
    ::close(report[1]);
    return { pid, report[0] };
}

// Waits for the process; its own peak resident memory in KiB, or exits the bench when it failed.
long finish(Started started)
{
    int status = 0;
    ::waitpid(started.pid, &status, 0);
    char line[128] = {};
    auto const n = ::read(started.report, line, sizeof line - 1);
    ::close(started.report);
    long peak_kib = 0;
    double user = 0;
    double system = 0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || n <= 0
        || std::sscanf(line, "%ld %lf %lf", &peak_kib, &user, &system) != 3) {
        std::fprintf(stderr, "archive_bench: a run failed\n");
        std::exit(1);
    }
    reaped_cpu_seconds += user + system;
    return peak_kib;
}

template <typename Job> Measure timed(Job job)
{
    reaped_cpu_seconds = 0;
    auto const begin = std::chrono::steady_clock::now();
    long const peak = job();
    return { std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count(), static_cast<double>(peak),
        reaped_cpu_seconds };
}

struct Figures {
    vk::bench::PairedRatio time, memory, cpu;

    void add(Measure const& ours, Measure const& gnu)
    {
        time.add(ours.seconds, gnu.seconds);
        memory.add(ours.peak_kib, gnu.peak_kib);
        cpu.add(ours.cpu_seconds, gnu.cpu_seconds);
    }

    void print(char const* what) const
    {
        std::printf("%s:\n", what);
        time.print("wall time", "ms", 1000);
        cpu.print("CPU time (user + system)", "ms", 1000);
        memory.print("peak memory", "MiB", 1.0 / 1024);
    }
};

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
    // Our side runs as its own small program, built beside this one and linked with the engine only.
    auto const programs = fs::read_symlink("/proc/self/exe").parent_path();
    std::string const driver = (programs / "archive_driver").string();
    shim = (programs / "rusage_shim").string();
    // What the shim adds to a peak: a program that does nothing, measured the same way.
    double const shim_share_kib = static_cast<double>(finish(start({ "/bin/true" })));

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
    std::sort(
        files.begin(), files.end(), [](auto const& a, auto const& b) { return a.relative_path < b.relative_path; });
    std::uint64_t content = 0;
    std::string list;
    for (auto const& file : files) {
        content += fs::file_size(file.full_path);
        list += file.relative_path + '\0';
    }
    std::ofstream(work / "list", std::ios::binary) << list;

    auto const ours_archive = work / "ours.tar.gz";
    auto const gnu_archive = work / "gnu.tar.gz";
    auto const ours_pack = [&] {
        return timed([&] {
            return finish(start({ driver, "--driver-pack", profile.string(), ours_archive.string() }));
        });
    };
    // GNU tar piped to a compressor: gzip, or pigz with one thread per processor this process may use.
    auto const gnu_pack_with = [&](std::vector<std::string> const& compressor) {
        return timed([&] {
            int pipe_fds[2];
            if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
                std::exit(1);
            int const out = ::open(gnu_archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            auto const tar = start(
                { "/usr/bin/tar", "-C", profile.string(), "--format=gnu", "--no-recursion", "--null", "-T",
                    (work / "list").string(), "--numeric-owner", "--owner=0", "--group=0", "--mode=0600", "-cf", "-" },
                -1, pipe_fds[1], pipe_fds[0]);
            auto const gzip = start(compressor, pipe_fds[0], out, pipe_fds[1]);
            ::close(pipe_fds[0]);
            ::close(pipe_fds[1]);
            ::close(out);
            // Both run at once, so their peaks add up.
            return finish(tar) + finish(gzip);
        });
    };
    auto const gnu_pack = [&] { return gnu_pack_with({ "/usr/bin/gzip", "-6", "-n" }); };
    cpu_set_t usable;
    CPU_ZERO(&usable);
    int const cpus = ::sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : 1;
    std::vector<std::string> const pigz = { "/usr/bin/pigz", "-p", std::to_string(cpus), "-6", "-n" };
    bool const has_pigz = ::access(pigz[0].c_str(), X_OK) == 0;
    int run = 0;
    auto const fresh = [&](char const* side) {
        auto const out = work / (std::string(side) + "-out-" + std::to_string(run++));
        fs::create_directories(out);
        return out;
    };
    auto const ours_unpack = [&] {
        auto const out = fresh("ours");
        return timed([&] { return finish(start({ driver, "--driver-unpack", ours_archive.string(), out.string() })); });
    };
    auto const gnu_unpack = [&] {
        auto const out = fresh("gnu");
        return timed([&] {
            return finish(start({ "/usr/bin/tar", "-xzf", gnu_archive.string(), "-C", out.string() }));
        });
    };

    // The pack's floor: its own tar stream (our archive, unzipped once), in memory, deflated by the
    // pack's deflate stage alone into the same bytes.
    auto const ours_tar = work / "ours.tar";
    auto const floor_archive = work / "floor.tar.gz";
    auto const ours_deflate = [&] {
        return timed([&] {
            return finish(start({ driver, "--driver-deflate", ours_tar.string(), floor_archive.string() }));
        });
    };

    Figures pack, pack_pigz, deflate_pigz, unpack;
    Measure ours, gnu;
    vk::bench::interleave(
        options.runs, [&](int) { ours = ours_pack(); }, [&](int) { gnu = gnu_pack(); },
        [&](int) { pack.add(ours, gnu); });
    bool same_bytes = false;
    if (has_pigz) {
        vk::bench::interleave(
            options.runs, [&](int) { ours = ours_pack(); }, [&](int) { gnu = gnu_pack_with(pigz); },
            [&](int) { pack_pigz.add(ours, gnu); });
        int const tar_out = ::open(ours_tar.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        (void)finish(start({ "/usr/bin/gzip", "-dc", ours_archive.string() }, -1, tar_out));
        ::close(tar_out);
        vk::bench::interleave(
            options.runs, [&](int) { ours = ours_deflate(); }, [&](int) { gnu = gnu_pack_with(pigz); },
            [&](int) { deflate_pigz.add(ours, gnu); });
        auto const floor_bytes = vk::core::read_file(floor_archive, std::size_t { 1 } << 30);
        auto const pack_bytes = vk::core::read_file(ours_archive, std::size_t { 1 } << 30);
        same_bytes = floor_bytes && pack_bytes && *floor_bytes == *pack_bytes;
    }
    vk::bench::interleave(
        options.runs, [&](int) { ours = ours_unpack(); }, [&](int) { gnu = gnu_unpack(); },
        [&](int) {
            unpack.add(ours, gnu);
            // Keep the disk from filling with copies of the profile.
            for (auto const& entry : fs::directory_iterator(work))
                if (entry.path().filename().string().find("-out-") != std::string::npos)
                    fs::remove_all(entry.path());
        });

    std::printf("profile: %zu synced files, %.1f MiB synced content (seed %llu, %d rounds)\n", files.size(),
        static_cast<double>(content) / 1048576.0, static_cast<unsigned long long>(options.seed), options.runs);
    pack.print("pack vs tar --format=gnu | gzip -6 -n");
    if (has_pigz) {
        pack_pigz.print(("pack vs tar --format=gnu | pigz -p " + std::to_string(cpus) + " -6 -n").c_str());
        deflate_pigz.print(("the pack's floor, its tar stream deflated from memory (same bytes: "
            + std::string(same_bytes ? "yes" : "NO") + "), vs tar | pigz -p " + std::to_string(cpus))
                               .c_str());
    }
    unpack.print("unpack vs tar -xzf");
    std::printf("peak memory: each process's own, started through rusage_shim, not forked from this program; "
                "/bin/true reads %.1f MiB that way\n",
        shim_share_kib / 1024);
    auto const ours_size = fs::file_size(ours_archive);
    auto const gnu_size = fs::file_size(gnu_archive);
    std::printf("size: ours %llu bytes | GNU %llu bytes | ratio %.4f\n", static_cast<unsigned long long>(ours_size),
        static_cast<unsigned long long>(gnu_size), static_cast<double>(ours_size) / static_cast<double>(gnu_size));
    // The pack holds the archive in memory; GNU's pipeline streams it to the file.
    auto const mib = [](double kib) { return kib / 1024; };
    std::printf("pack peak memory vs 2 x GNU's + the archive: ours %.1f MiB (%.1f..%.1f) | bound %.1f MiB\n",
        mib(pack.memory.ours()), mib(pack.memory.ours_low()), mib(pack.memory.ours_high()),
        mib(2 * pack.memory.baseline() + static_cast<double>(ours_size) / 1024));
    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
}
