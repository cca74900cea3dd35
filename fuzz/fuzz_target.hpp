#pragma once

// One fuzz target per reader of outside input. Built with libFuzzer (scripts/fuzz), a target is the
// program's LLVMFuzzerTestOneInput; in ordinary builds every target is compiled into one replay
// test that feeds it each checked-in corpus input, so an input that once found a fault keeps
// being tried without clang.
//
// A target returns 0 and stops the process (check()) when a property it states does not hold.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vk::fuzz {

using Target = int (*)(std::uint8_t const* data, std::size_t size);

struct Registered {
    char const* name;
    Target target;
};

// The replay build's table of targets, filled before main() runs.
std::span<Registered const> registered_targets();
bool register_target(char const* name, Target target);

inline std::string_view as_text(std::uint8_t const* data, std::size_t size)
{
    return { reinterpret_cast<char const*>(data), size };
}

// `bytes` as one gzip member, for targets whose reader takes compressed input.
inline std::vector<std::uint8_t> gzip_bytes(std::string_view bytes)
{
    z_stream stream {};
    deflateInit2(&stream, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::vector<std::uint8_t> out(deflateBound(&stream, bytes.size()) + 32);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// A private folder in the temporary folder for a target that writes files, removed with all it
// holds when the process exits (a fuzzing run that reaches its time limit exits too). Hold it in a
// function-local static.
class ScratchFolder {
public:
    explicit ScratchFolder(std::string_view prefix)
    {
        std::string name = (std::filesystem::temp_directory_path() / prefix).string() + "-XXXXXX";
        if (::mkdtemp(name.data()) == nullptr) {
            std::perror("fuzz scratch folder");
            std::abort();
        }
        m_path = name;
    }
    ScratchFolder(ScratchFolder const&) = delete;
    ScratchFolder& operator=(ScratchFolder const&) = delete;
    ~ScratchFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    [[nodiscard]] std::filesystem::path const& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// A broken property is a crash to the fuzzer and a failed replay to the tests.
#define VK_FUZZ_CHECK(condition)                                                                   \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "fuzz property broken at %s:%d: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                          \
        }                                                                                          \
    } while (false)

// Connects to a loopback TCP server, sends `bytes` (as much as the server takes before it closes),
// ends the sending side and returns everything the server writes until it closes.
inline std::string loopback_exchange(std::uint16_t port, std::string_view bytes)
{
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    VK_FUZZ_CHECK(fd >= 0);
    timeval limit { 20, 0 };
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    VK_FUZZ_CHECK(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
    for (std::size_t at = 0; at < bytes.size();) {
        auto const n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        at += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    std::string out;
    char buffer[16384];
    for (;;) {
        auto const n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0)
            VK_FUZZ_CHECK(errno == ECONNRESET);
        if (n <= 0)
            break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

} // namespace vk::fuzz

#ifdef VK_FUZZ_LIBFUZZER
#define VK_FUZZ_TARGET(name) extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
#else
#define VK_FUZZ_TARGET(name)                                                                       \
    static int vk_fuzz_target_##name(std::uint8_t const* data, std::size_t size);                 \
    [[maybe_unused]] static bool const vk_fuzz_registered_##name                                   \
        = ::vk::fuzz::register_target(#name, &vk_fuzz_target_##name);                             \
    static int vk_fuzz_target_##name(std::uint8_t const* data, std::size_t size)
#endif
