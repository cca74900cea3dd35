#pragma once

// Shared pieces of the update tests: minisign keys and signatures made with the minisign program
// at test time, update tarballs, a loopback HTTP server that sends its body in timed pieces, and a
// fixture with the fake platform over TLS serving a manifest and a package.

#include "updater/update_download.hpp"
#include "updater/update_install.hpp"
#include "updater/updates.hpp"

#include <vk/core/encoding.hpp>
#include <vk/core/files.hpp>
#include <vk/core/process.hpp>
#include <vk/test/fake_platform.hpp>
#include <vk/test/file_text.hpp>
#include <vk/test/loopback.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vk::desktop::test_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using vk::test::read_text;
using vk::test::write_text;

inline core::ProgramOutput run_tool(fs::path program, std::vector<std::string> arguments)
{
    core::ProcessOptions options;
    options.program = std::move(program);
    options.arguments = std::move(arguments);
    auto output = core::run_program(options, 1 << 20, 60s);
    if (!output)
        throw std::runtime_error(output.error().message);
    return *output;
}

inline fs::path fresh_folder(std::string const& stem)
{
    std::string pattern = (fs::temp_directory_path() / (stem + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// A passwordless minisign key pair in a folder of its own.
class MinisignKey {
public:
    MinisignKey()
        : m_folder(fresh_folder("vk-minisign"))
    {
        run_tool(
            "/usr/bin/minisign", { "-G", "-p", (m_folder / "pub").string(), "-s", (m_folder / "sec").string(), "-W" });
    }
    ~MinisignKey() { (void)core::remove_tree(m_folder); }
    MinisignKey(MinisignKey const&) = delete;
    MinisignKey& operator=(MinisignKey const&) = delete;

    // The key as the updater holds it: base64 of the whole public-key file.
    [[nodiscard]] std::string public_key() const { return core::base64_encode(read_text(m_folder / "pub")); }

    enum class Mode : std::uint8_t { Prehashed, Legacy };
    // The signature file of `data`, as a manifest carries it (base64 of the whole file).
    [[nodiscard]] std::string sign(std::string_view data, Mode mode = Mode::Prehashed,
        std::string const& comment = "timestamp:1700000000\tfile:package") const
    {
        auto const file = m_folder / "data";
        write_text(file, data);
        std::vector<std::string> arguments { "-S", "-s", (m_folder / "sec").string(), "-m", file.string(), "-t",
            comment, "-x", (m_folder / "data.minisig").string() };
        if (mode == Mode::Legacy)
            arguments.insert(arguments.begin() + 1, "-l");
        run_tool("/usr/bin/minisign", arguments);
        return core::base64_encode(read_text(m_folder / "data.minisig"));
    }

private:
    fs::path m_folder;
};

// One gzip member of `bytes`.
inline std::string gzip(std::string_view bytes)
{
    z_stream stream {};
    deflateInit2(&stream, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, bytes.size()) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// A ustar entry written by hand, for archives GNU tar would not make (".." paths, links).
inline std::string tar_entry(std::string const& name, char type, std::string const& content = {},
    std::string const& link = {}, unsigned mode = 0644)
{
    std::string header(512, '\0');
    std::memcpy(header.data(), name.data(), std::min<std::size_t>(name.size(), 100));
    std::snprintf(header.data() + 100, 8, "%07o", mode);
    std::snprintf(header.data() + 108, 8, "%07o", 0);
    std::snprintf(header.data() + 116, 8, "%07o", 0);
    std::snprintf(header.data() + 124, 12, "%011o", static_cast<unsigned>(content.size()));
    std::snprintf(header.data() + 136, 12, "%011o", 0);
    header[156] = type;
    std::memcpy(header.data() + 157, link.data(), std::min<std::size_t>(link.size(), 100));
    std::memcpy(header.data() + 257,
        "ustar\0"
        "00",
        8);
    std::memset(header.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : header)
        sum += c;
    std::snprintf(header.data() + 148, 8, "%06o", sum);
    header[155] = ' ';
    std::string padded = content;
    padded.resize((content.size() + 511) / 512 * 512, '\0');
    return header + padded;
}

inline std::string tar_end()
{
    return std::string(1024, '\0');
}

// The new version's program: a script that records its arguments in `marker`.
inline std::string marker_program(fs::path const& marker)
{
    return "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + marker.string() + "'\n";
}

// An install tarball made with GNU tar, as the packager lays it out: one top folder holding the
// program and its resources.
inline std::string make_install_tarball(fs::path const& marker, std::string const& top = "vellumkite-0.2.0-Linux")
{
    auto const folder = fresh_folder("vk-tarball");
    auto const root = folder / top;
    fs::create_directories(root / "browser-runtime");
    write_text(root / "vellumkite-desktop", marker_program(marker));
    fs::permissions(root / "vellumkite-desktop", fs::perms(0755));
    write_text(root / "browser-runtime" / "vellumkite-runtime.json", R"({"id":"runtime-2"})");
    run_tool("/usr/bin/tar", { "-czf", (folder / "package.tar.gz").string(), "-C", folder.string(), top });
    auto bytes = read_text(folder / "package.tar.gz");
    (void)core::remove_tree(folder);
    return bytes;
}

// A plain-HTTP server on 127.0.0.1 that answers every connection with `head` and then the body
// in pieces, `pause` apart. For answers the fake platform cannot give: odd Content-Length values,
// no length at all, a body that trickles.
class TricklingServer {
public:
    TricklingServer(std::string head, std::vector<std::string> pieces, std::chrono::milliseconds pause)
        : m_head(std::move(head))
        , m_pieces(std::move(pieces))
        , m_pause(pause)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0
            || ::listen(m_listener, 8) != 0
            || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot listen on loopback");
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~TricklingServer()
    {
        m_stopping = true;
        ::shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        ::close(m_listener);
    }
    TricklingServer(TricklingServer const&) = delete;
    TricklingServer& operator=(TricklingServer const&) = delete;

    [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/package"; }

private:
    void serve()
    {
        while (!m_stopping) {
            int const fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                auto const n = ::read(fd, buffer, sizeof(buffer));
                if (n <= 0)
                    break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            bool open = send_all(fd, m_head);
            for (auto const& piece : m_pieces) {
                if (!open || m_stopping)
                    break;
                std::this_thread::sleep_for(m_pause);
                open = send_all(fd, piece);
            }
            ::close(fd);
        }
    }
    // False once the client has gone.
    static bool send_all(int fd, std::string_view bytes)
    {
        while (!bytes.empty()) {
            auto const n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    std::string m_head;
    std::vector<std::string> m_pieces;
    std::chrono::milliseconds m_pause;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stopping { false };
    std::thread m_thread;
};

inline constexpr char const* release_id = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The fake platform over TLS with a manifest route whose answer a test sets, and a package route.
class UpdateTest : public vk::test::LoopbackTest {
protected:
    UpdateTest()
        : server(vk::test::Transport::Tls, &vk::test::shared_test_certificates())
        , data_folder(fresh_folder("vk-update-data"))
    {
        server.route("GET", "/api/v1/desktop-updates/manifest", [this](vk::test::FakeRequest const&) {
            std::lock_guard lock(mutex);
            return manifest_response;
        });
        server.route("GET", "/packages/*", [this](vk::test::FakeRequest const&) {
            std::lock_guard lock(mutex);
            return vk::test::FakeResponse { 200, { { "Content-Type", "application/gzip" } }, package };
        });
    }
    ~UpdateTest() override { (void)core::remove_tree(data_folder); }

    UpdaterSettings settings() const
    {
        UpdaterSettings s;
        s.api_base = server.base_url() + "/api/v1";
        s.public_key = key.public_key();
        s.program_version = "0.1.24";
        s.os_version = [] { return TextResult<std::string>("6.1.0"); };
        s.extra_ca_pem = read_text(vk::test::shared_test_certificates().ca_file);
        return s;
    }

    std::string package_url() const { return server.base_url() + "/packages/package.tar.gz"; }

    // Offers `bytes` as release `version`, signed with `signer`.
    void offer(std::string bytes, std::string const& version = "0.2.0", MinisignKey const* signer = nullptr,
        MinisignKey::Mode mode = MinisignKey::Mode::Prehashed)
    {
        auto const signature = (signer ? *signer : key).sign(bytes, mode);
        std::lock_guard lock(mutex);
        package = std::move(bytes);
        manifest_response = vk::test::FakeResponse::json(200,
            core::json { { "version", version }, { "notes", "Fixes" },
                { "platforms", { { "linux-x86_64-tgz", { { "url", package_url() }, { "signature", signature } } } } } }
                .dump());
    }

    void answer_manifest(vk::test::FakeResponse response)
    {
        std::lock_guard lock(mutex);
        manifest_response = std::move(response);
    }

    DownloadContext download_context(ProgressEmitter emit = {})
    {
        return DownloadContext { &runtime(), settings(), data_folder, std::move(emit) };
    }

    TextResult<> download(UpdateState& state, std::string id = release_id)
    {
        return run(download_update(download_context(), state, std::move(id)));
    }

    vk::test::FakeHttpServer server;
    MinisignKey key;
    fs::path data_folder;
    std::mutex mutex;
    vk::test::FakeResponse manifest_response { 204, {}, {} };
    std::string package;
};

} // namespace vk::desktop::test_support
